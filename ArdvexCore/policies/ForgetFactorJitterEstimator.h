#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ardvex {

// Estimates a high quantile of a delay-like quantity (arrival jitter, relative
// delay) with exponential forgetting: a histogram of fixed-width buckets whose
// weights decay with the time elapsed between observations, so old samples
// fade with a time constant rather than after a fixed count.
//
// A plain value without locking; its owner serialises access. The bucket
// storage is allocated once by the constructor, so observe() and
// quantileSeconds() never allocate and may run on the receive thread.
class ForgetFactorJitterEstimator {
 public:
  static constexpr double kMinBucketSeconds = 0.0005;
  static constexpr double kMinQuantile = 0.5;
  static constexpr double kMaxQuantile = 0.999;
  static constexpr double kMinForgetTimeConstant = 0.1;

  // maxSeconds is the range covered by the buckets (raised to one bucket);
  // quantile is clamped to 0.5 ... 0.999, forgetTimeConstant (seconds) to at
  // least 0.1, bucketSeconds to at least 0.0005.
  ForgetFactorJitterEstimator(double maxSeconds, double bucketSeconds, double quantile, double forgetTimeConstant);

  // Adds one sample (seconds) taken at nowSeconds (monotonic seconds). A
  // negative or not-a-number value lands in bucket 0, a value above the range
  // in the last bucket. Infinite values are outside the contract (they land in
  // the last bucket).
  void observe(double valueSeconds, double nowSeconds);

  // The upper edge of the bucket in which the cumulative weight first reaches
  // quantile x total weight; 0 before any weight.
  double quantileSeconds() const;

  // Forgets every sample; the bucket layout stays.
  void reset();

  double bucketSeconds() const { return bucketSeconds_; }
  int64_t bucketCount() const { return static_cast<int64_t>(weights_.size()); }
  double quantile() const { return quantile_; }
  double forgetTimeConstant() const { return forgetTimeConstant_; }
  const std::vector<double>& weights() const { return weights_; }
  double totalWeight() const { return totalWeight_; }
  std::optional<double> lastObservationSeconds() const { return lastObservationSeconds_; }

  friend bool operator==(const ForgetFactorJitterEstimator&, const ForgetFactorJitterEstimator&) = default;

 private:
  double bucketSeconds_;
  double quantile_;
  double forgetTimeConstant_;
  std::vector<double> weights_;
  double totalWeight_ = 0;
  std::optional<double> lastObservationSeconds_;
};

}  // namespace ardvex

#pragma once

#include <array>
#include <cstdint>

namespace ardvex {

// One quantile of a stream of numbers in constant memory: the P-square
// algorithm of Jain and Chlamtac (CACM 28(10), 1985). Five markers track the
// minimum, the p/2, p and (1 + p)/2 quantiles and the maximum and are moved
// by piecewise-parabolic interpolation; until five samples have arrived the
// estimate is read from the samples themselves.
//
// A plain value without a lock. The first samples are held in a fixed array
// rather than a growing list, so add() and estimate() never allocate and may
// run on the receive thread.
class PSquareQuantileEstimator {
 public:
  static constexpr double kMinQuantile = 0.001;
  static constexpr double kMaxQuantile = 0.999;
  static constexpr int kMarkers = 5;

  // targetQuantile is clamped to 0.001 ... 0.999.
  explicit PSquareQuantileEstimator(double targetQuantile);

  void add(double x);
  // The middle marker once five samples have arrived; before that the sorted
  // sample at round(p x (n - 1)); 0 without samples.
  double estimate() const;
  // Forgets every sample; the target quantile stays.
  void reset();

  double targetQuantile() const { return p_; }
  int64_t sampleCount() const { return sampleCount_; }
  bool initialized() const { return initialized_; }
  const std::array<double, kMarkers>& heights() const { return q_; }
  const std::array<double, kMarkers>& positions() const { return n_; }
  const std::array<double, kMarkers>& desiredPositions() const { return desired_; }
  const std::array<double, kMarkers>& increments() const { return increments_; }
  // Samples held before the markers are set (0 ... 4).
  int initBufferCount() const { return initCount_; }

  // Equal when every field is equal; only the held part of the first-sample
  // buffer takes part.
  friend bool operator==(const PSquareQuantileEstimator& a, const PSquareQuantileEstimator& b);

 private:
  void setInitialDesiredPositions();

  double p_;
  std::array<double, kMarkers> q_{};           // marker heights
  std::array<double, kMarkers> n_{};           // actual positions, 1-based ranks
  std::array<double, kMarkers> desired_{};     // desired positions
  std::array<double, kMarkers> increments_{};  // added to desired_ per sample
  std::array<double, kMarkers - 1> initBuffer_{};
  int initCount_ = 0;
  bool initialized_ = false;
  int64_t sampleCount_ = 0;
};

}  // namespace ardvex

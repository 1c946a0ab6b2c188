#include "ArdvexCore/policies/ForgetFactorJitterEstimator.h"

#include <algorithm>
#include <cmath>

namespace ardvex {

namespace {

size_t bucketCountFor(double maxSeconds, double bucketSeconds) {
  // std::max(NaN, x) would keep the NaN; a not-a-number range means "one bucket".
  const double range = maxSeconds > bucketSeconds ? maxSeconds : bucketSeconds;
  const double count = std::ceil(range / bucketSeconds);
  // Far beyond any real use; keeps the conversion defined for absurd ranges.
  constexpr double kMaxBuckets = 1 << 24;
  if (!(count >= 1)) return 1;
  return static_cast<size_t>(std::min(count, kMaxBuckets));
}

}  // namespace

ForgetFactorJitterEstimator::ForgetFactorJitterEstimator(double maxSeconds, double bucketSeconds, double quantile,
                                                         double forgetTimeConstant)
    : bucketSeconds_(bucketSeconds > kMinBucketSeconds ? bucketSeconds : kMinBucketSeconds),
      quantile_(std::clamp(quantile, kMinQuantile, kMaxQuantile)),
      forgetTimeConstant_(forgetTimeConstant > kMinForgetTimeConstant ? forgetTimeConstant : kMinForgetTimeConstant),
      weights_(bucketCountFor(maxSeconds, bucketSeconds_), 0.0) {
  if (std::isnan(quantile)) quantile_ = kMinQuantile;
}

void ForgetFactorJitterEstimator::observe(double valueSeconds, double nowSeconds) {
  double decay = 1;
  double added = 1;
  if (lastObservationSeconds_) {
    const double dt = nowSeconds - *lastObservationSeconds_;
    // Time going backwards never amplifies the history.
    decay = dt >= 0 ? std::exp(-dt / forgetTimeConstant_) : 1;
    if (decay < 1) {
      for (double& w : weights_) w *= decay;
      totalWeight_ *= decay;
    }
    // A sample at the same instant as the previous one (decay 1) adds
    // nothing: the weight a sample gets is the weight the history lost.
    added = std::max(1 - decay, 0.0);
  }
  lastObservationSeconds_ = nowSeconds;

  size_t index = 0;
  if (valueSeconds > 0) {
    const double position = std::floor(valueSeconds / bucketSeconds_);
    const double last = static_cast<double>(weights_.size() - 1);
    index = position >= last ? weights_.size() - 1 : static_cast<size_t>(position);
  }
  weights_[index] += added;
  totalWeight_ += added;
}

double ForgetFactorJitterEstimator::quantileSeconds() const {
  if (!(totalWeight_ > 0)) return 0;
  const double target = totalWeight_ * quantile_;
  double sum = 0;
  for (size_t i = 0; i < weights_.size(); ++i) {
    sum += weights_[i];
    if (sum >= target) return bucketSeconds_ * static_cast<double>(i + 1);
  }
  // The running sum can fall short of the target by rounding.
  return bucketSeconds_ * static_cast<double>(weights_.size());
}

void ForgetFactorJitterEstimator::reset() {
  std::fill(weights_.begin(), weights_.end(), 0.0);
  totalWeight_ = 0;
  lastObservationSeconds_.reset();
}

}  // namespace ardvex

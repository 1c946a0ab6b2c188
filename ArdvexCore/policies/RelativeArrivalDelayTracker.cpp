/*
 * Measures each packet's transit time against the lowest recent one. observe() folds samples into
 * the open bucket's minimum until the bucket's span has passed, then hands that minimum to
 * writeSlot(), which stores it in the ring and keeps closedBucketsMin_ equal to the ring's
 * minimum. The floor is thus the smaller of two cached values, with no ring scan for most samples
 * within a bucket.
 */
#include "ArdvexCore/policies/RelativeArrivalDelayTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ardvex {

namespace {
constexpr double kInfinity = std::numeric_limits<double>::infinity();
}  // namespace

RelativeArrivalDelayTracker::RelativeArrivalDelayTracker(double bucketSeconds, int64_t bucketCount)
    : bucketSeconds_(bucketSeconds > kMinBucketSeconds ? bucketSeconds : kMinBucketSeconds),
      bucketMinima_(static_cast<size_t>(std::max(bucketCount, kMinBucketCount)), kInfinity),
      closedBucketsMin_(kInfinity),
      currentBucketMin_(kInfinity) {}

void RelativeArrivalDelayTracker::reset() {
  std::fill(bucketMinima_.begin(), bucketMinima_.end(), kInfinity);
  writeIndex_ = 0;
  closedBucketsMin_ = kInfinity;
  currentBucketStart_.reset();
  currentBucketMin_ = kInfinity;
}

double RelativeArrivalDelayTracker::ringMinimum() const {
  double m = kInfinity;
  for (double v : bucketMinima_) m = std::min(m, v);
  return m;
}

void RelativeArrivalDelayTracker::writeSlot(double value, bool isClosedBucket) {
  const double overwritten = bucketMinima_[writeIndex_];
  bucketMinima_[writeIndex_] = value;
  writeIndex_ = (writeIndex_ + 1) % bucketMinima_.size();
  // Only losing the current minimum (or having none) forces a full rescan.
  if (overwritten <= closedBucketsMin_ || !std::isfinite(closedBucketsMin_)) {
    // The new value is already in the ring, so the scan counts it, as well as an equal minimum in
    // another slot.
    closedBucketsMin_ = ringMinimum();
  } else if (isClosedBucket) {
    closedBucketsMin_ = std::min(closedBucketsMin_, value);
  }
}

double RelativeArrivalDelayTracker::observe(double arrivalTime, double senderTime) {
  const double transit = arrivalTime - senderTime;
  if (!currentBucketStart_) {
    currentBucketStart_ = arrivalTime;
    currentBucketMin_ = transit;
    return 0;
  }

  const double start = *currentBucketStart_;
  const double elapsed = arrivalTime - start;
  if (elapsed < bucketSeconds_) {
    currentBucketMin_ = std::min(currentBucketMin_, transit);
    const double floor = std::min(currentBucketMin_, closedBucketsMin_);
    return std::isfinite(floor) ? std::max(transit - floor, 0.0) : 0;
  }

  // k >= 1 buckets have elapsed. Kept as a double: a long silence may exceed
  // any integer, and only min(bucketCount, k) of them touch the ring.
  double k = std::trunc(elapsed / bucketSeconds_);
  // A not-a-number quotient fails this comparison and becomes 1, so the cast below never receives
  // one.
  if (!(k >= 1)) k = 1;
  writeSlot(currentBucketMin_, true);
  const double ringSize = static_cast<double>(bucketMinima_.size());
  const auto emptyBuckets = static_cast<size_t>(std::min(ringSize, k)) - 1;
  // Silent buckets must push old minima out of the window too. With 2 s buckets, a ring of 4 and 7
  // s elapsed, k is 3: one slot takes the closed minimum, two take infinity, and the start
  // advances by 6 s.
  for (size_t i = 0; i < emptyBuckets; ++i) writeSlot(kInfinity, false);
  // Buckets stay aligned to the first sample.
  currentBucketStart_ = start + bucketSeconds_ * k;
  currentBucketMin_ = transit;

  const double floor = std::min(transit, closedBucketsMin_);
  return std::isfinite(floor) ? std::max(transit - floor, 0.0) : 0;
}

}  // namespace ardvex

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ardvex {

// Turns each packet's arrival time and sender time into a relative delay: the
// transit time (arrival - sender) minus the smallest transit time seen in a
// sliding window of time buckets. The clock offset between the machines
// cancels, leaving the queueing delay above the recent floor.
//
// The window is the open bucket plus up to bucketCount closed ones, whose
// minima sit in a ring allocated by the constructor: observe() never
// allocates. A plain value; its owner serialises access. All times in seconds.
class RelativeArrivalDelayTracker {
 public:
  static constexpr double kMinBucketSeconds = 0.1;
  static constexpr int64_t kMinBucketCount = 2;

  // bucketSeconds is raised to 0.1, bucketCount to 2.
  RelativeArrivalDelayTracker(double bucketSeconds, int64_t bucketCount);

  // The relative delay of one packet, never negative; 0 for the first packet.
  // Called on the packet-ingress path.
  double observe(double arrivalTime, double senderTime);
  void reset();

  double bucketSeconds() const { return bucketSeconds_; }
  int64_t bucketCount() const { return static_cast<int64_t>(bucketMinima_.size()); }
  // Minima of the closed buckets; +infinity marks an empty slot.
  const std::vector<double>& bucketMinima() const { return bucketMinima_; }
  int64_t bucketWriteIndex() const { return static_cast<int64_t>(writeIndex_); }
  double closedBucketsMin() const { return closedBucketsMin_; }
  std::optional<double> currentBucketStart() const { return currentBucketStart_; }
  double currentBucketMin() const { return currentBucketMin_; }

  friend bool operator==(const RelativeArrivalDelayTracker&, const RelativeArrivalDelayTracker&) = default;

 private:
  // Overwrites the ring slot at the write index and advances the index.
  void writeSlot(double value, bool isClosedBucket);
  double ringMinimum() const;

  double bucketSeconds_;
  std::vector<double> bucketMinima_;
  size_t writeIndex_ = 0;
  double closedBucketsMin_;
  std::optional<double> currentBucketStart_;
  double currentBucketMin_;
};

}  // namespace ardvex

#pragma once

#include "ArdvexCore/policies/ArdvexTransmitSendBucketName.h"

namespace ardvex::engine {

// The engine's name for the four send buckets; the same enumeration as the
// policy's, so the two never disagree on order or raw values.
using TransmitSendBucket = ArdvexTransmitSendBucketName;

// Index of a bucket in per-bucket arrays, in the order of kAllSendBucketNames.
constexpr size_t bucketIndex(TransmitSendBucket bucket) { return static_cast<size_t>(bucket); }
inline constexpr size_t kSendBucketCount = kAllSendBucketNames.size();

}  // namespace ardvex::engine

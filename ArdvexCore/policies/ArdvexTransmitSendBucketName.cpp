/*
 * Sorts packet intervals into send buckets, taking either milliseconds or a frame count and sample
 * rate.
 */
#include "ArdvexCore/policies/ArdvexTransmitSendBucketName.h"

#include "ArdvexCore/policies/ArdvexTransmitCadencePolicy.h"

namespace ardvex {

ArdvexTransmitSendBucketName bucket(double intervalMs) {
  if (intervalMs <= ArdvexTransmitCadencePolicy::lowLatencyThresholdMs) return ArdvexTransmitSendBucketName::send2_5;
  if (intervalMs <= 5.0) return ArdvexTransmitSendBucketName::send5;
  if (intervalMs <= 10.0) return ArdvexTransmitSendBucketName::send10;
  // NaN fails the comparisons above and also lands here.
  return ArdvexTransmitSendBucketName::send20;
}

ArdvexTransmitSendBucketName bucket(int64_t frameCount, int64_t sampleRate) {
  // At 48000 Hz, 120 frames give 2.5 ms and send2_5, 128 frames about 2.67 ms and send5.
  return bucket(ArdvexTransmitCadencePolicy::packetIntervalMs(frameCount, sampleRate));
}

}  // namespace ardvex

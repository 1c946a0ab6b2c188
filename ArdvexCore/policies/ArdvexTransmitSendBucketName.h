#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ardvex {

// The four send buckets of the outbound path, each drained by its own timer
// ticking every 2.5, 5, 10 or 20 ms. A transmit session joins the bucket of
// its packet interval.
enum class ArdvexTransmitSendBucketName : uint8_t { send2_5, send5, send10, send20 };

inline constexpr std::array<ArdvexTransmitSendBucketName, 4> kAllSendBucketNames = {
    ArdvexTransmitSendBucketName::send2_5, ArdvexTransmitSendBucketName::send5,
    ArdvexTransmitSendBucketName::send10, ArdvexTransmitSendBucketName::send20};

constexpr std::string_view rawValue(ArdvexTransmitSendBucketName bucket) {
  switch (bucket) {
    case ArdvexTransmitSendBucketName::send2_5: return "send2_5";
    case ArdvexTransmitSendBucketName::send5: return "send5";
    case ArdvexTransmitSendBucketName::send10: return "send10";
    case ArdvexTransmitSendBucketName::send20: return "send20";
  }
  return "send20";
}

constexpr std::optional<ArdvexTransmitSendBucketName> sendBucketNameFromRawValue(std::string_view text) {
  for (ArdvexTransmitSendBucketName b : kAllSendBucketNames) {
    if (rawValue(b) == text) return b;
  }
  return std::nullopt;
}

// The tick interval of the bucket, in ms.
constexpr double intervalMs(ArdvexTransmitSendBucketName bucket) {
  switch (bucket) {
    case ArdvexTransmitSendBucketName::send2_5: return 2.5;
    case ArdvexTransmitSendBucketName::send5: return 5.0;
    case ArdvexTransmitSendBucketName::send10: return 10.0;
    case ArdvexTransmitSendBucketName::send20: return 20.0;
  }
  return 20.0;
}

// The bucket of a packet interval in ms. Each upper bound (2.51, 5, 10)
// belongs to the lower bucket; everything above 10, even above 20, is send20.
ArdvexTransmitSendBucketName bucket(double intervalMs);

// The bucket of max(frameCount, 1) x 1000 / max(sampleRate, 1) ms.
ArdvexTransmitSendBucketName bucket(int64_t frameCount, int64_t sampleRate);

}  // namespace ardvex

/*
 * Computes how many packets a block of samples needs. packetCount splits the channels into groups
 * by maxChannelsPerPacket, then framesPerPacket tells how many frames of a full group fit one
 * packet. proratedPacketCount scales that total to a share of the channels.
 */
#include "ArdvexCore/policies/ArdvexPCMPacketChunkPolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/Rounding.h"

namespace ardvex::ArdvexPCMPacketChunkPolicy {
namespace {
constexpr int64_t kSmallFrameBytes = 8;

// ceil(a / b) for a >= 0, b >= 1.
constexpr int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
}  // namespace

int64_t maxChannelsPerPacket(int64_t bytesPerSample) {
  if (bytesPerSample > payloadBudgetBytes) return 1;
  return payloadBudgetBytes / std::max<int64_t>(bytesPerSample, 1);
}

int64_t framesPerPacket(int64_t channels, int64_t bytesPerSample) {
  const int64_t frameBytes = std::max<int64_t>(channels, 1) * std::max<int64_t>(bytesPerSample, 1);
  // Caps small frames below what the payload could hold: 551 frames of 2 bytes would fit, but 128
  // are used.
  if (frameBytes <= kSmallFrameBytes) return smallBlockFrameCount;
  if (frameBytes <= payloadBudgetBytes) return payloadBudgetBytes / frameBytes;
  return 1;
}

int64_t packetCount(int64_t frames, int64_t channels, int64_t bytesPerSample) {
  const int64_t bytes = std::max<int64_t>(bytesPerSample, 1);
  const int64_t perGroup = maxChannelsPerPacket(bytesPerSample);
  int64_t groups = 1;
  int64_t groupChannels = 1;
  if (channels >= 2) {
    // For 500 channels of 3 bytes, 367 fit one packet, so there are 2 groups.
    groups = std::max<int64_t>(ceilDiv(channels, perGroup), 1);
    groupChannels = std::max<int64_t>(std::min(perGroup, channels), 1);
  }
  // A smaller last group is cut at the full group's rate too. In the 500-channel case a packet
  // holds 1 frame, so 48 frames need 96 packets.
  const int64_t perPacket = framesPerPacket(groupChannels, bytes);
  return ceilDiv(std::max<int64_t>(frames, 0), perPacket) * groups;
}

int64_t proratedPacketCount(int64_t frames, int64_t totalChannels, int64_t channels, int64_t bytesPerSample) {
  const double share =
      static_cast<double>(std::max<int64_t>(channels, 1)) / static_cast<double>(std::max<int64_t>(totalChannels, 1));
  return roundHalfAwayFromZero(share * static_cast<double>(packetCount(frames, totalChannels, bytesPerSample)));
}

}  // namespace ardvex::ArdvexPCMPacketChunkPolicy

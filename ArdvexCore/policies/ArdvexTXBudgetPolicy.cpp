/*
 * Estimates the datagram load of a transmit stream. The latency becomes a whole number of frames
 * per block, the codec decides how many datagrams one block fills, and the block rate and copy
 * factor scale that to a second. Both public functions share one packing calculation for Opus, and
 * each checks its arguments before calling it.
 */
#include "ArdvexCore/policies/ArdvexTXBudgetPolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexPCMPacketChunkPolicy.h"
#include "ArdvexCore/policies/ArdvexRedundancyPolicy.h"
#include "ArdvexCore/policies/Rounding.h"

namespace ardvex::ArdvexTXBudgetPolicy {
namespace {

constexpr int64_t kMinimumOpusChannelBytes = 8;
constexpr int64_t kOpusLengthPrefixBytes = 2;

// Needs channelCount, bitrate, frameCount and sampleRate all >= 1.
int64_t opusDatagramsForChannels(int64_t channelCount, int64_t bitrate, int64_t frameCount, int64_t sampleRate) {
  // Bits per second times the frame's duration, over 8 bits a byte: 64000 bit/s with 480 frames at
  // 48000 Hz gives 80 bytes.
  const double encodedBytes =
      static_cast<double>(bitrate) * static_cast<double>(frameCount) / (static_cast<double>(sampleRate) * 8.0);
  const int64_t bytesPerChannel =
      std::max(roundHalfAwayFromZero(encodedBytes), kMinimumOpusChannelBytes) + kOpusLengthPrefixBytes;
  // Channels are not split across datagrams, hence the rounding down: 1103 / 82 gives 13. The
  // minimum of 1 prevents a division by zero below when one channel exceeds the budget.
  const int64_t channelsPerDatagram =
      std::max<int64_t>(ArdvexPCMPacketChunkPolicy::payloadBudgetBytes / bytesPerChannel, 1);
  // Rounds up: 14 channels at 13 per datagram need 2.
  return (channelCount + channelsPerDatagram - 1) / channelsPerDatagram;
}

}  // namespace

int64_t opusDatagramsPerFrame(int64_t channelCount, int64_t bitrate, int64_t frameCount, int64_t sampleRate) {
  if (channelCount < 1 || bitrate < 1 || frameCount < 1 || sampleRate < 1) return std::max<int64_t>(channelCount, 1);
  return opusDatagramsForChannels(channelCount, bitrate, frameCount, sampleRate);
}

int64_t datagramsPerSecond(Codec codec, int64_t channelCount, int64_t bitrate, int64_t sampleRate,
                           double packetLatencyMs) {
  // Written as a negated comparison so that a NaN latency also returns 0.
  if (channelCount < 1 || !(packetLatencyMs > 0) || sampleRate < 1) return 0;
  const int64_t frames =
      std::max<int64_t>(roundHalfAwayFromZero(packetLatencyMs * static_cast<double>(sampleRate) / 1000.0), 1);
  int64_t perBlock = 0;
  switch (codec) {
    case Codec::pcm16: perBlock = ArdvexPCMPacketChunkPolicy::packetCount(frames, channelCount, 2); break;
    case Codec::pcm24: perBlock = ArdvexPCMPacketChunkPolicy::packetCount(frames, channelCount, 3); break;
    case Codec::pcm:
    case Codec::voice: perBlock = ArdvexPCMPacketChunkPolicy::packetCount(frames, channelCount, 4); break;
    case Codec::opus:
      // Without a usable bitrate the packing precondition fails, so each channel counts as one
      // datagram.
      perBlock = bitrate >= 1 ? opusDatagramsForChannels(channelCount, bitrate, frames, sampleRate) : channelCount;
      break;
  }
  const int64_t copies = ArdvexRedundancyPolicy::packetCopies(codec == Codec::opus, packetLatencyMs);
  // Divides by the rounded frame count, not the latency: 2.5 ms at 44100 Hz is 110 frames, about
  // 400.9 blocks a second. Rounding once at the end turns two copies of one datagram into 802.
  return roundHalfAwayFromZero(static_cast<double>(copies) * static_cast<double>(sampleRate) /
                               static_cast<double>(frames) * static_cast<double>(perBlock));
}

}  // namespace ardvex::ArdvexTXBudgetPolicy

/*
 * Works out the chunk and channel limits of a datagram from sample size and frame count, then
 * counts datagrams by walking the same channel runs the header defines.
 */
#include "ArdvexCore/engine/PCMDatagramLayout.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexPCMPacketChunkPolicy.h"

namespace ardvex::engine::PCMDatagramLayout {

namespace {
constexpr int64_t kChannels = 128;
}

int64_t bytesPerSample(Codec codec) {
  switch (codec) {
    case Codec::pcm16: return 2;
    case Codec::pcm24: return 3;
    default: return 4;
  }
}

Shape shape(int64_t bytes, int64_t frames) {
  const int64_t budget = ArdvexPCMPacketChunkPolicy::payloadBudgetBytes;
  const int64_t b = std::max<int64_t>(bytes, 1);
  const int64_t framesPerChunk = std::max<int64_t>(budget / b, 1);
  // One channel's chunk decides how many channels a datagram carries; a
  // chunk of 8 bytes or less puts every channel in one.
  const int64_t channelBytes = std::max<int64_t>(std::min(framesPerChunk, frames), 1) * b;
  // For pcm24 and 32 frames, one channel takes 96 bytes, so a 1103-byte budget carries 11
  // channels.
  const int64_t channels = channelBytes > budget ? 1 : (channelBytes < 9 ? kChannels : budget / channelBytes);
  return {framesPerChunk, channels};
}

int64_t datagramsPerPacket(std::span<const int> activeChannels, int64_t frames, Codec codec) {
  if (frames < 1) return 0;
  const Shape s = shape(bytesPerSample(codec), frames);
  // Rounds up: 480 pcm24 frames at 367 per chunk take 2 chunks. Each run costs that many
  // datagrams, unless its first channel lies outside 0 to 127.
  const int64_t chunks = (frames + s.framesPerChunk - 1) / s.framesPerChunk;
  int64_t datagrams = 0;
  forEachRun(activeChannels, s.channelsPerDatagram, [&](size_t first, size_t) {
    const int channel = activeChannels[first];
    if (channel >= 0 && channel < kChannels) datagrams += chunks;
  });
  return datagrams;
}

}  // namespace ardvex::engine::PCMDatagramLayout

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ArdvexCore/policies/Codec.h"

namespace ardvex::engine {

// How one packet time of PCM is cut into datagrams: runs of adjacent active
// channels, at most channelsPerDatagram each, every run's frames in chunks
// of at most framesPerChunk, so that each datagram's samples fit the
// 1103-byte payload. The packetiser sends by it and the send-rate check and
// the replay budget count by it. Pure; any thread.
namespace PCMDatagramLayout {

struct Shape {
  int64_t framesPerChunk = 1;
  int64_t channelsPerDatagram = 1;
};

int64_t bytesPerSample(Codec codec);
Shape shape(int64_t bytesPerSample, int64_t frames);

// run(first, end) for each run, as indices into `channels` (the session's
// active network channels, ascending).
template <typename Run>
void forEachRun(std::span<const int> channels, int64_t channelsPerDatagram, Run&& run) {
  size_t i = 0;
  while (i < channels.size()) {
    const size_t first = i;
    while (i + 1 < channels.size() && channels[i + 1] == channels[i] + 1 &&
           static_cast<int64_t>(i + 2 - first) <= channelsPerDatagram) {
      ++i;
    }
    run(first, ++i);
  }
}

// The datagrams one packet time of `frames` frames takes.
int64_t datagramsPerPacket(std::span<const int> activeChannels, int64_t frames, Codec codec);

}  // namespace PCMDatagramLayout
}  // namespace ardvex::engine

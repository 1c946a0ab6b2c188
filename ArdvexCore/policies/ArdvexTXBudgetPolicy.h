#pragma once

#include <cstdint>

#include "ArdvexCore/policies/Codec.h"

// How many datagrams a transmit stream needs per Opus frame and per second.
// Bit rates in bit/s. Pure functions; any thread may call them.
namespace ardvex::ArdvexTXBudgetPolicy {

// Datagrams one Opus frame of all channels fills, at
// max(round(bitrate x frames / (sampleRate x 8)), 8) + 2 bytes a channel within
// the 1103-byte payload budget. Any argument below 1 gives max(channelCount, 1).
int64_t opusDatagramsPerFrame(int64_t channelCount, int64_t bitrate, int64_t frameCount, int64_t sampleRate);

// Datagrams per second of a stream, counting the doubled Opus datagrams at the
// 2.5 ms interval. 0 without channels, with a rate below 1 or a latency not
// above 0.
int64_t datagramsPerSecond(Codec codec, int64_t channelCount, int64_t bitrate, int64_t sampleRate,
                           double packetLatencyMs);

}  // namespace ardvex::ArdvexTXBudgetPolicy

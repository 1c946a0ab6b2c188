#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ArdvexCore/policies/PCMReceivePlayoutAction.h"

namespace ardvex {

// One packet arrival of a recorded or synthetic trace.
struct PCMReceiveBufferArrival {
  uint32_t sequence = 0;
  double arrivalTimeSeconds = 0;  // on any one timeline
  // The packet brings every channel the receiver needs for its block.
  bool coversRequiredChannels = true;
  // The packet brings at least one of those channels.
  bool intersectsRequiredChannels = true;

  bool operator==(const PCMReceiveBufferArrival&) const = default;
};

// What a receiver would have done with a trace.
struct PCMReceiveBufferSimulationResult {
  std::vector<uint32_t> playedSequences;  // in playing order
  // Sequences given up as missing when playback jumped past them, in order.
  // One jump records at most queueLimitBlocks of them (the first ones), so
  // that a sender restart in a trace cannot ask for billions of entries.
  std::vector<uint32_t> missingSequencesAdvanced;
  std::vector<uint32_t> droppedSequences;  // queue overflow or no needed channel, in order
  std::vector<PCMReceivePlayoutAction> waitActions;  // only the three wait cases, in order
  int64_t targetDepthBlocks = 0;         // prebuffer depth
  int64_t queueLimitBlocks = 0;          // the most packets held pending
  int64_t realtimeCacheLimitBlocks = 0;  // reported only
  int64_t maxPacketQueueBlocks = 0;      // the most packets seen pending
  bool syncEnabled = false;              // echoed

  bool operator==(const PCMReceiveBufferSimulationResult&) const = default;
};

// Replays an arrival trace through the receive playout rules offline, to
// study buffer settings against field or made-up arrival patterns. The
// running engine does not call it.
namespace PCMReceiveBufferSimulator {

// Pure: reads no clock and keeps no state; any thread. Memory and time grow
// with the length of the trace (about log n per arrival), never with the
// size of a sequence jump inside it.
//
// lastPlayedSequence: played just before the trace; playback continues from
//   it. skipPrebuffer: do not wait for the prebuffer depth at the start.
// drainUntil: one more playout pass at that time after the last arrival.
// ringCapacityBlocks, unsyncedCapacityBlocks: capacities of the realtime
//   ring and of the unsynchronised queue; they only shape
//   realtimeCacheLimitBlocks.
// bufferSeconds: the configured receive buffer; blockSeconds: one packet's
//   duration. Both are expected finite and positive; other values are
//   clamped so that they cannot fault (a NaN gives the one-block minimum).
// Arrivals are taken in order of arrival time, equal times in trace order;
// a NaN time sorts after every other.
PCMReceiveBufferSimulationResult simulate(std::span<const PCMReceiveBufferArrival> arrivals,
                                          std::optional<uint32_t> lastPlayedSequence, bool syncEnabled,
                                          bool skipPrebuffer, std::optional<double> drainUntil,
                                          int64_t ringCapacityBlocks, int64_t unsyncedCapacityBlocks,
                                          double bufferSeconds, double blockSeconds);

}  // namespace PCMReceiveBufferSimulator
}  // namespace ardvex

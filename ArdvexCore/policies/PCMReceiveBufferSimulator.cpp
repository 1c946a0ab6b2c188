#include "ArdvexCore/policies/PCMReceiveBufferSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "ArdvexCore/policies/Rounding.h"
#include "ArdvexCore/policies/SequenceMath.h"

namespace ardvex::PCMReceiveBufferSimulator {
namespace {

constexpr double kFramesPerSecond = 48000.0;
constexpr int64_t kQueueHeadroomBlocks = 128;
constexpr int64_t kMaxQueueLimitBlocks = 24576;
constexpr int64_t kMaxRealtimeCacheBlocks = 640;
constexpr int64_t kRealtimeCacheSlackBlocks = 2;
constexpr double kMaxGapWaitSeconds = 0.14;
constexpr double kMinCoverageWaitSeconds = 0.02;
// Doubles at or above this do not convert to int64_t.
constexpr double kInt64Limit = 9.2e18;

int64_t clampedCeil(double value) {
  if (!(value > 1)) return 1;  // also a NaN
  if (value >= kInt64Limit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::ceil(value));
}

int64_t blockFramesFor(double blockSeconds) {
  double frames = blockSeconds * kFramesPerSecond;
  if (!(frames > 0)) frames = 0;  // also a NaN
  frames = std::min(frames, kInt64Limit / 2);
  return std::max<int64_t>(roundHalfAwayFromZero(frames), 1);
}

int64_t realtimeCacheLimit(int64_t targetDepth, int64_t ringCapacityBlocks, int64_t unsyncedCapacityBlocks,
                           bool syncEnabled) {
  int64_t limit = 1;
  // Compared before subtracting so that extreme capacities cannot overflow.
  if (ringCapacityBlocks > 1) {
    const int64_t usable = ringCapacityBlocks - 1;
    const int64_t cache = std::min({targetDepth, usable, kMaxRealtimeCacheBlocks});
    limit = std::min(cache + kRealtimeCacheSlackBlocks, usable);
  }
  if (!syncEnabled) limit = std::min(limit, unsyncedCapacityBlocks > 2 ? unsyncedCapacityBlocks - 1 : int64_t{1});
  return limit;
}

struct Pending {
  double arrivalTimeSeconds = 0;
  bool covers = false;
  bool intersects = false;
  // Where the sequence first entered the arrival order. A sequence that
  // leaves and comes back keeps its first place: the queue limit and the
  // first candidate take the earliest place in the order that is pending.
  uint64_t orderIndex = 0;
};

class Simulation {
 public:
  Simulation(int64_t targetDepthBlocks, int64_t queueLimitBlocks, std::optional<uint32_t> lastPlayed,
             bool skipPrebuffer, double gapWaitSeconds, double coverageWaitSeconds)
      : targetDepthBlocks_(targetDepthBlocks),
        queueLimitBlocks_(queueLimitBlocks),
        lastPlayed_(lastPlayed),
        skipPrebuffer_(skipPrebuffer),
        gapWaitSeconds_(gapWaitSeconds),
        coverageWaitSeconds_(coverageWaitSeconds) {}

  void arrive(const PCMReceiveBufferArrival& arrival, PCMReceiveBufferSimulationResult& out) {
    const uint32_t s = arrival.sequence;
    auto it = pending_.find(s);
    if (it == pending_.end()) {
      const auto [first, inserted] = firstOrderIndex_.try_emplace(s, nextOrderIndex_);
      if (inserted) ++nextOrderIndex_;
      it = pending_.emplace(s, Pending{}).first;
      it->second.orderIndex = first->second;
      byOrder_.emplace(first->second, s);
    }
    it->second.arrivalTimeSeconds = arrival.arrivalTimeSeconds;
    it->second.covers = arrival.coversRequiredChannels;
    it->second.intersects = arrival.intersectsRequiredChannels;

    if (static_cast<int64_t>(pending_.size()) > queueLimitBlocks_) {
      const uint32_t oldest = byOrder_.begin()->second;
      remove(oldest);
      out.droppedSequences.push_back(oldest);
    }
    out.maxPacketQueueBlocks = std::max(out.maxPacketQueueBlocks, static_cast<int64_t>(pending_.size()));
    playoutPass(arrival.arrivalTimeSeconds, out);
  }

  void playoutPass(double now, PCMReceiveBufferSimulationResult& out) {
    for (;;) {
      const std::optional<uint32_t> candidate = nextCandidate();
      if (!candidate) return;
      const Pending& entry = pending_.at(*candidate);
      const double age = std::max(now - entry.arrivalTimeSeconds, 0.0);

      if (!skipPrebuffer_ && out.playedSequences.empty() &&
          static_cast<int64_t>(pending_.size()) < targetDepthBlocks_) {
        out.waitActions.push_back(PCMReceivePlayoutAction::waitForPrebuffer(static_cast<int64_t>(pending_.size()),
                                                                            targetDepthBlocks_));
        return;
      }
      const bool inOrder = !lastPlayed_ || *candidate == static_cast<uint32_t>(*lastPlayed_ + 1);
      if (!inOrder && age < gapWaitSeconds_) {
        out.waitActions.push_back(PCMReceivePlayoutAction::waitForMissingSequence(*lastPlayed_ + 1, *candidate));
        return;
      }
      if (!entry.covers) {
        if (age < coverageWaitSeconds_) {
          out.waitActions.push_back(PCMReceivePlayoutAction::waitForAssemblyCoverage(*candidate));
          return;
        }
        if (!entry.intersects) {
          remove(*candidate);
          out.droppedSequences.push_back(*candidate);
          continue;
        }
        // Intersects: played below as a partial block.
      }
      if (!inOrder) recordSkipped(*lastPlayed_, *candidate, out);
      remove(*candidate);
      out.playedSequences.push_back(*candidate);
      lastPlayed_ = *candidate;
    }
  }

 private:
  // Without a last played sequence, the earliest pending one in arrival
  // order; with one, the pending sequence the fewest steps ahead of it
  // (1 ... 0x7FFFFFFE, modulo 2^32). Sequences at or behind it wait for the
  // queue limit to drop them.
  std::optional<uint32_t> nextCandidate() const {
    if (pending_.empty()) return std::nullopt;
    if (!lastPlayed_) return byOrder_.begin()->second;
    const uint32_t last = *lastPlayed_;
    // Ascending values after `last`, then from 0 round to it, is ascending
    // forward distance.
    auto it = pending_.upper_bound(last);
    if (it == pending_.end()) it = pending_.begin();
    const uint32_t c = it->first;
    if (!SequenceMath::isAhead(c, last, SequenceMath::kHalfRangeAheadExclusive)) return std::nullopt;
    return c;
  }

  // The first of the sequences between `last` and `candidate`, at most
  // queueLimitBlocks of them: a jump of up to 2^31 sequences (a sender
  // restart) would otherwise allocate gigabytes, and beyond the queue limit
  // no receiver could have held those packets anyway.
  void recordSkipped(uint32_t last, uint32_t candidate, PCMReceiveBufferSimulationResult& out) const {
    const uint64_t skipped = SequenceMath::distance(candidate, last) - 1u;
    const uint64_t recorded = std::min<uint64_t>(skipped, static_cast<uint64_t>(queueLimitBlocks_));
    for (uint64_t i = 1; i <= recorded; ++i) {
      out.missingSequencesAdvanced.push_back(static_cast<uint32_t>(last + i));
    }
  }

  void remove(uint32_t sequence) {
    const auto it = pending_.find(sequence);
    byOrder_.erase(it->second.orderIndex);
    pending_.erase(it);
  }

  const int64_t targetDepthBlocks_;
  const int64_t queueLimitBlocks_;
  std::optional<uint32_t> lastPlayed_;
  const bool skipPrebuffer_;
  const double gapWaitSeconds_;
  const double coverageWaitSeconds_;

  std::map<uint32_t, Pending> pending_;           // by sequence value
  std::map<uint64_t, uint32_t> byOrder_;          // pending sequences by their place in the order
  std::unordered_map<uint32_t, uint64_t> firstOrderIndex_;  // every sequence ever pending
  uint64_t nextOrderIndex_ = 0;
};

}  // namespace

PCMReceiveBufferSimulationResult simulate(std::span<const PCMReceiveBufferArrival> arrivals,
                                          std::optional<uint32_t> lastPlayedSequence, bool syncEnabled,
                                          bool skipPrebuffer, std::optional<double> drainUntil,
                                          int64_t ringCapacityBlocks, int64_t unsyncedCapacityBlocks,
                                          double bufferSeconds, double blockSeconds) {
  PCMReceiveBufferSimulationResult result;
  const int64_t blockFrames = blockFramesFor(blockSeconds);
  const double blockDurationSeconds = static_cast<double>(blockFrames) / kFramesPerSecond;
  result.targetDepthBlocks = clampedCeil(bufferSeconds / blockDurationSeconds);
  result.queueLimitBlocks = std::min(result.targetDepthBlocks, kMaxQueueLimitBlocks - kQueueHeadroomBlocks) +
                            kQueueHeadroomBlocks;
  result.realtimeCacheLimitBlocks =
      realtimeCacheLimit(result.targetDepthBlocks, ringCapacityBlocks, unsyncedCapacityBlocks, syncEnabled);
  result.syncEnabled = syncEnabled;

  // How long a later packet waits for a missing earlier one, and how long a
  // packet lacking needed channels waits for the rest.
  const double gapWaitSeconds = std::max(2 * blockSeconds, std::min(bufferSeconds, kMaxGapWaitSeconds));
  const double coverageWaitSeconds = std::max(2 * blockSeconds, kMinCoverageWaitSeconds);

  std::vector<PCMReceiveBufferArrival> sorted(arrivals.begin(), arrivals.end());
  // A strict weak order even with NaN times (they go last), which a plain
  // "<" is not: sorting with it would be undefined.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    const double x = a.arrivalTimeSeconds;
    const double y = b.arrivalTimeSeconds;
    return !std::isnan(x) && (std::isnan(y) || x < y);
  });

  Simulation simulation(result.targetDepthBlocks, result.queueLimitBlocks, lastPlayedSequence, skipPrebuffer,
                        gapWaitSeconds, coverageWaitSeconds);
  for (const PCMReceiveBufferArrival& arrival : sorted) simulation.arrive(arrival, result);
  if (drainUntil) simulation.playoutPass(*drainUntil, result);
  return result;
}

}  // namespace ardvex::PCMReceiveBufferSimulator

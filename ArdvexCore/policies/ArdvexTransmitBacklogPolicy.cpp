/*
 * Converts a time budget into a number of queued items and reports the excess. Each function
 * builds on the one before it: budget to frames, frames to items, items to surplus.
 */
#include "ArdvexCore/policies/ArdvexTransmitBacklogPolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/Rounding.h"

namespace ardvex::ArdvexTransmitBacklogPolicy {

int64_t backlogFrames(int64_t minimumFrames, int64_t sampleRate, double budgetMs) {
  const int64_t budgetFrames =
      roundHalfAwayFromZero(budgetMs * static_cast<double>(std::max<int64_t>(sampleRate, 1)) / 1000.0);
  return std::max({budgetFrames, minimumFrames, int64_t{1}});
}

int64_t backlogLimit(int64_t packetFrames, int64_t sampleRate, int64_t extraItems,
                     std::optional<int64_t> chunkFrames, double budgetMs) {
  // Passing the packet size as the minimum keeps room for one whole packet even with a zero
  // budget.
  const int64_t frames = backlogFrames(std::max<int64_t>(packetFrames, 1), sampleRate, budgetMs);
  const int64_t unit = std::max<int64_t>(chunkFrames.value_or(packetFrames), 1);
  // For 20 ms at 48000 Hz, 960 frames in units of 480 make 2 items; one extra item gives a limit
  // of 3, so 5 queued items are 2 over.
  const int64_t items = (frames + unit - 1) / unit;  // frames >= 1, so this is the ceiling
  return std::max<int64_t>(items + std::max<int64_t>(extraItems, 0), 1);
}

int64_t itemsOverLimit(int64_t queuedItems, int64_t packetFrames, int64_t sampleRate, int64_t extraItems,
                       std::optional<int64_t> chunkFrames, double budgetMs) {
  return std::max<int64_t>(
      queuedItems - backlogLimit(packetFrames, sampleRate, extraItems, chunkFrames, budgetMs), 0);
}

}  // namespace ardvex::ArdvexTransmitBacklogPolicy

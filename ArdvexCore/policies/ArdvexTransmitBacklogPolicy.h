#pragma once

#include <cstdint>
#include <optional>

// How long an outbound queue may grow before items are dropped. Pure
// functions; any thread may call them.
namespace ardvex::ArdvexTransmitBacklogPolicy {

// Frames the backlog budget covers: max(round(budgetMs x max(sampleRate, 1)
// / 1000), minimumFrames, 1).
int64_t backlogFrames(int64_t minimumFrames, int64_t sampleRate, double budgetMs);

// Queued items allowed: ceil(frames / unit) + max(extraItems, 0), at least 1,
// where frames covers the budget but never less than one packet, and unit is
// the frames one item holds (chunkFrames when given, else packetFrames; at
// least 1).
int64_t backlogLimit(int64_t packetFrames, int64_t sampleRate, int64_t extraItems,
                     std::optional<int64_t> chunkFrames, double budgetMs);

// max(queuedItems - backlogLimit(...), 0): how many items to drop.
int64_t itemsOverLimit(int64_t queuedItems, int64_t packetFrames, int64_t sampleRate, int64_t extraItems,
                       std::optional<int64_t> chunkFrames, double budgetMs);

}  // namespace ardvex::ArdvexTransmitBacklogPolicy

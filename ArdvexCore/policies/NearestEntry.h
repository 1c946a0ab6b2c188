#pragma once

#include <cmath>
#include <span>

namespace ardvex {

// The entry of `entries` nearest to `target`. Starts from the first entry and
// replaces it only with an entry strictly nearer, so a tie keeps the earlier
// entry (with ascending lists, the smaller one). An empty list gives
// `fallback`.
inline double nearestEntry(std::span<const double> entries, double target, double fallback) {
  if (entries.empty()) return fallback;
  double best = entries.front();
  for (const double entry : entries.subspan(1)) {
    if (std::fabs(entry - target) < std::fabs(best - target)) best = entry;
  }
  return best;
}

}  // namespace ardvex

#pragma once

#include <optional>
#include <span>
#include <vector>

namespace ardvex {

// Level meters for display. Pure; called on the application's main thread.
namespace ArdvexMeterDisplayPolicy {

// Merges a new level array into the held peak array, element by element
// keeping the larger value: `newLevels` as it is when nothing is held;
// otherwise `held` extended with zeros to the length of `newLevels`, each
// element replaced where held[i] <= new[i]. So a held NaN stays, a new NaN
// is ignored, and held elements beyond the new array keep their values.
// Used to coalesce a peer's level messages between two display updates, and
// to merge the local levels the engine reports.
std::vector<float> mergePeakLevels(const std::optional<std::vector<float>>& held, std::span<const float> newLevels);

}  // namespace ArdvexMeterDisplayPolicy
}  // namespace ardvex

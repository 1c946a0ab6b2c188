#include "ArdvexCore/policies/ArdvexMeterDisplayPolicy.h"

namespace ardvex::ArdvexMeterDisplayPolicy {

std::vector<float> mergePeakLevels(const std::optional<std::vector<float>>& held, std::span<const float> newLevels) {
  if (!held) return {newLevels.begin(), newLevels.end()};
  std::vector<float> merged = *held;
  if (merged.size() < newLevels.size()) merged.resize(newLevels.size(), 0.0f);
  for (size_t i = 0; i < newLevels.size(); ++i) {
    // "<=" and not "<": both are false for a NaN on either side, so a held
    // NaN stays and a new NaN never replaces a held level.
    if (merged[i] <= newLevels[i]) merged[i] = newLevels[i];
  }
  return merged;
}

}  // namespace ardvex::ArdvexMeterDisplayPolicy

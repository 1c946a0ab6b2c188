#include "ArdvexApp/ui/controls/StrideValues.h"

#include <cstdint>

namespace ardvex::ui {

std::vector<int> strideValues(int from, int through, int by) {
  std::vector<int> values;
  if (by == 0) return values;
  // 64-bit steps: the value after the last one may lie beyond int's range.
  for (int64_t value = from; by > 0 ? value <= through : value >= through; value += by) {
    values.push_back(static_cast<int>(value));
  }
  return values;
}

}  // namespace ardvex::ui

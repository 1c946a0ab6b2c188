#pragma once

#include <vector>

namespace ardvex::ui {

// from, from + by, from + 2 by, ... up to the last value that does not pass
// `through` (included when a step lands on it); a negative step counts down.
// A step of 0 returns an empty list: it would never pass `through`.
// The routing pages list the first channel of each bank with it.
std::vector<int> strideValues(int from, int through, int by);

}  // namespace ardvex::ui

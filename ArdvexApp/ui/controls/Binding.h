#pragma once

#include <functional>

namespace ardvex::ui {

// A two-way link to a value its owner keeps: controls read through `get`
// and write the user's choice through `set`. The default reads a
// value-initialised T and drops writes (a constant binding).
template <typename T>
struct Binding {
  std::function<T()> get = [] { return T{}; };
  std::function<void(const T&)> set = [](const T&) {};
};

}  // namespace ardvex::ui

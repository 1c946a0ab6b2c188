#pragma once

#include <cstddef>
#include <functional>

namespace ardvex::ui {

// One crosspoint, named by channel numbers rather than list positions, so a
// key survives rows or columns being reordered, filtered or banked.
struct MatrixCellKey {
  int row = 0;
  int column = 0;

  friend bool operator==(const MatrixCellKey&, const MatrixCellKey&) = default;
};

}  // namespace ardvex::ui

template <>
struct std::hash<ardvex::ui::MatrixCellKey> {
  std::size_t operator()(const ardvex::ui::MatrixCellKey& key) const noexcept;
};

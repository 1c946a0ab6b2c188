#include "MatrixCellKey.h"

std::size_t std::hash<ardvex::ui::MatrixCellKey>::operator()(const ardvex::ui::MatrixCellKey& key) const noexcept {
  // Row, then column, mixed as boost's hash_combine does: keys differing
  // only by a swap of row and column must not collide.
  std::size_t seed = std::hash<int>{}(key.row);
  seed ^= std::hash<int>{}(key.column) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

#include "ArdvexCore/wire/NativeReplayWindow.h"

namespace ardvex::wire {

bool NativeReplayWindow::accept(uint64_t sequence) {
  if (!highest_) {
    highest_ = sequence;
    bitmap_ = 1;
    return true;
  }
  if (sequence > *highest_) {
    uint64_t ahead = sequence - *highest_;
    // A shift by 64 or more is undefined in C++, and means "forget it all".
    bitmap_ = ahead < 64 ? (bitmap_ << ahead) | 1 : 1;
    highest_ = sequence;
    return true;
  }
  uint64_t behind = *highest_ - sequence;
  if (behind > 63) return false;
  uint64_t bit = uint64_t{1} << behind;
  if ((bitmap_ & bit) != 0) return false;
  bitmap_ |= bit;
  return true;
}

}  // namespace ardvex::wire

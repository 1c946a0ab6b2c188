#pragma once

#include <cstdint>
#include <optional>

namespace ardvex::wire {

// Rejects repeated and very old 64-bit sequence numbers. It keeps the
// highest number accepted so far and a bitmap of which of the 64 numbers
// ending at it were accepted (bit i stands for highest − i). Sequence
// numbers never wrap: newer is numerically greater.
//
// No lock: the owner guards each window with its own lock or thread (the
// transport keeps its windows under its receive-state lock). No allocation.
class NativeReplayWindow {
 public:
  NativeReplayWindow() = default;

  // True: the number is new and is now recorded. False: a duplicate, or
  // older than the 64 numbers ending at the highest; the window is then
  // unchanged.
  bool accept(uint64_t sequence);

  std::optional<uint64_t> highest() const { return highest_; }
  uint64_t bitmap() const { return bitmap_; }

 private:
  std::optional<uint64_t> highest_;
  uint64_t bitmap_ = 0;
};

}  // namespace ardvex::wire

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ardvex::wire {

// Rejects repeated and very old 64-bit sequence numbers. It keeps the
// highest number accepted so far and a bitmap of which of the `Width`
// numbers ending at it were accepted (bit i stands for highest − i).
// Sequence numbers never wrap: newer is numerically greater.
//
// The control plane's window is 64 wide. A sealed audio session numbers
// every datagram it sends (audio, parity, levels), and at 128 channels and
// 2.5 ms packets some fifty leave per packet time: a 64-wide window refused
// a sixth of what a path varying by ±20 ms delivered. Its window reaches
// 2048 back: about 100 ms of the densest stream, a second of 8 channels.
//
// No lock: the owner guards each window with its own lock or thread (the
// transport keeps its windows under its receive-state lock). No allocation.
template <size_t Width>
class BasicReplayWindow {
  static_assert(Width >= 64 && Width % 64 == 0);
  static constexpr size_t kWords = Width / 64;

 public:
  static constexpr uint64_t kWidth = Width;

  // True: the number is new and is now recorded. False: a duplicate, or
  // older than the `Width` numbers ending at the highest; the window is then
  // unchanged.
  bool accept(uint64_t sequence) {
    if (!highest_) {
      highest_ = sequence;
      words_ = {};
      words_[0] = 1;
      return true;
    }
    if (sequence > *highest_) {
      shiftUp(sequence - *highest_);
      words_[0] |= 1;
      highest_ = sequence;
      return true;
    }
    const uint64_t behind = *highest_ - sequence;
    if (behind >= Width) return false;
    uint64_t& word = words_[behind / 64];
    const uint64_t bit = uint64_t{1} << (behind % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

  std::optional<uint64_t> highest() const { return highest_; }
  // The 64 numbers ending at the highest, bit i for highest − i.
  uint64_t bitmap() const { return words_[0]; }

 private:
  // Moves every bit `by` places towards the old end; what falls past it is
  // forgotten. A shift of a word by 64 or more is undefined in C++.
  void shiftUp(uint64_t by) {
    if (by >= Width) {
      words_ = {};
      return;
    }
    const size_t wordShift = static_cast<size_t>(by / 64);
    const unsigned bitShift = static_cast<unsigned>(by % 64);
    for (size_t i = kWords; i-- > 0;) {
      uint64_t value = 0;
      if (i >= wordShift) {
        const size_t from = i - wordShift;
        value = words_[from] << bitShift;
        if (bitShift != 0 && from > 0) value |= words_[from - 1] >> (64 - bitShift);
      }
      words_[i] = value;
    }
  }

  std::optional<uint64_t> highest_;
  std::array<uint64_t, kWords> words_{};
};

using NativeReplayWindow = BasicReplayWindow<64>;
// A sealed session's frames on the transport.
using SessionReplayWindow = BasicReplayWindow<2048>;

}  // namespace ardvex::wire

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ardvex::wire {

// Rejects repeated and very old 64-bit sequence numbers. It keeps the
// highest number accepted so far and which of the `Width` numbers ending at
// it were accepted.
// Sequence numbers never wrap: newer is numerically greater.
//
// The control plane's window is 64 wide. A sealed audio session numbers
// every datagram it sends (audio, parity, levels), and at 128 channels and
// 2.5 ms packets some fifty leave per packet time: a 64-wide window refused
// a sixth of what a path varying by ±20 ms delivered. Its window reaches
// 2048 back: about 100 ms of the densest stream, a second of 8 channels.
//
// The bits sit in a ring of words indexed by the number itself (RFC 6479's
// layout): moving the highest forward clears only the words it passes, so
// an in-order number costs a word or two, where shifting the whole bitmap
// walked all 32 words of the session window for every datagram. The ring
// holds one word more than the window so that the word of the oldest number
// still inside never shares a slot with the newest; the width test below
// keeps the rule exact.
//
// No lock: the owner guards each window with its own lock or thread (the
// transport keeps its windows under its receive-state lock). No allocation.
template <size_t Width>
class BasicReplayWindow {
  static_assert(Width >= 64 && Width % 64 == 0);
  static constexpr uint64_t kWords = Width / 64 + 1;

 public:
  static constexpr uint64_t kWidth = Width;

  // True: the number is new and is now recorded. False: a duplicate, or
  // older than the `Width` numbers ending at the highest; the window is then
  // unchanged.
  bool accept(uint64_t sequence) {
    if (!highest_) {
      words_ = {};
      highest_ = sequence;
      mark(sequence);
      return true;
    }
    if (sequence > *highest_) {
      advanceTo(sequence);
      highest_ = sequence;
      mark(sequence);
      return true;
    }
    if (*highest_ - sequence >= Width) return false;
    uint64_t& word = words_[(sequence / 64) % kWords];
    const uint64_t bit = uint64_t{1} << (sequence % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

  std::optional<uint64_t> highest() const { return highest_; }

  // The 64 numbers ending at the highest, bit i for highest − i.
  uint64_t bitmap() const {
    if (!highest_) return 0;
    uint64_t bits = 0;
    for (uint64_t i = 0; i < 64 && i <= *highest_; ++i) {
      const uint64_t sequence = *highest_ - i;
      if ((words_[(sequence / 64) % kWords] >> (sequence % 64)) & 1) bits |= uint64_t{1} << i;
    }
    return bits;
  }

 private:
  void mark(uint64_t sequence) { words_[(sequence / 64) % kWords] |= uint64_t{1} << (sequence % 64); }

  // Clears the words of the blocks after the highest's, up to and including
  // the new number's: what they held lies past the window's old end.
  void advanceTo(uint64_t sequence) {
    const uint64_t from = *highest_ / 64;
    const uint64_t to = sequence / 64;
    if (to - from >= kWords) {
      words_ = {};
      return;
    }
    for (uint64_t block = from + 1; block <= to; ++block) words_[block % kWords] = 0;
  }

  std::optional<uint64_t> highest_;
  std::array<uint64_t, kWords> words_{};
};

using NativeReplayWindow = BasicReplayWindow<64>;
// A sealed session's frames on the transport.
using SessionReplayWindow = BasicReplayWindow<2048>;

}  // namespace ardvex::wire

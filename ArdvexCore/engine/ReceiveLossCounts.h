#pragma once

#include <cstdint>

namespace ardvex::engine {

// What became of one received stream's datagrams, counted once each since
// the stream became active, in datagrams (the unit a network loses). A
// sequence is counted when it plays or is skipped, so a datagram reordered
// or delayed within the receive buffer is never counted lost:
//
//   lost = repaired + unrepaired
//
// where a lost datagram did not arrive as sent (it was rebuilt from parity,
// came again on request, or never came), repaired ones came back before
// their sequence played, and unrepaired ones were missing when it played
// (the playout concealed them). Of the unrepaired, lateRepaired came back
// after it played. `late` counts datagrams that arrived as sent but behind
// the reorder window or after their sequence played: late, not lost (one
// that comes after its sequence played leaves the lost and unrepaired
// counts again, though its sequence played without it).
//
// A plain value; the bridge keeps one per stream under its lock.
struct ReceiveLossCounts {
  int64_t expected = 0;  // datagrams the played and skipped sequences were sent in
  int64_t lost = 0;
  int64_t repaired = 0;
  int64_t unrepaired = 0;
  int64_t lateRepaired = 0;
  int64_t late = 0;

  // What these counts have gained, field by field, over `told` (the same
  // stream's counts as reports have told them so far); nothing for a field
  // that stands at or below what was told.
  ReceiveLossCounts untoldSince(const ReceiveLossCounts& told) const {
    const auto gain = [](int64_t now, int64_t before) { return now > before ? now - before : 0; };
    return {gain(expected, told.expected),         gain(lost, told.lost),
            gain(repaired, told.repaired),         gain(unrepaired, told.unrepaired),
            gain(lateRepaired, told.lateRepaired), gain(late, told.late)};
  }
  ReceiveLossCounts& operator+=(const ReceiveLossCounts& other) {
    expected += other.expected;
    lost += other.lost;
    repaired += other.repaired;
    unrepaired += other.unrepaired;
    lateRepaired += other.lateRepaired;
    late += other.late;
    return *this;
  }
  // Lost as a fraction (0 ... 1) of the expected; 0 when nothing was.
  double lostFraction() const {
    if (expected < 1 || lost < 1) return 0;
    return lost >= expected ? 1.0 : static_cast<double>(lost) / static_cast<double>(expected);
  }

  friend bool operator==(const ReceiveLossCounts&, const ReceiveLossCounts&) = default;
};

}  // namespace ardvex::engine

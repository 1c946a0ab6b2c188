#pragma once

// What a link does to each datagram it carries, decided ahead of any clock:
// lost (at random, or in a burst of a two-state Gilbert-Elliott chain), held
// for a fixed delay plus a uniform variation (so that datagrams may pass one
// another), held longer still when picked for reordering, and sent twice when
// picked for duplication. The fate of the n-th datagram of a direction is a
// function of the seed, the direction and n alone: every datagram draws the
// same six numbers whatever happens to it, so two runs with one seed lose,
// delay and reorder the same datagrams however their arrivals interleave.

#include <cstdint>
#include <optional>
#include <string>

namespace ardvex::test {

// One direction's impairments. Times in milliseconds, fractions 0...1.
struct LinkImpairment {
  // Every datagram is held for delayMs plus a uniform draw from
  // [-jitterMs, +jitterMs] (jitterMs at most delayMs, so nothing is sent
  // before it came). Independent draws: a datagram may overtake another.
  double delayMs = 0;
  double jitterMs = 0;
  // This fraction of datagrams is held reorderDelayMs longer.
  double reorderFraction = 0;
  double reorderDelayMs = 0;
  // Independent random loss.
  double lossFraction = 0;
  // Bursty loss: a Gilbert-Elliott chain whose bad state loses every
  // datagram and whose good state none, with this long-run loss and this
  // mean burst length (datagrams).
  double burstLossFraction = 0;
  double burstLength = 1;
  // This fraction of datagrams is sent twice, the copy with its own draw
  // of the delay variation.
  double duplicateFraction = 0;

  // The first bound a field breaks, in words; none when all hold.
  std::optional<std::string> problem() const;
  // No impairment at all: every datagram passes at once.
  bool none() const;
};

// Bounds a relay accepts (a typo must not hold a test for minutes).
inline constexpr double kMaxLinkDelayMs = 2000;
inline constexpr double kMaxLinkJitterMs = 1000;
inline constexpr double kMaxLinkFraction = 0.5;
inline constexpr double kMaxBurstLength = 1000;

// What happens to one datagram.
struct DatagramFate {
  uint64_t index = 0;  // its place in its direction, from 0
  bool lostAtRandom = false;
  bool lostInBurst = false;
  bool reordered = false;
  // How many copies leave (0 when lost, 2 when duplicated), each after its
  // own hold.
  int copies = 1;
  int64_t holdNanos[2] = {0, 0};

  bool lost() const { return lostAtRandom || lostInBurst; }
};

// The fates of one direction's datagrams, in order.
class ImpairmentModel {
 public:
  // `direction` tells the directions of one seed apart (0 and 1 for a
  // relay's two).
  ImpairmentModel(const LinkImpairment& impairment, uint64_t seed, uint32_t direction);

  // The next datagram's fate.
  DatagramFate next();

 private:
  // xoshiro256**, seeded through splitmix64: the same numbers on every
  // platform and library, unlike the standard distributions.
  uint64_t nextBits();
  double uniform();  // [0, 1), 53 bits
  int64_t hold(double variation) const;

  LinkImpairment impairment_;
  uint64_t state_[4] = {};
  uint64_t index_ = 0;
  // The Gilbert-Elliott chain: in its bad state; the chances of entering
  // it from the good state and of leaving it, per datagram.
  bool bad_ = false;
  double enterBad_ = 0;
  double leaveBad_ = 1;
};

}  // namespace ardvex::test

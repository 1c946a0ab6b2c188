/*
 * Pairs a ring of given-up sequences with a fading weight; a late arrival frees its slot and
 * lowers the weight.
 */
#include "ArdvexCore/policies/LostSequenceTally.h"

#include <cmath>

namespace ardvex {

void LostSequenceTally::gaveUp(uint32_t sequence) noexcept {
  sequences_[static_cast<size_t>(next_)] = sequence;
  held_[static_cast<size_t>(next_)] = true;
  // After slot 63 comes 0: the oldest sequence is overwritten, but its share of weight_ stays.
  next_ = (next_ + 1) % kRemembered;
  weight_ += 1;
}

bool LostSequenceTally::arrivedLate(uint32_t sequence) noexcept {
  for (int i = 0; i < kRemembered; ++i) {
    const auto k = static_cast<size_t>(i);
    if (!held_[k] || sequences_[k] != sequence) continue;
    held_[k] = false;
    // Faded since, the sequence takes back no more than is left.
    weight_ = weight_ > 1 ? weight_ - 1 : 0;
    return true;
  }
  return false;
}

void LostSequenceTally::fade(double seconds) noexcept {
  // After 60 s a weight of 1 is about 0.37.
  if (seconds > 0) weight_ *= std::exp(-seconds / kForgetSeconds);
}

void LostSequenceTally::reset() noexcept {
  held_.fill(false);
  next_ = 0;
  weight_ = 0;
}

}  // namespace ardvex

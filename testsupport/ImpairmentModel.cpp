/*
 * Turns one direction's impairment settings and a seed into a repeatable sequence of datagram
 * fates. The constructor spreads seed and direction over the generator's state and derives the
 * burst chain's two chances from the settings; each call of next() then draws its numbers,
 * advances the chain and works out loss, hold times and copies. The settings are expected to have
 * passed problem() first, since the model does not check them itself.
 */
#include "testsupport/ImpairmentModel.h"

#include <algorithm>
#include <cmath>

namespace ardvex::test {

namespace {

// The finiteness test comes first so that NaN and infinity are refused as well.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

std::optional<std::string> LinkImpairment::problem() const {
  if (!within(delayMs, 0, kMaxLinkDelayMs)) return "delay must be 0 to " + std::to_string(int(kMaxLinkDelayMs)) + " ms";
  if (!within(jitterMs, 0, kMaxLinkJitterMs)) {
    return "jitter must be 0 to " + std::to_string(int(kMaxLinkJitterMs)) + " ms";
  }
  if (jitterMs > delayMs) return "jitter must not exceed the delay (nothing leaves before it came)";
  if (!within(reorderFraction, 0, kMaxLinkFraction)) return "reorder fraction must be 0 to 0.5";
  if (!within(reorderDelayMs, 0, kMaxLinkDelayMs)) {
    return "reorder delay must be 0 to " + std::to_string(int(kMaxLinkDelayMs)) + " ms";
  }
  if (!within(lossFraction, 0, kMaxLinkFraction)) return "loss fraction must be 0 to 0.5";
  if (!within(burstLossFraction, 0, kMaxLinkFraction)) return "burst loss fraction must be 0 to 0.5";
  if (!within(burstLength, 1, kMaxBurstLength)) return "burst length must be 1 to 1000 datagrams";
  if (!within(duplicateFraction, 0, kMaxLinkFraction)) return "duplicate fraction must be 0 to 0.5";
  return std::nullopt;
}

// Reordering needs both a fraction and a delay to have an effect; the burst length alone changes
// nothing.
bool LinkImpairment::none() const {
  return delayMs == 0 && jitterMs == 0 && (reorderFraction == 0 || reorderDelayMs == 0) && lossFraction == 0 &&
         burstLossFraction == 0 && duplicateFraction == 0;
}

ImpairmentModel::ImpairmentModel(const LinkImpairment& impairment, uint64_t seed, uint32_t direction)
    : impairment_(impairment) {
  // The added 1 keeps the factor from being 0 for direction 0, so both directions alter the seed.
  uint64_t x = seed ^ (0xD1B54A32D192ED03ull * (uint64_t(direction) + 1));
  for (uint64_t& word : state_) word = splitmix64(x);
  // Long-run loss P = enter / (enter + leave) with mean burst 1 / leave.
  if (impairment.burstLossFraction > 0) {
    leaveBad_ = 1 / impairment.burstLength;
    // For a loss of 0.1 and a burst length of 4, leaving is 0.25 and entering 0.1 * 0.25 / 0.9,
    // about 0.028. The bounds in problem() keep the divisor at 0.5 or more and the result at 1 or
    // less.
    enterBad_ = impairment.burstLossFraction * leaveBad_ / (1 - impairment.burstLossFraction);
  }
}

uint64_t ImpairmentModel::nextBits() {
  const uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result cannot round up to 1.
double ImpairmentModel::uniform() { return double(nextBits() >> 11) * 0x1.0p-53; }

int64_t ImpairmentModel::hold(double variation) const {
  // Maps a draw from [0, 1) to [-1, 1): with a delay of 20 ms and jitter of 5 ms, a draw of 0.9
  // gives 20 + 0.8 * 5 = 24 ms.
  const double ms = impairment_.delayMs + (2 * variation - 1) * impairment_.jitterMs;
  return std::llround(std::max(ms, 0.0) * 1e6);
}

DatagramFate ImpairmentModel::next() {
  // Always six draws, in this order, whatever the datagram meets.
  const double loss = uniform();
  const double transition = uniform();
  const double variation = uniform();
  const double reorder = uniform();
  const double duplicate = uniform();
  const double copyVariation = uniform();

  DatagramFate fate;
  fate.index = index_++;
  fate.lostAtRandom = loss < impairment_.lossFraction;
  // The state this datagram meets decides its loss; then the chain moves.
  fate.lostInBurst = bad_;
  // Draws stay below 1, so a leaving chance of 1 ends each burst after one datagram, and an
  // entering chance of 0 never starts one.
  bad_ = bad_ ? !(transition < leaveBad_) : transition < enterBad_;
  if (fate.lost()) {
    fate.copies = 0;
    return fate;
  }
  fate.reordered = reorder < impairment_.reorderFraction && impairment_.reorderDelayMs > 0;
  fate.holdNanos[0] = hold(variation) + (fate.reordered ? std::llround(impairment_.reorderDelayMs * 1e6) : 0);
  if (duplicate < impairment_.duplicateFraction) {
    fate.copies = 2;
    // The copy does not get the reorder delay, so it can leave before a reordered original.
    fate.holdNanos[1] = hold(copyVariation);
  }
  return fate;
}

}  // namespace ardvex::test

/*
 * Estimates packet loss of one stream from its sequence numbers. observe updates the counters,
 * expectedCount derives the expected total from them, and both loss queries build on that total.
 * intervalLossFraction also moves the interval marks, so two readers of one state would cut each
 * other's intervals short.
 */
#include "ArdvexCore/policies/ArdvexLossAccountingState.h"

#include <algorithm>

#include "ArdvexCore/policies/SequenceMath.h"

namespace ardvex {

static_assert(ArdvexLossAccountingState::kFirstBackwardStep == SequenceMath::kHalfRangeAheadExclusive + 1);

void ArdvexLossAccountingState::observe(uint32_t sequence) {
  if (!baseSequence) {
    baseSequence = sequence;
    maxSequence = sequence;
    receivedCount = 1;
    return;
  }
  ++receivedCount;
  // Late packets and duplicates are already counted above but must not move the maximum back.
  if (!SequenceMath::isAhead(sequence, maxSequence, SequenceMath::kHalfRangeAheadExclusive)) return;
  // A forward step to a smaller number is a wrap: from 0xFFFFFFFF to 0 the extended maximum
  // becomes 2^32.
  if (sequence < maxSequence) ++cycles;  // unsigned: wraps after 2^64 cycles
  maxSequence = sequence;
}

int64_t ArdvexLossAccountingState::expectedCount() const {
  if (!baseSequence) return 0;
  const uint64_t extendedMax = (cycles << 32) + maxSequence;
  // Keeps the unsigned subtraction below from wrapping to a huge count.
  if (extendedMax < *baseSequence) return receivedCount;
  return static_cast<int64_t>(extendedMax - *baseSequence + 1);
}

int64_t ArdvexLossAccountingState::lostCount() const { return std::max<int64_t>(expectedCount() - receivedCount, 0); }

double ArdvexLossAccountingState::intervalLossFraction() {
  const int64_t expected = expectedCount();
  const int64_t received = receivedCount;
  const int64_t expectedInterval = expected - expectedPrior;
  const int64_t receivedInterval = received - receivedPrior;
  // Both marks move before the early return, so packets received while none were expected do not
  // leak into the next interval.
  expectedPrior = expected;
  receivedPrior = received;
  if (expectedInterval < 1) return 0;
  const double fraction =
      static_cast<double>(expectedInterval - receivedInterval) / static_cast<double>(expectedInterval);
  // With 10 expected and 12 received the fraction is -0.2, which becomes 0.
  return std::clamp(fraction, 0.0, 1.0);
}

namespace ArdvexLossAccountingPolicy {

double lossPercent(int64_t expected, int64_t received) {
  if (expected < 1) return 0;
  const double lost = static_cast<double>(std::max<int64_t>(expected - received, 0));
  return std::clamp(lost / static_cast<double>(expected) * 100, 0.0, 100.0);
}

}  // namespace ArdvexLossAccountingPolicy

}  // namespace ardvex

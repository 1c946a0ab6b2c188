#pragma once

#include <cstdint>
#include <optional>

namespace ardvex {

// Expected and received packet counts of one received stream, as the RTP
// receiver statistics of RFC 3550 (section 6.4.1, appendix A.3) keep them:
// expected = extended highest sequence - first sequence + 1, where the
// extension counts how often the 32-bit sequence number wrapped. Duplicates
// and late packets count as received.
//
// A plain value without allocation or lock; its owner serialises access.
struct ArdvexLossAccountingState {
  // A forward step of the highest sequence is 1 ... 0x7FFFFFFE; this is the
  // first step length that no longer counts as forward.
  static constexpr uint32_t kFirstBackwardStep = 0x7FFFFFFFu;

  std::optional<uint32_t> baseSequence;  // first sequence counted
  uint32_t maxSequence = 0;              // highest sequence seen, in sequence order
  uint64_t cycles = 0;                   // wraps of the sequence number; increments wrap
  int64_t receivedCount = 0;
  int64_t expectedPrior = 0;  // expected count at the previous interval query
  int64_t receivedPrior = 0;  // received count at the previous interval query

  // Counts one received packet. Called on the packet-ingress path.
  void observe(uint32_t sequence);
  // 0 before the first packet.
  int64_t expectedCount() const;
  int64_t lostCount() const;
  // The fraction (0 ... 1) of packets lost since the previous call; 0 when no
  // packet was expected since then or duplicates outnumber the losses.
  double intervalLossFraction();

  friend bool operator==(const ArdvexLossAccountingState&, const ArdvexLossAccountingState&) = default;
};

namespace ArdvexLossAccountingPolicy {

// Percentage (0 ... 100) of expected packets that did not arrive; 0 when
// nothing was expected.
double lossPercent(int64_t expected, int64_t received);

}  // namespace ArdvexLossAccountingPolicy

}  // namespace ardvex

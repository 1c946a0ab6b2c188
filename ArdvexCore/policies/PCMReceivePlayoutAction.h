#pragma once

#include <cstdint>
#include <iosfwd>
#include <variant>

namespace ardvex {

// The playout decision for the next block of a received stream. Two actions
// are equal only in the same case with equal payloads.
class PCMReceivePlayoutAction {
 public:
  // Hold playout until the pending blocks reach the target depth.
  struct WaitForPrebuffer {
    int64_t totalPendingBlocks = 0;
    int64_t targetDepth = 0;
    bool operator==(const WaitForPrebuffer&) const = default;
  };
  // The expected sequence is missing and there is still time to wait for it.
  struct WaitForMissingSequence {
    uint32_t expectedSequence = 0;
    uint32_t candidateSequence = 0;
    bool operator==(const WaitForMissingSequence&) const = default;
  };
  // The candidate's assembly does not yet cover all required channels.
  struct WaitForAssemblyCoverage {
    uint32_t candidateSequence = 0;
    bool operator==(const WaitForAssemblyCoverage&) const = default;
  };
  // Play a fully assembled block.
  struct PlayFull {
    uint32_t sequence = 0;
    bool operator==(const PlayFull&) const = default;
  };
  // Play a partly assembled block whose wait has run out.
  struct PlayPartialLate {
    uint32_t sequence = 0;
    bool operator==(const PlayPartialLate&) const = default;
  };
  // Drop a block whose coverage cannot be completed.
  struct DropMissingCoverage {
    uint32_t sequence = 0;
    bool operator==(const DropMissingCoverage&) const = default;
  };

  // The cases in their fixed order; index() gives the position.
  using Value = std::variant<WaitForPrebuffer, WaitForMissingSequence, WaitForAssemblyCoverage, PlayFull,
                             PlayPartialLate, DropMissingCoverage>;

  static PCMReceivePlayoutAction waitForPrebuffer(int64_t totalPendingBlocks, int64_t targetDepth) {
    return PCMReceivePlayoutAction(WaitForPrebuffer{totalPendingBlocks, targetDepth});
  }
  static PCMReceivePlayoutAction waitForMissingSequence(uint32_t expectedSequence, uint32_t candidateSequence) {
    return PCMReceivePlayoutAction(WaitForMissingSequence{expectedSequence, candidateSequence});
  }
  static PCMReceivePlayoutAction waitForAssemblyCoverage(uint32_t candidateSequence) {
    return PCMReceivePlayoutAction(WaitForAssemblyCoverage{candidateSequence});
  }
  static PCMReceivePlayoutAction playFull(uint32_t sequence) { return PCMReceivePlayoutAction(PlayFull{sequence}); }
  static PCMReceivePlayoutAction playPartialLate(uint32_t sequence) {
    return PCMReceivePlayoutAction(PlayPartialLate{sequence});
  }
  static PCMReceivePlayoutAction dropMissingCoverage(uint32_t sequence) {
    return PCMReceivePlayoutAction(DropMissingCoverage{sequence});
  }

  explicit PCMReceivePlayoutAction(Value value) : value_(value) {}

  const Value& value() const { return value_; }

  bool operator==(const PCMReceivePlayoutAction&) const = default;

 private:
  Value value_;
};

// "waitForMissingSequence(expectedSequence: 11, candidateSequence: 12)", for
// logs and test failures.
std::ostream& operator<<(std::ostream& out, const PCMReceivePlayoutAction& action);

}  // namespace ardvex

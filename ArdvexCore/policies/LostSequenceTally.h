#pragma once

#include <array>
#include <cstdint>

namespace ardvex {

// Sequences a stream's playout gave up on that never came: the losses only
// a repair would have saved. A sequence is counted when its wait ends and
// taken back should it arrive after all (it was late, not lost; its
// lateness is the distribution's to count). What is left fades with a time
// constant of kForgetSeconds, so the weight says how many recur. An
// interval's loss fraction cannot tell the two apart: datagrams reordered
// or still in flight at a tick counted as lost, 0.2 to 0.5 % of them at
// +-5 ms of jitter.
//
// The last kRemembered given-up sequences are kept to be taken back. A
// plain value: no lock, no allocation; one thread at a time (the receive
// path and the drain, under the bridge lock).
class LostSequenceTally {
 public:
  static constexpr int kRemembered = 64;
  static constexpr double kForgetSeconds = 60;

  void gaveUp(uint32_t sequence) noexcept;
  // A sequence that arrived after its playout: true when it had been
  // counted, and is no longer.
  bool arrivedLate(uint32_t sequence) noexcept;
  void fade(double seconds) noexcept;
  double weight() const noexcept { return weight_; }
  void reset() noexcept;

 private:
  std::array<uint32_t, kRemembered> sequences_{};
  std::array<bool, kRemembered> held_{};
  int next_ = 0;
  double weight_ = 0;
};

}  // namespace ardvex

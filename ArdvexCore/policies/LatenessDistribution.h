#pragma once

#include <array>
#include <cstdint>

namespace ardvex {

// How late a stream's datagrams come, as a distribution with a memory: each
// arrival's lateness (seconds above the earliest its timeline allows) adds
// one to its bin, and the whole histogram fades with a time constant of
// kForgetSeconds. What the playout must cover is the lateness that recurs:
// `covering(n)` is the least lateness with at most n arrivals' weight above
// it. A datagram held back once is one arrival's weight and moves nothing; a
// hundredth of them 6 ms late are four a second at 2.5 ms and lift it within
// the second; once they stop, their weight fades below n over minutes. A
// quantile of the last arrivals (P-square) follows the bulk instead and,
// over a short window, forgets the late ones between their bursts; a plain
// maximum takes the one datagram held back for 100 ms at its word.
//
// Bins of kBinSeconds up to kBins of them, the last holding everything
// later. A plain value: no lock, no allocation; its owner calls it from one
// thread at a time (the receive path, under the bridge lock).
class LatenessDistribution {
 public:
  static constexpr double kBinSeconds = 0.00025;
  static constexpr int kBins = 2048;
  static constexpr double kForgetSeconds = 60;

  void observe(double latenessSeconds) noexcept;
  // Lets `seconds` of forgetting happen.
  void fade(double seconds) noexcept;
  // The least lateness with at most `weight` above it: the top of the bin
  // that reaches past it; 0 with nothing seen.
  double covering(double weight) const noexcept;
  double weight() const noexcept { return total_; }
  void reset() noexcept;

 private:
  std::array<float, kBins> bins_{};
  double total_ = 0;
};

}  // namespace ardvex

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
  // Arrivals held until their owner knows what the stretch they came in
  // was (a window of the sender's clock estimate): committed as observed,
  // or dropped when every arrival in it was late together, a sender's stall
  // or a route's change, one event however many datagrams it held. A
  // sender whose graph stalled under load sent a third of a second late
  // at once: counted one by one, 30 arrivals set the target to 320 ms for
  // minutes. Beyond kHeld held, the oldest are committed.
  static constexpr int kHeld = 512;
  // Arrivals within kBurstSeconds of the one before came together, and
  // count once, at the latest of them: a stalled sender's catch-up burst
  // (a third of a second of datagrams, late from 320 ms down to nothing)
  // is one late event, where counted one by one it filled every bin up to
  // its lateness. A sender's bursts each period still recur, and count.
  static constexpr double kBurstSeconds = 0.001;
  void hold(double latenessSeconds, double arrivalSeconds) noexcept;
  // A backlog drained in turns is one late event too. After a stall (the
  // sender's, the network's or this host's) the datagrams held up can come
  // in several reads more than kBurstSeconds apart, each read as late as
  // the stall made its oldest: through two programs on two busy cores, one
  // stall of about 130 ms came as three such reads, and the automatic
  // buffer rose from 90 to 170 ms for the rest of the run. An arrival later
  // than the recurring lateness by kBacklogSeconds, and due before the
  // first such arrival of its backlog came, belongs to that backlog: it
  // counts with it, at the latest of them, or not at all once that one is
  // committed or dropped. Arrivals late at random are due long after the
  // last one came and count each; so do the stalls of a link that stalls
  // again and again. The owner says what recurs (`setRecurring`, its own
  // reading of `covering`); until it does, nothing is a backlog.
  static constexpr double kBacklogSeconds = 0.010;
  void setRecurring(double seconds) noexcept { recurring_ = seconds; }
  void commitHeld() noexcept;
  void dropHeld() noexcept {
    held_ = 0;
    backlogEntry_ = -1;
  }
  // Lets `seconds` of forgetting happen.
  void fade(double seconds) noexcept;
  // The least lateness with at most `weight` above it: the top of the bin
  // that reaches past it; 0 with nothing seen.
  double covering(double weight) const noexcept;
  double weight() const noexcept { return total_; }
  void reset() noexcept;

 private:
  std::array<float, kBins> bins_{};
  std::array<double, kHeld> heldLateness_{};
  int held_ = 0;
  double lastArrival_ = -1e300;
  double total_ = 0;
  double recurring_ = 1e300;
  // When the open backlog's first arrival came, and the held entry that
  // counts it (-1 once committed or dropped).
  double backlogStart_ = -1e300;
  int backlogEntry_ = -1;
};

}  // namespace ardvex

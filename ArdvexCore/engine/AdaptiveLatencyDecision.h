#pragma once

#include <cstdint>
#include <string_view>

namespace ardvex::engine {

// What one step of a stream's adaptive latency controller saw.
struct AdaptiveLatencyInputs {
  bool automatic = false;     // the stream's automatic latency flag
  bool stressed = false;      // the caller's judgement of the last second
  int64_t queueBlocks = 0;    // blocks pending for the stream
  bool conservative = false;  // slower release of extra latency
  bool settled = true;        // enough packets since the last retarget
  bool probing = false;       // a probe after the global flag came on
  double jitterSeconds = 0;
  double blockSeconds = 0;
  double lossFraction = 0;  // 0...1
  double roundTripSeconds = 0.05;  // negative: not known yet
  double now = 0;
  // How late the stream's datagrams recur (LatenessDistribution::covering),
  // once enough have been seen to say; what the render takes at each call;
  // and the least target the playout holds, in blocks. With them an
  // automatic buffer follows the arrivals' own distribution.
  bool latenessKnown = false;
  double latenessSeconds = 0;
  // How late a datagram came at all that is still remembered (covering one
  // arrival's weight, not the few that recur): a fall waits until even
  // that asks for less. 0: the recurring lateness alone.
  double lateOnceSeconds = 0;
  double outputCallSeconds = 0;
  int64_t minimumBlocks = 1;
  // While datagrams are being lost: how late a repair comes, a second
  // request for a replay lost in turn included (0 without loss).
  double repairSeconds = 0;
};

// What the step did. Texts are static ("increase", "decrease", "steady",
// "hold", "off"; the reasons likewise), so a decision never allocates.
struct AdaptiveLatencyDecision {
  std::string_view action;
  std::string_view reason;
  int64_t baselineBlocks = 0;
  // Seconds since the last bad network event: 0 when this step saw stress,
  // the largest finite double when none was ever seen.
  double cleanSeconds = 0;
};

}  // namespace ardvex::engine

// The adaptive latency controller of one receive source and the soft
// retarget that keeps playback while a stream's target moves. Bridge lock
// held by every caller.

#include <algorithm>
#include <cmath>
#include <limits>

#include "ArdvexCore/engine/ReceiveSourceRuntime.h"

namespace ardvex::engine {

namespace {
constexpr double kNever = std::numeric_limits<double>::max();

int64_t ceilBlocks(double v) {
  if (!(v > 0)) return 0;
  return static_cast<int64_t>(std::min(std::ceil(v), static_cast<double>(PCMReceiveBufferPolicy::kMaxAdaptiveExtraBlocks)));
}
}  // namespace

void ReceiveSourceRuntime::clearLatencyController() {
  adaptiveLatencyBlocks = latencyCleanTicks = autoLatencyBaselineBlocks = 0;
  lastBadNetworkEventAt.reset();
  lastLatencyIncreaseAt.reset();
  lastLatencyDecreaseAt.reset();
  wantedLessSince.reset();
  lastLatencyDecreaseWasTestPoint = false;
  pendingBadNetworkEvents = 0;
}

void ReceiveSourceRuntime::softRetarget(double now) {
  clearLatencyController();
  adaptiveLatencyBackstopBlocks = 0;
  externalPrebuffering = deepRetargetPending = false;
  if (bufferedPlayoutBlocks() < 1 && !hasLastSamplesAtomic.load(std::memory_order_acquire)) {
    latencyPrebufferRequested = true;
    prebufferingFlag.store(1, std::memory_order_release);
  } else {
    latencyPrebufferRequested = false;
    prebufferingFlag.store(0, std::memory_order_release);
    grantDrainCredit(4, now);
  }
  for (auto& c : receiveChannels) {
    c->skewAdjustingFlag.store(0, std::memory_order_relaxed);
    c->runningAverage = c->skewReference = 0;
  }
  // Drift state, tails and concealment are the render's: it clears them.
  postRenderRequest(kSoftRetarget);
}

AdaptiveLatencyDecision ReceiveSourceRuntime::evaluateAdaptiveLatency(const AdaptiveLatencyInputs& in) {
  recordBufferLength(in.queueBlocks);
  const auto quietNow = [&] {
    return lastBadNetworkEventAt ? std::max(in.now - *lastBadNetworkEventAt, 0.0) : kNever;
  };
  double quiet = quietNow();
  if (!in.automatic) {
    clearLatencyController();
    adaptiveLatencyBackstopBlocks = 0;
    actualLatencyBlocks = configuredReceiveTargetBlocks;
    updatePrebuffering(externalPrebuffering, in.queueBlocks, in.now);
    return {"off", "manual", 0, 0};
  }
  if (in.probing && !in.stressed && pendingBadNetworkEvents <= 0) {
    updatePrebuffering(externalPrebuffering, in.queueBlocks, in.now);
    return {"hold", "probe", autoLatencyBaselineBlocks, quiet};
  }
  return followArrivals(in, quiet);
}

AdaptiveLatencyDecision ReceiveSourceRuntime::followArrivals(const AdaptiveLatencyInputs& in, double quiet) {
  // What the cushion holds beyond the latest arrival that recurs: the block
  // it lands as, the longest render call, what the level may stray below
  // its target (the deadband: half a block, at least 2 ms, or half a call)
  // and a margin. The jitter estimates and the loss allowance this replaces
  // read a reordered datagram as lost and a rare late one as the network's
  // spread: one in a hundred 6 ms late set 157 ms. A repair that comes in
  // time is an arrival like any other, as late as its round trip made it,
  // so the distribution holds what repairs need too.
  const double bs = std::max(in.blockSeconds, 0.0001);
  const int64_t configured = std::max<int64_t>(configuredReceiveTargetBlocks, 1);
  const int64_t backstop = std::clamp<int64_t>(ceilBlocks(5.0 / bs), 8, PCMReceiveBufferPolicy::kMaxAdaptiveExtraBlocks);
  adaptiveLatencyBackstopBlocks = backstop;
  // While losses recur, a repair is an arrival at least as late as a loss
  // request and its round trip make it, and lands like any other: before
  // the render's next call, a block and the deadband. Counted bare, the
  // repair's time left the render a call short of it, and it came after
  // its sequence had played. The repairs that come then arrive as late as
  // their round trip made them, and the distribution covers them like any
  // late arrival.
  const double tolerance = std::max({0.5 * bs, kCushionDeadbandMinimumSeconds, in.outputCallSeconds / 2});
  // On one clock the floor measures the range the frames ahead take at the
  // render's calls and holds that (applyFloorSlack): whatever lateness
  // reaches the calls, and recurs, is in it. While that is less than the
  // least target, the floor gives the rest back, and the arrivals' lateness
  // is not counted again: it counts what never reaches the calls. At
  // 1024-frame periods a block waits up to a period at the sender for the
  // call that captures it, and on one graph the receiver's calls keep that
  // phase; with this machine's stalls on top, the third-latest arrival rose
  // the target a block (10 ms) on a clean link in most failed minutes of two
  // programs, and a stall's concealment once by two for the rest of the
  // minute. Once the floor asks more than the least target, it gives
  // nothing back and the lateness says how much more: the range it holds
  // counts the holes reordering leaves on top of the spread of the
  // arrivals: taken for the target, it played +-5 ms of variation at 2.5 ms
  // packets at 40 ms, where the lateness plays it at 27. The repairs'
  // allowance stays either way: it is what a loss asks of the cushion
  // before any repair has come to show in the range.
  const bool floorGivesBack = floorOnOneClockOnly.get() && floorHeldOneClock.get() &&
                              floorHeldFrames.get() < floorTargetFrames.get();
  const double late = floorGivesBack ? in.repairSeconds : std::max(in.latenessSeconds, in.repairSeconds);
  const int64_t least = std::max<int64_t>(in.minimumBlocks, 1);
  const int64_t current = configured + adaptiveLatencyBlocks;
  const auto blocksCovering = [&](double lateSeconds) {
    if (!in.latenessKnown) return current;
    const double need = lateSeconds + bs + in.outputCallSeconds + tolerance + kLatenessMarginSeconds;
    return std::clamp<int64_t>(ceilBlocks(need / bs), least, configured + backstop);
  };
  const int64_t want = blocksCovering(late);
  // A rise answers late arrivals that recur; a fall waits until the
  // lateness seen even once has faded too (never below `want`: that
  // lateness is at least the recurring one). Taken at the same count, the
  // target sat on its edge: through two programs on a loaded machine it
  // rose, fell 19 s later as the third-latest stall faded and rose again
  // 16 s after that, two to five splices a minute on a clean link, each a
  // block of every channel.
  const int64_t fallTo = blocksCovering(floorGivesBack ? late : std::max(late, in.lateOnceSeconds));

  const bool stressed = in.stressed || pendingBadNetworkEvents > 0;
  pendingBadNetworkEvents = 0;
  if (stressed) {
    lastBadNetworkEventAt = in.now;
    quiet = 0;
  }
  std::string_view action = "steady";
  std::string_view reason = "clean";
  if (in.settled && in.latenessKnown && fallTo < current) {
    if (!wantedLessSince) wantedLessSince = in.now;
  } else {
    wantedLessSince.reset();
  }
  if (!in.settled || !in.latenessKnown) {
    action = "hold";
    reason = "retarget-settling";
  } else if (want > current) {
    // Late arrivals that recur are covered at once: each one meanwhile is
    // a concealment.
    adaptiveLatencyBlocks = want - configured;
    lastLatencyIncreaseAt = in.now;
    latencyCleanTicks = 0;
    action = "increase";
    reason = stressed ? "reactive" : "predictive";
  } else if (fallTo < current) {
    // Down a block at a time, each skipped at once by a crossfaded splice
    // (followTarget), once the distribution has forgotten what needed it
    // and nothing went wrong for a while. The arrivals must have wanted
    // less for as long: a lateness whose quantile lay at a block's edge
    // dipped below it for one tick after 55 s, and the fall was risen
    // again a second later, two splices and two unclean blocks of every
    // channel for nothing (two programs, +-5 ms of variation, 1 % of
    // datagrams 6 ms late and 3 % lost in runs).
    latencyCleanTicks += 1;
    const double window = in.conservative ? 10.0 : 5.0;
    const double spacing = in.conservative ? 3.0 : 2.0;
    const double sinceChange = std::min(lastLatencyIncreaseAt ? in.now - *lastLatencyIncreaseAt : kNever,
                                        lastLatencyDecreaseAt ? in.now - *lastLatencyDecreaseAt : kNever);
    const double wantedLessFor = in.now - *wantedLessSince;
    if (quiet >= window && wantedLessFor >= window && sinceChange >= spacing) {
      adaptiveLatencyBlocks = current - 1 - configured;
      lastLatencyDecreaseAt = in.now;
      lastLatencyDecreaseWasTestPoint = true;
      latencyCleanTicks = 0;
      action = "decrease";
      reason = "percentile-low";
    } else {
      action = "hold";
      reason = quiet < window || wantedLessFor < window ? "clean-window" : "cooldown";
    }
  } else {
    latencyCleanTicks = 0;
    lastLatencyDecreaseWasTestPoint = false;
  }
  actualLatencyBlocks = std::clamp<int64_t>(configured + adaptiveLatencyBlocks, 1, PCMReceiveBufferPolicy::kMaxAdaptiveExtraBlocks);
  updatePrebuffering(externalPrebuffering, in.queueBlocks, in.now);
  return {action, reason, autoLatencyBaselineBlocks, quiet};
}

}  // namespace ardvex::engine

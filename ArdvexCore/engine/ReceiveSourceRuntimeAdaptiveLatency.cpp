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
  // Blocks the network needs: jitter with margin, plus time for a repair
  // round trip when packets are being lost.
  const double bs = std::max(in.blockSeconds, 0.0001);
  const int64_t floorBlocks = std::max<int64_t>(ceilBlocks(0.04 / bs), 2);
  int64_t jitterBlocks = ceilBlocks(1.5 * in.jitterSeconds / bs);
  const double loss = std::min(in.lossFraction, 1.0);
  if (in.roundTripSeconds >= 0 && loss > 0.001) {
    const double multiplier = std::min((loss - 0.001) * 53.333333333333336 + 4.0, 20.0);
    const double allowance = in.roundTripSeconds * multiplier;
    if (allowance > 0) jitterBlocks = std::max(jitterBlocks, ceilBlocks((1.5 * in.jitterSeconds + allowance) / bs));
  }
  const int64_t required = std::max(floorBlocks, jitterBlocks);
  const int64_t wanted = std::max<int64_t>({required - configuredReceiveTargetBlocks, autoLatencyBaselineBlocks, 0});
  const int64_t backstop =
      in.blockSeconds <= 0.0001
          ? std::clamp<int64_t>(50000, 8, PCMReceiveBufferPolicy::kMaxAdaptiveExtraBlocks)
          : std::clamp<int64_t>(ceilBlocks(5.0 / in.blockSeconds), 8, PCMReceiveBufferPolicy::kMaxAdaptiveExtraBlocks);
  adaptiveLatencyBackstopBlocks = backstop;
  const int64_t want = std::min(wanted, backstop);

  const bool stressed = in.stressed || pendingBadNetworkEvents > 0 || in.lossFraction > 0.02;
  pendingBadNetworkEvents = 0;
  std::string_view reason = "clean";
  if (stressed) {
    if (lastLatencyDecreaseAt && lastLatencyDecreaseWasTestPoint && in.now - *lastLatencyDecreaseAt <= 2.0) {
      autoLatencyBaselineBlocks = std::max(autoLatencyBaselineBlocks, adaptiveLatencyBlocks);
      reason = "stress-after-decrease";
    }
    lastBadNetworkEventAt = in.now;
    quiet = 0;
    if (in.queueBlocks <= 0 && !hasLastSamplesAtomic.load(std::memory_order_acquire)) latencyPrebufferRequested = true;
  } else if (autoLatencyBaselineBlocks >= 1 && quiet >= 60.0 &&
             (!lastLatencyDecreaseAt || in.now - *lastLatencyDecreaseAt >= (in.conservative ? 3.0 : 2.0))) {
    autoLatencyBaselineBlocks -= 1;
    lastLatencyDecreaseAt = in.now;
    reason = "baseline-leak";
  }

  std::string_view action = "steady";
  const int64_t current = adaptiveLatencyBlocks;
  if (!in.settled) {
    action = "hold";
    reason = "retarget-settling";
  } else if (current < want) {
    if (lastLatencyIncreaseAt && in.now - *lastLatencyIncreaseAt < 0.5) {
      action = "hold";
      reason = "increase-cooldown";
    } else {
      adaptiveLatencyBlocks = stressed ? want : current + 1;
      lastLatencyIncreaseAt = in.now;
      latencyCleanTicks = 0;
      action = "increase";
      reason = stressed ? "reactive" : "predictive";
    }
  } else if (current > want && !stressed) {
    latencyCleanTicks += 1;
    quiet = quietNow();
    const double window = in.conservative ? 10.0 : 5.0;
    const double spacing = in.conservative ? 3.0 : 2.0;
    if (quiet >= window && (!lastLatencyDecreaseAt || in.now - *lastLatencyDecreaseAt >= spacing)) {
      adaptiveLatencyBlocks = std::max(current - 1, want);
      lastLatencyDecreaseAt = in.now;
      lastLatencyDecreaseWasTestPoint = true;
      latencyCleanTicks = 0;
      action = "decrease";
      reason = "percentile-low";
    } else {
      action = "hold";
      reason = quiet < window ? "clean-window" : "cooldown";
    }
  } else if (current == want && !stressed) {
    latencyCleanTicks = 0;
    lastLatencyDecreaseWasTestPoint = false;
  }
  actualLatencyBlocks = std::clamp<int64_t>(std::max<int64_t>(configuredReceiveTargetBlocks, 1) + adaptiveLatencyBlocks,
                                            0, PCMReceiveBufferPolicy::kMaxAdaptiveExtraBlocks);
  updatePrebuffering(externalPrebuffering, in.queueBlocks, in.now);
  return {action, reason, autoLatencyBaselineBlocks, quiet};
}

}  // namespace ardvex::engine

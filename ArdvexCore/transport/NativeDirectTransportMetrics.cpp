#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"

namespace ardvex::transport {

void NativeDirectTransport::startMetricsTimer() {
  metricsTimer_.reset();
  {
    std::lock_guard guard(receiveStateLock_);
    counters_.zeroTotals();
  }
  const auto interval = options_.metricsInterval;
  if (interval <= std::chrono::nanoseconds::zero()) return;
  metricsTimer_ = std::make_unique<platform::DispatchTimer>(*queue_, [this] {
    if (!closed_) metricsTick();
  });
  metricsTimer_->schedule(interval, interval);
}

void NativeDirectTransport::metricsTick() {
  // Totals and per-endpoint figures leave the live counters in one locked
  // section, so every byte lands in both or (for a byte counted after it)
  // in the next report's both. The swap neither allocates nor frees under
  // the lock: the live counters take over the drained maps' emptied storage.
  {
    std::lock_guard guard(receiveStateLock_);
    counters_.moveInto(drainedCounters_);
  }
  const NativeTransportMetrics metrics = drainedCounters_.metrics();
  drainedCounters_.clear();
  onMetrics(metrics);
  reportSendDrops();
}

}  // namespace ardvex::transport

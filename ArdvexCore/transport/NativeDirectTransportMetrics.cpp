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
  // in the next report's both. The live entries stay, zeroed, so the
  // sending and receive threads add to them without inserting; an entry is
  // dropped only once it has gone a whole interval without bytes and its key
  // is neither an endpoint nor a heard-only source, so the maps hold no more
  // than those keys and the ones counted within one interval. Keys are
  // copied into the scratch (under the lock) only when new to it.
  drainedCounters_.beginDrain();
  {
    std::lock_guard guard(receiveStateLock_);
    // The drain may drop entries: the receive thread finds its own again
    // (once a second per source).
    ++endpointTablesEpoch_;
    counters_.drainInto(drainedCounters_, [this](const std::string& key) { return endpointStates_.contains(key); });
  }
  drainedCounters_.endDrain();
  onMetrics(drainedCounters_.metrics());
  reportSendDrops();
}

}  // namespace ardvex::transport

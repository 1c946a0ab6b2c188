/*
 * Runs a pump cycle on its own thread, pass after pass with a pause between, until stopped. One
 * atomic flag both blocks a second start and ends the loop; the mutex and condition variable let
 * stop cut the pause short.
 */
#include "ArdvexCore/devices/ArdvexDriverReceivePump.h"

#include "ArdvexCore/devices/ArdvexDriverTransport.h"
#include "platform/dispatch/ThreadName.h"

namespace ardvex::devices {

ArdvexDriverReceivePump::ArdvexDriverReceivePump(DriverPumpRender render, int64_t channels, uint32_t sampleRate,
                                                 bool transmit, bool receive, DriverRateChange onDeviceRateChange,
                                                 Options options)
    : render_(std::move(render)),
      channels_(channels),
      sampleRate_(sampleRate),
      transmit_(transmit),
      receive_(receive),
      onDeviceRateChange_(std::move(onDeviceRateChange)),
      options_(std::move(options)) {
  if (options_.transport == nullptr) options_.transport = &ArdvexDriverTransport::shared();
  if (!options_.now) {
    options_.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  }
}

ArdvexDriverReceivePump::~ArdvexDriverReceivePump() { stop(); }

void ArdvexDriverReceivePump::start() {
  if (running_.exchange(true, std::memory_order_acq_rel)) return;
  // A pump that was stopped is joined already; a restart gets a new thread.
  thread_ = std::thread([this] {
    platform::setCurrentThreadName("ardvex.driver.duplex.pump");
    run();
  });
}

void ArdvexDriverReceivePump::stop() {
  {
    // Without the mutex the flag could change between the waiter's check and its sleep; the
    // wake-up would be lost and stop would wait out the interval.
    std::lock_guard lock(pauseMutex_);
    running_.store(false, std::memory_order_release);
  }
  pauseWake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ArdvexDriverReceivePump::run() {
  // Built anew for each start, so no frame count survives a restart.
  ArdvexDriverPumpCycle cycle(*options_.transport, render_, channels_, sampleRate_, transmit_, receive_,
                              onDeviceRateChange_);
  cycle.begin(options_.now());
  while (running_.load(std::memory_order_acquire)) {
    cycle.pass(options_.now());
    std::unique_lock lock(pauseMutex_);
    // The pause follows the pass: a 2 ms pass and a 10 ms pause put starts 12 ms apart, for which
    // the cycle counts 576 frames at 48000 Hz.
    pauseWake_.wait_for(lock, options_.passInterval, [this] { return !running_.load(std::memory_order_acquire); });
  }
}

}  // namespace ardvex::devices

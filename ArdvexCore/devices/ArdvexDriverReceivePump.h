#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ArdvexCore/devices/ArdvexDriverPumpCycle.h"
#include "ArdvexCore/devices/DriverTransport.h"

namespace ardvex::devices {

struct DriverPumpOptions {
  // Defaults to ArdvexDriverTransport::shared().
  DriverTransport* transport = nullptr;
  // Monotonic time; the steady clock unless a test steps it.
  std::function<std::chrono::nanoseconds()> now;
  std::chrono::nanoseconds passInterval = std::chrono::milliseconds(10);
};

// The thread "ardvex.driver.duplex.pump": every 10 ms it moves the frames
// due between the engine's render callback and the shared ring (see
// ArdvexDriverPumpCycle). It runs at normal priority; its pace comes from
// the monotonic clock, not from its wake-ups.
//
// Threads: start and stop on the owner's thread; stop waits until the loop
// has ended, so the owner may stop the transport (and unmap the ring) as
// soon as it returns. Never call stop or destroy the pump from its own
// render or rate callback. The callbacks run on the pump thread.
class ArdvexDriverReceivePump {
 public:
  using Options = DriverPumpOptions;

  // Starts nothing.
  ArdvexDriverReceivePump(DriverPumpRender render, int64_t channels, uint32_t sampleRate, bool transmit, bool receive,
                          DriverRateChange onDeviceRateChange, Options options = {});
  ~ArdvexDriverReceivePump();
  ArdvexDriverReceivePump(const ArdvexDriverReceivePump&) = delete;
  ArdvexDriverReceivePump& operator=(const ArdvexDriverReceivePump&) = delete;

  // Starts the thread; a second start while running does nothing.
  void start();
  // Ends the loop after its current pass (the pause is cut short) and joins.
  void stop();
  bool isRunning() const { return running_.load(std::memory_order_acquire); }

 private:
  void run();

  DriverPumpRender render_;
  int64_t channels_;
  uint32_t sampleRate_;
  bool transmit_;
  bool receive_;
  DriverRateChange onDeviceRateChange_;
  Options options_;

  std::atomic<bool> running_{false};
  std::mutex pauseMutex_;  // only around the pause, never across a pass
  std::condition_variable pauseWake_;
  std::thread thread_;
};

}  // namespace ardvex::devices

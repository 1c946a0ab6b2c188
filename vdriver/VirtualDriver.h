#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/EventLoop.h"
#include "platform/systemlog/SystemLog.h"
#include "vdriver/DriverLink.h"
#include "vdriver/VirtualDevice.h"

namespace ardvex::vdriver {

// The whole driver side on one event loop: the device in the graph, its
// link to the broker handing it rings, and the reports the realtime side
// cannot make itself (each announcement, the reader's re-primes, the loss
// of the server).
//
// Everything runs on the loop's thread.
class VirtualDriver {
 public:
  struct Options {
    VirtualDevice::Options device;
    DriverLink::Options link = DriverLink::defaultOptions();
    // How often the reader's counters are looked at (and logged when the
    // re-prime count moved).
    std::chrono::nanoseconds reportInterval = std::chrono::seconds(10);
    // After each announcement, with the status then.
    std::function<void(const VirtualDevice::Status&)> onAnnounced;
    // The server went away: the owner ends the program (the service
    // manager starts it again).
    std::function<void()> onServerLost;
  };

  // Null with `error` set when the device cannot be published.
  static std::unique_ptr<VirtualDriver> create(platform::EventLoop& loop, Options options, std::string* error);
  ~VirtualDriver();
  VirtualDriver(const VirtualDriver&) = delete;
  VirtualDriver& operator=(const VirtualDriver&) = delete;

  VirtualDevice& device() { return *device_; }
  DriverLink& link() { return *link_; }

 private:
  VirtualDriver(platform::EventLoop& loop, Options options, std::unique_ptr<VirtualDevice> device);
  void handleDeviceEvent();
  void report();
  void log(platform::SystemLog::Level level, const std::string& text) const;

  platform::EventLoop& loop_;
  Options options_;
  std::unique_ptr<VirtualDevice> device_;
  std::unique_ptr<DriverLink> link_;
  uint64_t reportedReprimes_ = 0;
  platform::EventLoop::TimerId reportTimer_ = 0;
};

}  // namespace ardvex::vdriver

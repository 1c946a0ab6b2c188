/*
 * Ties the device, its broker link and a repeating report timer to one event loop. Rings arriving
 * over the link go straight to the device, whose event descriptor then wakes the loop to log and
 * pass on its status or the loss of the server. Callbacks capture the driver itself, so teardown
 * withdraws them before the objects they use.
 */
#include "vdriver/VirtualDriver.h"

namespace ardvex::vdriver {

using Level = platform::SystemLog::Level;

std::unique_ptr<VirtualDriver> VirtualDriver::create(platform::EventLoop& loop, Options options, std::string* error) {
  std::unique_ptr<VirtualDevice> device = VirtualDevice::create(options.device, error);
  if (!device) return nullptr;
  // The device options were read above, before this move empties them.
  std::unique_ptr<VirtualDriver> driver(new VirtualDriver(loop, std::move(options), std::move(device)));
  driver->link_->start();
  return driver;
}

VirtualDriver::VirtualDriver(platform::EventLoop& loop, Options options, std::unique_ptr<VirtualDevice> device)
    : loop_(loop), options_(std::move(options)), device_(std::move(device)) {
  DriverLink::Options link = options_.link;
  // Set on a copy, so options_.link keeps its own onRing while its log callback stays available to
  // log().
  link.onRing = [this](std::unique_ptr<MappedRing> ring) { device_->attach(std::move(ring)); };
  link_ = std::make_unique<DriverLink>(loop_, std::move(link));
  loop_.watch(device_->eventFd(), [this](uint32_t) { handleDeviceEvent(); });
  reportTimer_ = loop_.after(options_.reportInterval, [this] { report(); });
}

VirtualDriver::~VirtualDriver() {
  loop_.cancel(reportTimer_);
  loop_.unwatch(device_->eventFd());
  // The link goes before the device because its onRing callback dereferences device_.
  link_.reset();
  device_.reset();
}

void VirtualDriver::handleDeviceEvent() {
  device_->drainEvents();
  if (device_->serverLost()) {
    log(Level::error, "ARDVEX_VDRIVER: PipeWire server lost");
    if (options_.onServerLost) options_.onServerLost();
    // A lost server ends handling here, so onAnnounced is not called for that event.
    return;
  }
  const VirtualDevice::Status status = device_->status();
  log(Level::debug, "ARDVEX_VDRIVER: ring in use at " + std::to_string(status.sampleRate) + " Hz, quantum " +
                        std::to_string(status.quantumFrames) + " (generation " + std::to_string(status.generation) +
                        ")");
  if (options_.onAnnounced) options_.onAnnounced(status);
}

void VirtualDriver::report() {
  const VirtualDevice::Status status = device_->status();
  // A new ring's reader counts from 0 again.
  const uint64_t since = status.reprimes >= reportedReprimes_ ? status.reprimes - reportedReprimes_ : status.reprimes;
  // With 3 reported, a count of 5 logs 2; after a new ring, a count of 1 logs 1.
  if (since != 0) {
    log(Level::error, "ARDVEX_VDRIVER: app-to-driver reader re-primed " + std::to_string(since) + " times (" +
                          std::to_string(status.underrunFrames) + " silent frames so far)");
  }
  reportedReprimes_ = status.reprimes;
  reportTimer_ = loop_.after(options_.reportInterval, [this] { report(); });
}

void VirtualDriver::log(Level level, const std::string& text) const {
  if (options_.link.log) options_.link.log(level, text);
}

}  // namespace ardvex::vdriver

/*
 * Sets up and tears down the audio engine around a PCM bridge, and keeps the device state that
 * other threads may query. Missing options are filled in once at construction, so later code can
 * use the hooks directly. The fields behind the getters are guarded by lifecycleMutex_; the
 * configuration setters store their own clamped copy under that lock and hand the bridge the value
 * as given after releasing it. Small helpers hold the idle inhibition, forward output rate changes
 * and turn audio status codes into text for the user.
 */
#include "ArdvexCore/devices/HALAudioEngine.h"

#include <algorithm>
#include <cmath>

#include "ArdvexCore/devices/ArdvexDriverTransport.h"
#include "ArdvexCore/devices/ProcessActivity.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "ArdvexCore/wire/NativeClock.h"
#include "platform/dispatch/WeakOwner.h"

namespace ardvex::devices {

namespace {

// Each default replaces only a hook the caller left unset, so options may be given in part.
HALAudioEngine::Options withDefaults(HALAudioEngine::Options options) {
  if (!options.clock) options.clock = [] { return wire::NativeClock::monotonicSeconds(); };
  if (!options.copyDeviceIOWorkgroup) options.copyDeviceIOWorkgroup = &copyDeviceIOWorkgroup;
  if (!options.beginActivity) {
    options.beginActivity = [] { return ProcessActivity::inhibitIdle("Ardvex", "Ardvex audio streaming"); };
  }
  if (!options.endActivity) options.endActivity = &ProcessActivity::endInhibit;
  if (options.logger == nullptr) options.logger = &FileLogger::shared();
  // The default transport is the process-wide one, so engines created without their own share a
  // single ring and its use count.
  if (options.driverPump.transport == nullptr) options.driverPump.transport = &ArdvexDriverTransport::shared();
  if (!options.systemLog) options.systemLog = platform::SystemLog::sink();
  return options;
}

}  // namespace

std::shared_ptr<HALAudioEngine> HALAudioEngine::create() { return create(Options{}); }

// Queued listener and restart work refers to the engine weakly, which requires that a shared_ptr
// owns it.
std::shared_ptr<HALAudioEngine> HALAudioEngine::create(Options options) {
  return std::make_shared<HALAudioEngine>(PrivateTag{}, std::move(options));
}

// options_ must be declared before compatibility_ in the class: members are initialized in
// declaration order, and the bridge is created from options_.bridge.
HALAudioEngine::HALAudioEngine(PrivateTag, Options options)
    : options_(withDefaults(std::move(options))),
      compatibility_(engine::CoreAudioPCMBridge::create(options_.bridge)),
      listenerQueue_(std::make_unique<platform::DispatchQueue>("Ardvex.HALAudioEngine.DeviceListeners")),
      restartQueue_(std::make_unique<platform::DispatchQueue>("Ardvex.HALAudioEngine.Restart")) {
  // The engine's once-a-second tick reports the workgroup joins this
  // object's I/O threads counted.
  compatibility_->takeWorkgroupJoinCounts = &HALAudioEngine::takeWorkgroupJoinCounts;
}

HALAudioEngine::~HALAudioEngine() {
  {
    // The lock covers only the stop and is released before the queues are reset. Resetting can
    // wait for running work, and work that needs this mutex could never finish while it was held
    // here.
    Lock lock(lifecycleMutex_);
    stopLocked();
  }
  // Queued listener and restart work holds us weakly and finds nothing;
  // the queues drain and join (or detach, when this runs on one of them).
  restartQueue_.reset();
  listenerQueue_.reset();
}

// This and the getters below return a copy taken under the lock. The engine may change state right
// after, so two calls in a row need not describe the same moment.
std::optional<uint32_t> HALAudioEngine::currentInputDeviceID() const {
  Lock lock(lifecycleMutex_);
  return currentInputDeviceID_;
}

std::optional<uint32_t> HALAudioEngine::currentOutputDeviceID() const {
  Lock lock(lifecycleMutex_);
  return currentOutputDeviceID_;
}

std::optional<ArdvexEngineFedActivation> HALAudioEngine::runningEngineFedActivation() const {
  Lock lock(lifecycleMutex_);
  return runningEngineFedActivation_;
}

double HALAudioEngine::currentInputSampleRate() const {
  Lock lock(lifecycleMutex_);
  return currentInputSampleRate_;
}

double HALAudioEngine::currentOutputSampleRate() const {
  Lock lock(lifecycleMutex_);
  return currentOutputSampleRate_;
}

uint32_t HALAudioEngine::inputChannelCount() const {
  Lock lock(lifecycleMutex_);
  return inputChannelCount_;
}

uint32_t HALAudioEngine::outputChannelCount() const {
  Lock lock(lifecycleMutex_);
  return outputChannelCount_;
}

bool HALAudioEngine::hasInputUnit() const {
  Lock lock(lifecycleMutex_);
  return inputUnit_ != nullptr;
}

bool HALAudioEngine::hasOutputUnit() const {
  Lock lock(lifecycleMutex_);
  return outputUnit_ != nullptr;
}

int64_t HALAudioEngine::configuredPacketFrameCount() const {
  Lock lock(lifecycleMutex_);
  return configuredPacketFrameCount_;
}

double HALAudioEngine::configuredBlockMs() const {
  Lock lock(lifecycleMutex_);
  return configuredBlockMs_;
}

// ---- Pass-throughs.

void HALAudioEngine::configure(int64_t packetFrameCount, int64_t captureSampleRate, int64_t playbackSampleRate,
                               bool automaticLatency, double jitterBufferMs, double blockMs) {
  {
    Lock lock(lifecycleMutex_);
    configuredPacketFrameCount_ = std::max<int64_t>(1, packetFrameCount);
    // A block length of 0 or less means no change and keeps the earlier value, whereas a packet
    // frame count below 1 is stored as 1.
    if (blockMs > 0) configuredBlockMs_ = blockMs;
  }
  // The bridge clamps on its own: it gets the value as given.
  compatibility_->configure(packetFrameCount, captureSampleRate, playbackSampleRate, automaticLatency, jitterBufferMs);
}

void HALAudioEngine::setCaptureSampleRate(int64_t rate) {
  {
    Lock lock(lifecycleMutex_);
    currentInputSampleRate_ = static_cast<double>(std::max<int64_t>(1, rate));
  }
  compatibility_->setCaptureSampleRate(rate);
}

void HALAudioEngine::setPlaybackSampleRate(int64_t rate) {
  {
    Lock lock(lifecycleMutex_);
    // Forwards the clamped rate to the bridge if it changed, with the lock held. The call after
    // the block passes the rate as given, even when it is unchanged.
    assignOutputSampleRate(static_cast<double>(std::max<int64_t>(1, rate)));
  }
  compatibility_->setPlaybackSampleRate(rate);
}

// ---- Common steps.

void HALAudioEngine::assignOutputSampleRate(double rate) {
  // The caller holds lifecycleMutex_. The exchange stores the new rate and yields the old one, so
  // a repeated rate is not forwarded. A rate of 0 is stored but not forwarded, so 48000, 0, 48000
  // forwards 48000 again at the end. Fractions are rounded: 44099.6 goes out as 44100.
  const double previous = std::exchange(currentOutputSampleRate_, rate);
  if (rate > 0 && rate != previous) compatibility_->setPlaybackSampleRate(std::llround(rate));
}

void HALAudioEngine::status(const std::string& text) const {
  if (compatibility_->onStatus) compatibility_->onStatus(text);
}

void HALAudioEngine::log(const std::string& line) const { options_.logger->log(line, "PCM"); }

void HALAudioEngine::beginAudioActivity() {
  // The token doubles as the "active" flag: a second begin takes no second inhibition, and an end
  // without a begin does nothing.
  if (audioActivityToken_) return;
  audioActivityToken_ = options_.beginActivity();
  log("event=audio-activity-begin");
}

void HALAudioEngine::endAudioActivity() {
  if (!audioActivityToken_) return;
  // The token must be handed back before the reset destroys it.
  options_.endActivity(*audioActivityToken_);
  audioActivityToken_.reset();
  log("event=audio-activity-end");
}

// The context only selects the first word: "Start INPUT unit" gives "Input", and a text without
// "input", even an empty one, gives "Output".
std::string HALAudioEngine::describeStatus(audio::AudioStatus status, const std::string& context) {
  std::string lower = context;
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // of non-ASCII text can have as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string word = lower.find("input") != std::string::npos ? "Input" : "Output";
  switch (status) {
    case audio::kAudioUnitErr_CannotDoInCurrentContext:
      return word + " device has no channels for the requested configuration";
    case audio::kAudioUnitErr_InvalidPropertyValue:
      return word + " device couldn't start — another app may have exclusive access, or the device disconnected";
    // This text names the input device whatever the context says.
    case 268435460:
      return "Input device: Microphone access required — open System Settings → Privacy & Security → Microphone "
             "and enable Ardvex";
    default:
      // Other codes are shown as their decimal number, so -50 becomes "-50" with no device word.
      return std::to_string(status);
  }
}

}  // namespace ardvex::devices

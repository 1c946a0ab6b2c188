// The engine-fed path: a side whose device is the virtual device is served
// by the driver pump over the shared ring instead of a device unit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ArdvexCore/devices/ArdvexDriverPumpCycle.h"
#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "platform/audio/AudioHardware.h"

namespace ardvex::devices {

using engine::PCMBridgeError;

namespace {

constexpr int64_t kMaxRenderFrames = ArdvexDriverPumpCycle::kMaxFramesPerRender;

const char* flag(bool value) { return value ? "1" : "0"; }
const char* word(bool value) { return value ? "true" : "false"; }

// One interleaved pump buffer seen as a buffer list of one buffer.
struct PumpBufferList {
  audio::AudioBuffer buffer;
  audio::AudioBufferList list;
  explicit PumpBufferList(const InterleavedAudioBuffer& pump)
      : buffer{pump.channels, pump.byteSize, pump.data}, list{1, &buffer} {}
  PumpBufferList(const PumpBufferList&) = delete;  // the list points into itself
  PumpBufferList& operator=(const PumpBufferList&) = delete;
};

}  // namespace

// ---- Recognising the virtual device.

std::optional<std::string> HALAudioEngine::deviceUID(uint32_t deviceID) {
  std::optional<std::string> uid =
      audio::getStringProperty(deviceID, audio::globalProperty(audio::AudioDeviceProperty::kDeviceUID));
  if (uid && uid->empty()) return std::nullopt;
  return uid;
}

ArdvexEngineFedActivation HALAudioEngine::engineFedActivation(uint32_t in, uint32_t out) {
  // Exact and case-sensitive: a device that merely looks like ours is not it.
  const auto isVirtual = [](uint32_t device) { return device != 0 && deviceUID(device) == ArdvexDriver::deviceUID; };
  return {.transmit = isVirtual(in), .receive = isVirtual(out)};
}

// ---- Public operations: each runs whole under the lifecycle mutex.

void HALAudioEngine::startEngineFedDriver(ArdvexEngineFedActivation activation, uint32_t in, uint32_t out,
                                          uint32_t channels, uint32_t rate) {
  Lock lock(lifecycleMutex_);
  startEngineFedDriverLocked(activation, in, out, channels, rate);
}

void HALAudioEngine::engageEngineFedSide(ArdvexEngineFedActivation activation, uint32_t channels, uint32_t rate) {
  Lock lock(lifecycleMutex_);
  engageEngineFedSideLocked(activation, channels, rate);
}

void HALAudioEngine::releaseEngineFedDriver() {
  Lock lock(lifecycleMutex_);
  releaseEngineFedDriverLocked();
}

// ---- The full engine-fed start.

void HALAudioEngine::startEngineFedDriverLocked(ArdvexEngineFedActivation activation, uint32_t in, uint32_t out,
                                                uint32_t channels, uint32_t rate) {
  options_.systemLog(platform::SystemLog::Level::debug,
                     std::string("ARDVEX_DRIVER: startEngineFedDriver entered (transmit=") + flag(activation.transmit) +
                         " receive=" + flag(activation.receive) + ")");
  const uint32_t halIn = activation.transmit ? 0 : in;
  const uint32_t halOut = activation.receive ? 0 : out;
  stopLocked();
  beginAudioActivity();
  attachRuntime(halIn, halOut);
  markRunning();
  if (!holdDriverTransport()) {
    stopLocked();
    throw PCMBridgeError::coreAudio("Ardvex driver transport failed to start (is the broker installed?)");
  }
  startDriverPump(activation, channels, rate, true);
  currentInputDeviceID_.reset();
  currentOutputDeviceID_.reset();
  currentInputSampleRate_ = rate;
  if (rate != 0) assignOutputSampleRate(rate);
  inputChannelCount_ = activation.transmit ? channels : 0;
  outputChannelCount_ = activation.receive ? channels : 0;

  // A real side that fails throws from here with the virtual side, the pump
  // and the runtime left running; its unit is already gone.
  if (halIn != 0 && deviceChannelCount(halIn, true) >= 1) startEngineFedInputUnit(halIn, rate);
  if (halOut != 0 && deviceChannelCount(halOut, false) >= 1) startEngineFedOutputUnit(halOut, rate);

  // Played only where something plays: without the virtual side or a real
  // output, arriving audio would pile up for no one (and be dropped packet
  // by packet).
  compatibility_->setPlaybackOutputActive(activation.receive || currentOutputDeviceID_.has_value(),
                                          "driver-engine-fed-start", false);
  const uint32_t i = currentInputDeviceID_.value_or(0);
  const uint32_t o = currentOutputDeviceID_.value_or(0);
  installDeviceListeners(i, o);
  setBridgeDeviceIDs(i, o);
  announce();
  status("Ardvex driver engine-fed started: " + std::to_string(channels) + " ch @ " + std::to_string(rate) +
         " (transmit=" + word(activation.transmit) + " receive=" + word(activation.receive) +
         "); halIn=" + std::to_string(halIn) + " halOut=" + std::to_string(halOut));
}

void HALAudioEngine::startEngineFedInputUnit(uint32_t device, uint32_t rate) {
  const auto [ch, deviceRate, maxFrames] = planSide(device, true, rate);
  allocateInputBufferList(ch, maxFrames);
  try {
    inputUnit_ = makeConfiguredUnit(true, device, ch, deviceRate, maxFrames);
    initializeAndStartUnit(inputUnit_, "input");
  } catch (...) {
    // No unit reads the list any more; the virtual side's count stands.
    freeInputBufferList();
    throw;
  }
  fetchDeviceWorkgroup(device, inputIOWorkgroup, "input");
  currentInputDeviceID_ = device;
  currentInputSampleRate_ = deviceRate;
  inputChannelCount_ = ch;
  compatibility_->setCaptureSampleRate(std::llround(deviceRate));
}

void HALAudioEngine::startEngineFedOutputUnit(uint32_t device, uint32_t rate) {
  const auto [ch, deviceRate, maxFrames] = planSide(device, false, rate);
  outputUnit_ = makeConfiguredUnit(false, device, ch, deviceRate, maxFrames);
  initializeAndStartUnit(outputUnit_, "output");
  fetchDeviceWorkgroup(device, outputIOWorkgroup, "output");
  currentOutputDeviceID_ = device;
  assignOutputSampleRate(deviceRate);
  outputChannelCount_ = ch;
  compatibility_->setPlaybackSampleRate(std::llround(deviceRate));
}

void HALAudioEngine::startDriverPump(ArdvexEngineFedActivation activation, uint32_t channels, uint32_t rate,
                                     bool logged) {
  if (activation.transmit) compatibility_->setCaptureSampleRate(rate);
  if (activation.receive) compatibility_->setPlaybackSampleRate(rate);
  // The callbacks hold the engine by plain pointer, not weakly: the engine
  // joins the pump before it lets go of anything they touch (every path
  // that drops the pump stops it first, the destructor included). A weak
  // reference would let the owner's last release run the destructor on the
  // pump thread, which would then join itself.
  driverReceivePump_ = std::make_unique<ArdvexDriverReceivePump>(
      [this](const InterleavedAudioBuffer* input, InterleavedAudioBuffer* output, int64_t frames) {
        std::optional<PumpBufferList> capture, playback;
        if (input != nullptr) capture.emplace(*input);
        if (output != nullptr) playback.emplace(*output);
        renderEngineFed(capture ? &capture->list : nullptr, playback ? &playback->list : nullptr, frames);
      },
      channels, rate, activation.transmit, activation.receive,
      [this, activation, logged](uint32_t newRate) { resyncDriverRate(newRate, activation, logged); },
      options_.driverPump);
  driverReceivePump_->start();
  runningEngineFedActivation_ = activation;
}

// ---- One-sided transitions.

bool HALAudioEngine::transitionEngineFedSide(uint32_t in, uint32_t out, uint32_t channels, uint32_t rate) {
  Lock lock(lifecycleMutex_);
  const ArdvexEngineFedActivation requested = engineFedActivation(in, out);
  const bool inV = requested.transmit, outV = requested.receive;
  const bool T = runningEngineFedActivation_ && runningEngineFedActivation_->transmit;
  const bool R = runningEngineFedActivation_ && runningEngineFedActivation_->receive;
  const bool sameInput = inputUnit_ && in != 0 && currentInputDeviceID_ == in;
  const bool sameOutput = outputUnit_ && out != 0 && currentOutputDeviceID_ == out;

  enum class Action { none, engageReceive, releaseReceive, engageTransmit, releaseTransmit };
  Action action = Action::none;
  if (outV) {
    // Both sides virtual, or the virtual side moving across: a full start.
    if (!(inV || T) && !R && sameInput) action = Action::engageReceive;
  } else if (R) {
    if (!(inV || T) && sameInput) action = Action::releaseReceive;
  } else if (sameOutput && inV && !T) {
    action = Action::engageTransmit;
  } else if (sameOutput && T && !inV) {
    action = Action::releaseTransmit;
  }
  if (action == Action::none) return false;

  try {
    switch (action) {
      case Action::engageReceive:
        stopOutputLocked();
        engageEngineFedSideLocked({.receive = true}, channels, rate);
        status("Ardvex driver engaged as Receive; transmit input preserved (no rebuild)");
        break;
      case Action::releaseReceive:
        releaseEngineFedDriverLocked();
        restartOutputLocked(out);
        status("Ardvex driver released from Receive; transmit input preserved (no rebuild)");
        break;
      case Action::engageTransmit:
        stopInputLocked();
        engageEngineFedSideLocked({.transmit = true}, channels, rate);
        status("Ardvex driver engaged as Transmit; receive output preserved (no rebuild)");
        break;
      case Action::releaseTransmit:
        releaseEngineFedDriverLocked();
        restartInputLocked(in);
        status("Ardvex driver released from Transmit; receive output preserved (no rebuild)");
        break;
      case Action::none:
        break;
    }
  } catch (const std::exception& error) {
    status(std::string("One-sided engine-fed transition failed (") + error.what() +
           "); falling back to full rebuild");
    return false;
  }
  return true;
}

void HALAudioEngine::engageEngineFedSideLocked(ArdvexEngineFedActivation activation, uint32_t channels,
                                               uint32_t rate) {
  beginAudioActivity();
  if (!holdDriverTransport()) {
    throw PCMBridgeError::coreAudio("Ardvex driver transport failed to start (is the broker installed?)");
  }
  startDriverPump(activation, channels, rate, false);
  ioRunning_.store(1, std::memory_order_release);
  if (activation.transmit) {
    currentInputDeviceID_.reset();
    currentInputSampleRate_ = rate;
    inputChannelCount_ = channels;
  }
  if (activation.receive) {
    currentOutputDeviceID_.reset();
    if (rate != 0) assignOutputSampleRate(rate);
    outputChannelCount_ = channels;
    compatibility_->setPlaybackOutputActive(true, "driver-engine-fed-engage", false);
  }
  const uint32_t i = currentInputDeviceID_.value_or(0);
  const uint32_t o = currentOutputDeviceID_.value_or(0);
  setBridgeDeviceIDs(i, o);
  installDeviceListeners(i, o);
}

void HALAudioEngine::releaseEngineFedDriverLocked() {
  if (driverReceivePump_) {
    // The waiting stop: once it returns no pass runs, so the ring can be
    // unmapped right after.
    driverReceivePump_->stop();
    driverReceivePump_.reset();
  }
  if (holdsDriverTransport_) {
    holdsDriverTransport_ = false;
    driverTransport().stop();
  }
  runningEngineFedActivation_.reset();
}

bool HALAudioEngine::holdDriverTransport() {
  if (holdsDriverTransport_) return true;
  holdsDriverTransport_ = driverTransport().start();
  return holdsDriverTransport_;
}

// ---- The pump's callbacks (pump thread).

int64_t HALAudioEngine::engineFedFrameCount(const audio::AudioBufferList* capture,
                                            const audio::AudioBufferList* playback) {
  // The pump's own count is not used: the buffers say what they hold.
  int64_t frames = 128;
  std::optional<int64_t> captured;
  if (capture != nullptr) captured = engine::CoreAudioPCMBridge::bufferListFrameCount(capture);
  if (captured) {
    frames = *captured;
  } else if (playback != nullptr && playback->bufferCount > 0) {
    frames = std::numeric_limits<int64_t>::max();
    for (const audio::AudioBuffer& buffer : playback->span()) {
      const int64_t bufferChannels = std::max<uint32_t>(buffer.channelCount, 1);
      frames = std::min<int64_t>(frames, (buffer.byteSize / 4) / bufferChannels);
    }
  }
  return std::clamp<int64_t>(frames, 1, kMaxRenderFrames);
}

void HALAudioEngine::renderEngineFed(const audio::AudioBufferList* capture, audio::AudioBufferList* playback,
                                     int64_t) {
  const int64_t frames = engineFedFrameCount(capture, playback);
  if (capture != nullptr) compatibility_->handleCaptureInput(capture, frames);
  if (playback != nullptr) compatibility_->renderPlaybackOutput(playback, frames);
}

void HALAudioEngine::resyncDriverRate(uint32_t rate, ArdvexEngineFedActivation sides, bool logged) {
  // The bridge follows the driver; the engine's own rate fields describe
  // the real sides and stay as they are.
  if (sides.transmit) compatibility_->setCaptureSampleRate(rate);
  if (sides.receive) compatibility_->setPlaybackSampleRate(rate);
  if (logged) {
    options_.systemLog(platform::SystemLog::Level::debug,
                       "ARDVEX_DRIVER: live device rate -> " + std::to_string(rate) + " Hz, engine re-synced");
  }
}

}  // namespace ardvex::devices

// Starting, stopping and restarting the device units around the bridge.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioHardware.h"

namespace ardvex::devices {

using audio::AudioStatus;
using audio::AudioUnitScope;
using engine::PCMBridgeError;
namespace UnitProperty = audio::AudioUnitProperty;

namespace {

constexpr uint32_t kMaxChannels = 128;
// Stands in when a device reports no nominal rate at a start, and when fallbackFrames is given a
// rate of zero or less.
constexpr double kDefaultRate = 48000;

[[noreturn]] void fail(std::string text) { throw PCMBridgeError::coreAudio(std::move(text)); }

// Packed, interleaved 32-bit float with one frame per packet: 2 channels give 8 bytes per frame
// and per packet. Being interleaved, a cycle fits in one buffer, which is why
// allocateInputBufferList builds a list of one.
audio::AudioStreamBasicDescription streamFormat(double rate, uint32_t channels) {
  return {rate,         audio::kAudioFormatLinearPCM,
          audio::kAudioFormatFlagIsFloat | audio::kAudioFormatFlagIsPacked,
          4 * channels, 1,
          4 * channels, channels,
          32,           0};
}

// An output restart, done or failed, leaves the output rising from the
// silence its fall left: a muted output after a failed move would be
// silent for good on the next start.
struct RiseFromSilenceOnExit {
  OutputFade& fade;
  ~RiseFromSilenceOnExit() { fade.fadeIn(); }
};

}  // namespace

// ---- Public operations: each runs whole under the lifecycle mutex.

void HALAudioEngine::start(uint32_t in, uint32_t out) {
  // The public calls take the mutex and the Locked methods expect it to be held. That lets a
  // Locked method call another, as a restart does when it falls back to a start, without locking
  // again.
  Lock lock(lifecycleMutex_);
  startLocked(in, out);
}
void HALAudioEngine::startInputOnly(uint32_t d) {
  Lock lock(lifecycleMutex_);
  startInputOnlyLocked(d);
}
void HALAudioEngine::startOutputOnly(uint32_t d) {
  Lock lock(lifecycleMutex_);
  startOutputOnlyLocked(d);
}
void HALAudioEngine::stop() {
  Lock lock(lifecycleMutex_);
  stopLocked();
}
void HALAudioEngine::stopInput() {
  Lock lock(lifecycleMutex_);
  stopInputLocked();
}
void HALAudioEngine::stopOutput() {
  Lock lock(lifecycleMutex_);
  stopOutputLocked();
}
void HALAudioEngine::restartInput(uint32_t d) {
  Lock lock(lifecycleMutex_);
  restartInputLocked(d);
}
void HALAudioEngine::restartOutput(uint32_t d) {
  Lock lock(lifecycleMutex_);
  restartOutputLocked(d);
}

// ---- Common steps.

uint32_t HALAudioEngine::deviceChannelCount(uint32_t device, bool input) {
  const audio::AudioPropertyAddress address{audio::AudioDeviceProperty::kStreamConfiguration,
                                            input ? audio::AudioPropertyScope::input : audio::AudioPropertyScope::output,
                                            audio::kAudioPropertyElementMain};
  uint32_t size = 0;
  // A failed query and a device without streams both give 0, which planSide reports as having no
  // channels.
  if (audio::getPropertyDataSize(device, address, &size) != audio::kAudioOK || size == 0) return 0;
  // Rounded up to whole entries so the read can't overrun the vector: 10 bytes need 3 entries of 4
  // bytes.
  std::vector<uint32_t> counts((size + sizeof(uint32_t) - 1) / sizeof(uint32_t));
  if (audio::getPropertyData(device, address, &size, counts.data()) != audio::kAudioOK) return 0;
  // The read may return less than the size first announced, so the entries it did not fill are
  // dropped before the sum. Streams of 2 and 6 channels give 8.
  counts.resize(size / sizeof(uint32_t));
  return std::accumulate(counts.begin(), counts.end(), 0u);
}

std::optional<double> HALAudioEngine::nominalSampleRate(uint32_t device) {
  double rate = 0;
  uint32_t size = sizeof rate;
  if (audio::getPropertyData(device, audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate), &size,
                             &rate) != audio::kAudioOK ||
      size != sizeof rate) {
    return std::nullopt;
  }
  return rate;
}

uint32_t HALAudioEngine::fallbackFrames(double rate) const {
  const double r = rate > 0 ? rate : kDefaultRate;
  // With a block of 10 ms, 48000 Hz gives 480 frames. The floor of 1 keeps a very short block from
  // rounding to zero.
  return static_cast<uint32_t>(std::max<int64_t>(1, std::llround(r * configuredBlockMs_ / 1000.0)));
}

uint32_t HALAudioEngine::deviceFrames(uint32_t device, double rate) const {
  if (const auto frames = engine::CoreAudioPCMBridge::deviceBufferFrameSize(device)) {
    return static_cast<uint32_t>(*frames);
  }
  return fallbackFrames(rate);
}

// The frames argument matters only when the device's buffer size can't be read.
uint32_t HALAudioEngine::maximumFramesPerSlice(uint32_t device, uint32_t frames) {
  uint32_t bufferFrames = frames;
  uint32_t size = sizeof bufferFrames;
  uint32_t read = 0;
  if (audio::getPropertyData(device, audio::globalProperty(audio::AudioDeviceProperty::kBufferFrameSize), &size,
                             &read) == audio::kAudioOK &&
      size == sizeof read) {
    bufferFrames = read;
  }
  // Room for four device buffers, and at least 512 frames: 480 gives 1920, while 64 would give 256
  // and is raised to 512. For input this becomes maxInputFrames_, beyond which captureInput
  // refuses the cycle.
  return std::max<uint32_t>(4 * bufferFrames, 512);
}

HALAudioEngine::SidePlan HALAudioEngine::planSide(uint32_t device, bool input, double fallbackRate) const {
  // Checked on the full count: more than 128 channels are simply not used.
  const uint32_t counted = deviceChannelCount(device, input);
  if (counted < 1) {
    fail(input ? "Selected input device has no input channels" : "Selected output device has no output channels");
  }
  // The fallback differs by caller: starts pass the default or the input's rate, restarts pass the
  // rate last in use on that side.
  const double rate = nominalSampleRate(device).value_or(fallbackRate);
  return {std::min(counted, kMaxChannels), rate, maximumFramesPerSlice(device, deviceFrames(device, rate))};
}

// For starts only, which have already called beginAudioActivity. Restarts call planSide directly,
// as they have begun no activity of their own to undo.
HALAudioEngine::SidePlan HALAudioEngine::planStartSide(uint32_t device, bool input, double fallbackRate) {
  try {
    return planSide(device, input, fallbackRate);
  } catch (...) {
    // A start that fails here holds nothing: not even the activity it began.
    endAudioActivity();
    throw;
  }
}

void HALAudioEngine::allocateInputBufferList(uint32_t channels, uint32_t maxFrames) {
  // Multiplied as size_t so a large product does not wrap at 32 bits, and never zero, so the data
  // pointer is usable.
  const size_t samples = std::max<size_t>(size_t{channels} * maxFrames, 1);
  auto storage = std::make_unique<float[]>(samples);  // zeroed
  // The list points at inputBuffer_, which points at the samples, so all three must stay in place
  // while an input unit runs. Moving the unique_ptr below keeps the samples' address. Call this
  // only with no input unit running, as the callback reads these fields without a lock.
  inputBuffer_ = {channels, static_cast<uint32_t>(samples * sizeof(float)), storage.get()};
  inputBufferListStorage_ = {1, &inputBuffer_};
  inputBufferList_ = &inputBufferListStorage_;
  inputSampleStorage_ = std::move(storage);  // frees the previous samples
  inputChannelCount_ = channels;
  maxInputFrames_ = maxFrames;
}

// Call only after the input unit has been disposed of. The zeroed limits also make captureInput
// refuse a cycle if it were called without a list.
void HALAudioEngine::freeInputBufferList() {
  inputBufferList_ = nullptr;
  inputBuffer_ = {};
  inputSampleStorage_.reset();
  maxInputFrames_ = 0;
  inputChannelCount_ = 0;
}

void HALAudioEngine::setBridgeDeviceIDs(uint32_t in, uint32_t out) { compatibility_->setDeviceIDs(in, out); }

void HALAudioEngine::attachRuntime(uint32_t in, uint32_t out) {
  // Stops the bridge, sets its device IDs, then starts the diagnostics,
  // meters, drain, outbound and loss-report work in that order and says
  // "PCM runtime attached to HAL AudioUnit".
  compatibility_->attachToAudioUnit(in, out);
}

void HALAudioEngine::markRunning() {
  compatibilityRuntimePrepared_ = true;
  // Opens the gate that both callbacks test. The release store comes last so that what was
  // prepared before it is visible to the I/O threads.
  ioRunning_.store(1, std::memory_order_release);
}

void HALAudioEngine::announce() {
  // Logged once per engine; stopLocked leaves the flag set, so later starts stay quiet.
  if (announcedBackend_) return;
  announcedBackend_ = true;
  status("HAL AudioUnit engine selected");
}

std::unique_ptr<audio::AudioUnit> HALAudioEngine::createUnit() {
  const auto component = audio::audioComponentFindNext(nullptr, audio::kHALOutputComponentDescription);
  if (!component) fail("HAL Output AudioUnit component not found");
  std::unique_ptr<audio::AudioUnit> unit;
  if (const AudioStatus status = audio::audioComponentInstanceNew(*component, &unit); status != audio::kAudioOK) {
    fail(std::string("AudioComponentInstanceNew") + " failed: " + describeStatus(status, "AudioComponentInstanceNew"));
  }
  if (!unit) fail("HAL Output AudioUnit instance not created");
  return unit;
}

// Returns a unit that is set up but not yet initialized, or throws with nothing left behind. The
// caller stores it in its member and passes that to initializeAndStartUnit.
std::unique_ptr<audio::AudioUnit> HALAudioEngine::makeConfiguredUnit(bool capture, uint32_t device,
                                                                     uint32_t channels, double rate,
                                                                     uint32_t maxFrames) {
  std::unique_ptr<audio::AudioUnit> unit = createUnit();
  // Properties are passed by address, so the two switch values need variables.
  const uint32_t on = 1;
  const uint32_t off = 0;
  const audio::AudioStreamBasicDescription format = streamFormat(rate, channels);
  const audio::AURenderCallbackStruct callback{capture ? &inputRenderCallback : &outputRenderCallback, this};
  struct Step {
    uint32_t property;
    AudioUnitScope scope;
    uint32_t element;
    const void* data;
    uint32_t size;
  };
  // Element 1 is the device's input side and element 0 its output side. The I/O switches precede
  // the device choice because the unit must know its direction first. The format is set on the
  // side facing this engine: the output scope of element 1 for capture, the input scope of element
  // 0 for playback.
  const Step steps[] = {
      {UnitProperty::kEnableIO, AudioUnitScope::input, 1, capture ? &on : &off, 4},
      {UnitProperty::kEnableIO, AudioUnitScope::output, 0, capture ? &off : &on, 4},
      {UnitProperty::kCurrentDevice, AudioUnitScope::global, 0, &device, 4},
      {UnitProperty::kMaximumFramesPerSlice, AudioUnitScope::global, 0, &maxFrames, 4},
      {UnitProperty::kStreamFormat, capture ? AudioUnitScope::output : AudioUnitScope::input, capture ? 1u : 0u,
       &format, sizeof format},
      {capture ? UnitProperty::kSetInputCallback : UnitProperty::kSetRenderCallback,
       capture ? AudioUnitScope::global : AudioUnitScope::input, 0, &callback, sizeof callback},
  };
  for (const Step& step : steps) {
    if (const AudioStatus status = unit->setProperty(step.property, step.scope, step.element, step.data, step.size);
        status != audio::kAudioOK) {
      disposeUnit(unit);
      // The property number goes into the message, since the steps share this one failure path.
      const std::string context = "AudioUnitSetProperty " + std::to_string(step.property);
      fail(context + " failed: " + describeStatus(status, context));
    }
  }
  return unit;
}

// Works on the engine's own member, not on a loose unit: the first callback may come before
// start() returns, and captureInput needs inputUnit_ to be set by then. On failure the member is
// left empty and the error is thrown.
void HALAudioEngine::initializeAndStartUnit(std::unique_ptr<audio::AudioUnit>& slot, const std::string& label) {
  if (const AudioStatus status = slot->initialize(); status != audio::kAudioOK) {
    disposeUnit(slot);
    const std::string context = "AudioUnitInitialize " + label;
    fail(context + " failed: " + describeStatus(status, context));
  }
  if (const AudioStatus status = slot->start(); status != audio::kAudioOK) {
    disposeUnit(slot);
    const std::string context = "AudioOutputUnitStart " + label;
    fail(context + " failed: " + describeStatus(status, context));
  }
}

void HALAudioEngine::disposeUnit(std::unique_ptr<audio::AudioUnit>& unit) {
  // An empty slot is accepted, so callers can dispose of a side without checking whether it ran.
  if (!unit) return;
  // Stop first: once it returns no callback reads the engine's fields.
  unit->stop();
  unit->uninitialize();
  unit.reset();
}

void HALAudioEngine::disposeAllUnits() {
  disposeUnit(inputUnit_);
  disposeUnit(outputUnit_);
}

// ---- Starts.

void HALAudioEngine::startLocked(uint32_t in, uint32_t out) {
  // An active engine-fed activation takes over the whole start; none of the unit setup below runs.
  if (const ArdvexEngineFedActivation activation = engineFedActivation(in, out); activation.isActive()) {
    startEngineFedDriverLocked(activation, in, out, ArdvexDriver::channelCount, ArdvexDriver::sampleRate);
    return;
  }
  // The full stop must precede beginAudioActivity, because stopLocked ends the activity.
  stopLocked();
  beginAudioActivity();
  const SidePlan input = planStartSide(in, true, kDefaultRate);
  // An output without a readable rate takes the input's.
  const SidePlan output = planStartSide(out, false, input.rate);
  const uint32_t inCh = input.channels, outCh = output.channels;
  const double inRate = input.rate, outRate = output.rate;
  // One device: its frames were read once, so both sides agree.
  const uint32_t maxFrames = std::max(input.maxFrames, in == out ? input.maxFrames : output.maxFrames);
  // The buffer list, the bridge and the running flag must be ready before a unit starts, since its
  // callback can arrive at once on another thread.
  allocateInputBufferList(inCh, maxFrames);
  attachRuntime(in, out);
  markRunning();
  try {
    inputUnit_ = makeConfiguredUnit(true, in, inCh, inRate, maxFrames);
    initializeAndStartUnit(inputUnit_, "input");
    outputUnit_ = makeConfiguredUnit(false, out, outCh, outRate, maxFrames);
    initializeAndStartUnit(outputUnit_, "output");
  } catch (...) {
    // Undoes everything begun above, including an input unit that already runs when the output
    // side fails.
    stopLocked();
    throw;
  }
  fetchDeviceWorkgroup(in, inputIOWorkgroup, "input");
  fetchDeviceWorkgroup(out, outputIOWorkgroup, "output");
  announce();
  installDeviceListeners(in, out);
  currentInputDeviceID_ = in;
  currentOutputDeviceID_ = out;
  currentInputSampleRate_ = inRate;
  assignOutputSampleRate(outRate);
  outputChannelCount_ = outCh;
  compatibility_->setPlaybackOutputActive(true, "hal-start", false);
  setBridgeDeviceIDs(in, out);
  status("HAL AudioUnit started: " + std::to_string(inCh) + " in / " + std::to_string(outCh) + " out");
}

void HALAudioEngine::startInputOnlyLocked(uint32_t d) {
  if (engineFedActivation(d, 0).transmit) {
    startEngineFedDriverLocked({.transmit = true}, d, 0, ArdvexDriver::channelCount, ArdvexDriver::sampleRate);
    return;
  }
  stopLocked();
  beginAudioActivity();
  const auto [ch, rate, maxFrames] = planStartSide(d, true, kDefaultRate);
  allocateInputBufferList(ch, maxFrames);
  attachRuntime(d, 0);
  // There is no output here, so the bridge is told before capture begins that playback is
  // inactive.
  compatibility_->setPlaybackOutputActive(false, "hal-input-start", false);
  markRunning();
  try {
    inputUnit_ = makeConfiguredUnit(true, d, ch, rate, maxFrames);
    initializeAndStartUnit(inputUnit_, "input");
  } catch (...) {
    stopLocked();
    throw;
  }
  fetchDeviceWorkgroup(d, inputIOWorkgroup, "input");
  announce();
  installDeviceListeners(d, 0);
  currentInputDeviceID_ = d;
  currentOutputDeviceID_.reset();
  currentInputSampleRate_ = rate;
  // With no output device, the input's rate is kept as the fallback for a later output restart.
  assignOutputSampleRate(rate);
  outputChannelCount_ = 0;
  status("HAL AudioUnit started: " + std::to_string(ch) + " in / 0 out");
}

void HALAudioEngine::startOutputOnlyLocked(uint32_t d) {
  if (engineFedActivation(0, d).receive) {
    startEngineFedDriverLocked({.receive = true}, 0, d, ArdvexDriver::channelCount, ArdvexDriver::sampleRate);
    return;
  }
  stopLocked();
  beginAudioActivity();
  const auto [ch, rate, maxFrames] = planStartSide(d, false, kDefaultRate);
  // No buffer list is made: stopLocked has freed the old one and only capture uses it.
  attachRuntime(0, d);
  markRunning();
  try {
    outputUnit_ = makeConfiguredUnit(false, d, ch, rate, maxFrames);
    initializeAndStartUnit(outputUnit_, "output");
  } catch (...) {
    stopLocked();
    throw;
  }
  fetchDeviceWorkgroup(d, outputIOWorkgroup, "output");
  announce();
  installDeviceListeners(0, d);
  currentInputDeviceID_.reset();
  currentOutputDeviceID_ = d;
  currentInputSampleRate_ = rate;
  assignOutputSampleRate(rate);
  inputChannelCount_ = 0;
  outputChannelCount_ = ch;
  compatibility_->setPlaybackOutputActive(true, "hal-output-start", false);
  setBridgeDeviceIDs(0, d);
  status("HAL AudioUnit started: 0 in / " + std::to_string(ch) + " out");
}

void HALAudioEngine::startTransportOnly() {
  Lock lock(lifecycleMutex_);
  stopLocked();
  attachRuntime(0, 0);
  compatibility_->setPlaybackOutputActive(false, "hal-transport-only", false);
  // Set without markRunning: the gate stays closed as stopLocked left it, but the runtime counts
  // as prepared. A later restartInput or restartOutput then adds a device to the live bridge and
  // does not go through a full start.
  compatibilityRuntimePrepared_ = true;
  currentInputDeviceID_.reset();
  currentOutputDeviceID_.reset();
  inputChannelCount_ = 0;
  outputChannelCount_ = 0;
  announce();
  status("HAL AudioUnit started: 0 in / 0 out (transport only)");
}

// ---- Stops.

void HALAudioEngine::stopLocked() {
  // Closed first, so callbacks still arriving during the teardown do no bridge work: input returns
  // at once and output writes silence.
  ioRunning_.store(0, std::memory_order_release);
  // Also when no engine-fed path ran: the transport's stop does nothing then.
  releaseEngineFedDriverLocked();
  endAudioActivity();
  releaseWorkgroupSlot(inputIOWorkgroup);
  releaseWorkgroupSlot(outputIOWorkgroup);
  removeDeviceListeners();
  // Must come before the buffer list is freed, because a running input callback renders into it.
  disposeAllUnits();
  freeInputBufferList();
  outputChannelCount_ = 0;
  currentInputDeviceID_.reset();
  currentOutputDeviceID_.reset();
  // Cleared so that the next restart takes the full start path.
  compatibilityRuntimePrepared_ = false;
  compatibility_->stop();
  stoppingForDeviceChange_ = false;
  lastObservedSampleRateByDevice_.clear();
  lastSampleRateRestartAtByDevice_.clear();
}

void HALAudioEngine::stopInputLocked() {
  // The output still runs on the same ioRunning_ flag, so this branch leaves it at 1; closing it
  // would silence the output.
  if (currentOutputDeviceID_ && outputUnit_) {
    const uint32_t out = *currentOutputDeviceID_;
    disposeUnit(inputUnit_);
    currentInputDeviceID_.reset();
    freeInputBufferList();
    setBridgeDeviceIDs(0, out);
    installDeviceListeners(0, out);
    status("HAL AudioUnit input stopped; output preserved");
    return;
  }
  // A prepared runtime without an input unit, as after startTransportOnly, is accepted; the error
  // is for an engine where nothing runs.
  if (!inputUnit_ && !compatibilityRuntimePrepared_) fail("HAL audio runtime is not running");
  disposeUnit(inputUnit_);
  currentInputDeviceID_.reset();
  freeInputBufferList();
  ioRunning_.store(0, std::memory_order_release);
  setBridgeDeviceIDs(0, 0);
  installDeviceListeners(0, 0);
  status("HAL AudioUnit input stopped; PCM runtime preserved");
}

void HALAudioEngine::stopOutputLocked() {
  if (!outputUnit_ && !inputUnit_ && !compatibilityRuntimePrepared_) fail("HAL audio runtime is not running");
  // Both the ID and the unit are needed, as the ID is dereferenced further down.
  const bool inputRuns = currentInputDeviceID_ && inputUnit_;
  disposeUnit(outputUnit_);
  currentOutputDeviceID_.reset();
  outputChannelCount_ = 0;
  if (!inputRuns) {
    // No side is left to serve, so the shared gate closes. With the input running, the path below
    // keeps it open.
    ioRunning_.store(0, std::memory_order_release);
    compatibility_->setPlaybackOutputActive(false, "hal-output-cleared", true);
    setBridgeDeviceIDs(0, 0);
    installDeviceListeners(0, 0);
    status("HAL AudioUnit output stopped; PCM runtime preserved");
    return;
  }
  const uint32_t in = *currentInputDeviceID_;
  compatibility_->setPlaybackOutputActive(false, "hal-output-cleared", true);
  setBridgeDeviceIDs(in, 0);
  installDeviceListeners(in, 0);
  status("HAL AudioUnit output stopped; input preserved");
}

// ---- Restarts.

void HALAudioEngine::fadeOutRunningOutput() {
  // With the gate closed renderOutput writes zeros and returns before the fade, so waiting would
  // use up the whole bound for nothing.
  if (!outputUnit_ || ioRunning_.load(std::memory_order_acquire) == 0) return;
  outputFade_.fadeOut();
  // The fall's cycle and one of silence, with room for one late cycle; a
  // device that has stopped calling (gone, or a graph that stalled) costs
  // at most that and never more than 100 ms of the caller's thread.
  const double rate = currentOutputSampleRate_ > 0 ? currentOutputSampleRate_ : 48000.0;
  const int64_t period = std::max<int64_t>(outputCallbackFrames_.load(std::memory_order_relaxed), OutputFade::kFrames);
  // Three cycles, held between 20 and 100 ms. A period of 480 frames at 48000 Hz gives 30 ms, 128
  // frames would give 8 ms and are raised to 20, and 4096 would give 256 ms and are cut to 100.
  const auto bound = std::clamp(std::chrono::duration<double>(3.0 * double(period) / rate),
                                std::chrono::duration<double>(0.02), std::chrono::duration<double>(0.1));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!outputFade_.silenced() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HALAudioEngine::restartInputLocked(uint32_t d) {
  // Without a running output there is nothing to preserve but the bridge: if it is prepared the
  // runtime path keeps it, else this becomes a plain start.
  if (!currentOutputDeviceID_ || !outputUnit_) {
    if (compatibilityRuntimePrepared_) {
      restartInputPreservingRuntime(d);
    } else {
      startInputOnlyLocked(d);
    }
    return;
  }
  const uint32_t o = *currentOutputDeviceID_;
  // Planned before anything is taken down, so a device without input channels throws while the old
  // input still runs.
  const auto [ch, rate, maxFrames] = planSide(d, true, currentInputSampleRate_);
  disposeUnit(inputUnit_);
  // The old unit is stopped: no callback still uses the old list.
  allocateInputBufferList(ch, maxFrames);
  try {
    inputUnit_ = makeConfiguredUnit(true, d, ch, rate, maxFrames);
    initializeAndStartUnit(inputUnit_, "input");
  } catch (...) {
    // The old device went with its unit: nothing may still name it (a
    // later output restart must take the branch without an input).
    currentInputDeviceID_.reset();
    freeInputBufferList();
    setBridgeDeviceIDs(0, o);
    installDeviceListeners(0, o);
    throw;
  }
  fetchDeviceWorkgroup(d, inputIOWorkgroup, "input");
  currentInputDeviceID_ = d;
  currentInputSampleRate_ = rate;
  // This path skips attachRuntime and the bridge keeps running, so it has to be told the new rate.
  compatibility_->setCaptureSampleRate(std::llround(rate));
  setBridgeDeviceIDs(d, o);
  installDeviceListeners(d, o);
  status("HAL AudioUnit input restarted: " + std::to_string(ch) + " in; output preserved");
}

void HALAudioEngine::restartInputPreservingRuntime(uint32_t d) {
  // Planning first means a bad device throws before the gate closes or a unit is disposed of.
  const auto [ch, rate, maxFrames] = planSide(d, true, currentInputSampleRate_);
  ioRunning_.store(0, std::memory_order_release);
  removeDeviceListeners();
  disposeAllUnits();
  allocateInputBufferList(ch, maxFrames);
  try {
    inputUnit_ = makeConfiguredUnit(true, d, ch, rate, maxFrames);
    // Opened after the unit exists and before it starts, so that its first cycles are not dropped.
    ioRunning_.store(1, std::memory_order_release);
    initializeAndStartUnit(inputUnit_, "input");
  } catch (...) {
    ioRunning_.store(0, std::memory_order_release);
    // Both calls above clean up their own unit when they fail, so this just makes sure the slot is
    // empty. The runtime stays marked as prepared, so a retry comes back through this path.
    inputUnit_.reset();
    throw;
  }
  fetchDeviceWorkgroup(d, inputIOWorkgroup, "input");
  currentInputDeviceID_ = d;
  currentOutputDeviceID_.reset();
  currentInputSampleRate_ = rate;
  outputChannelCount_ = 0;
  compatibilityRuntimePrepared_ = true;
  setBridgeDeviceIDs(d, 0);
  installDeviceListeners(d, 0);
  status("HAL AudioUnit input restarted: " + std::to_string(ch) + " in / 0 out; PCM runtime preserved");
}

void HALAudioEngine::restartOutputLocked(uint32_t d) {
  if (!currentInputDeviceID_ || !inputUnit_) {
    if (compatibilityRuntimePrepared_) {
      restartOutputPreservingRuntime(d);
    } else {
      startOutputOnlyLocked(d);
    }
    return;
  }
  const uint32_t i = *currentInputDeviceID_;
  const auto [ch, rate, maxFrames] = planSide(d, false, currentOutputSampleRate_);
  // Declared after the plan, so a refused device leaves the fade alone, and before the fall, so
  // its destructor raises the output again on a return or a throw.
  const RiseFromSilenceOnExit rise{outputFade_};
  // Needs the old unit still calling, as the fade advances in its callbacks; only then is playback
  // switched off and the unit disposed of.
  fadeOutRunningOutput();
  compatibility_->setPlaybackOutputActive(false, "hal-output-hot-swap", true);
  disposeUnit(outputUnit_);
  ioRunning_.store(1, std::memory_order_release);
  outputUnit_ = makeConfiguredUnit(false, d, ch, rate, maxFrames);
  initializeAndStartUnit(outputUnit_, "output");
  fetchDeviceWorkgroup(d, outputIOWorkgroup, "output");
  currentOutputDeviceID_ = d;
  assignOutputSampleRate(rate);
  outputChannelCount_ = ch;
  // The bridge was not attached anew, so the new playback rate is handed to it here.
  compatibility_->setPlaybackSampleRate(std::llround(rate));
  compatibility_->setPlaybackOutputActive(true, "hal-output-hot-swap", true);
  setBridgeDeviceIDs(i, d);
  installDeviceListeners(i, d);
  status("HAL AudioUnit output restarted: " + std::to_string(ch) + " out; input preserved");
}

void HALAudioEngine::restartOutputPreservingRuntime(uint32_t d) {
  // ID 0 stands for "no input device" in the activation query.
  const uint32_t i = currentInputDeviceID_.value_or(0);
  if (const ArdvexEngineFedActivation activation = engineFedActivation(i, d); activation.isActive()) {
    startEngineFedDriverLocked(activation, i, d, ArdvexDriver::channelCount, ArdvexDriver::sampleRate);
    return;
  }
  const auto [ch, rate, maxFrames] = planSide(d, false, currentOutputSampleRate_);
  const RiseFromSilenceOnExit rise{outputFade_};
  fadeOutRunningOutput();
  // Only after the fade: a closed gate would make renderOutput cut to silence at once and skip the
  // fall.
  ioRunning_.store(0, std::memory_order_release);
  compatibility_->setPlaybackOutputActive(false, "hal-output-restart", true);
  removeDeviceListeners();
  disposeAllUnits();
  // Safe to free once disposeAllUnits has stopped the input unit; this path ends with output
  // alone.
  freeInputBufferList();
  try {
    outputUnit_ = makeConfiguredUnit(false, d, ch, rate, maxFrames);
    // Opened before the start, so the first cycles carry playback and not the zeros of a closed
    // gate.
    ioRunning_.store(1, std::memory_order_release);
    initializeAndStartUnit(outputUnit_, "output");
  } catch (...) {
    ioRunning_.store(0, std::memory_order_release);
    outputUnit_.reset();
    throw;
  }
  fetchDeviceWorkgroup(d, outputIOWorkgroup, "output");
  currentInputDeviceID_.reset();
  currentOutputDeviceID_ = d;
  // With no input left, the output's rate becomes the fallback for a later input restart.
  currentInputSampleRate_ = rate;
  assignOutputSampleRate(rate);
  inputChannelCount_ = 0;
  outputChannelCount_ = ch;
  compatibilityRuntimePrepared_ = true;
  compatibility_->setPlaybackOutputActive(true, "hal-output-restarted", true);
  setBridgeDeviceIDs(0, d);
  installDeviceListeners(0, d);
  status("HAL AudioUnit output restarted: 0 in / " + std::to_string(ch) + " out; PCM runtime preserved");
}

}  // namespace ardvex::devices

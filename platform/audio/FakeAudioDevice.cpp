/*
 * Simulates an audio device in memory, with scripted input, injectable failures and a recording of
 * what the procs play. Control calls change the proc slots and properties under controlMutex_,
 * while cycles read the slots through atomics. Each cycle gets its stamps from nextCycleTiming and
 * is carried out by runCycle, which fills the input, silences the output, calls the running procs
 * and records the result. Cycles are driven either by the caller through runCycles and runCycleAt,
 * or by a paced thread that sleeps until each one is due. cycleState_ is odd while a cycle is
 * open, and stop and destroy wait on it so that no proc is still being called when they return.
 */
#include "platform/audio/FakeAudioDevice.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "platform/audio/AudioDeviceRegistry.h"

#include "platform/dispatch/RealtimeScheduling.h"
#include "platform/dispatch/ThreadName.h"

namespace ardvex::audio {
namespace {

// Handles are unique across every device of the process, so a handle used
// on the wrong device is refused rather than taken for another proc.
std::atomic<uint64_t> gNextIOProcID{1};
// "Say once": a test program makes many devices, and one line is enough to
// explain why their threads are not realtime.
std::atomic<bool> gFallbackReported{false};
// The device whose cycle runs on this thread, so that a proc stopping its
// own device is not made to wait for the cycle it is in.
thread_local const FakeAudioDevice* tCycleDevice = nullptr;

constexpr double kNanosPerSecond = 1e9;
// The host time flag is missing here because nextCycleTiming adds it for each stamp separately.
constexpr uint32_t kStampBaseFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampRateScalarValid;

size_t callIndex(FakeAudioCall call) { return static_cast<size_t>(call); }

// Counts only time this thread spent on a CPU, so sleeping and being preempted do not add to it.
// Two readings can be compared only when both come from the same thread.
uint64_t threadCPUNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

// With frame 0 anchored at 1,000,000,000 ns and a rate of 48000, frame 480 lies at 1,010,000,000
// ns. Frames before the anchor work too and give earlier times, which runCycleAt depends on.
double FakeAudioDevice::ClockLine::hostNanosAt(double sampleTime) const {
  const double offsetNanos = (sampleTime - anchorSampleTime) * kNanosPerSecond / actualRate;
  return static_cast<double>(anchorHostNanos) + offsetNanos;
}

// Buffers and scratch are sized for the largest period, with at least one frame, so a later change
// of buffer size fits the memory already there. The initializers read config_ because the
// parameter has been moved from.
FakeAudioDevice::FakeAudioDevice(FakeAudioDeviceConfig config)
    : config_(std::move(config)),
      periodFrames_(std::clamp<uint32_t>(config_.periodFrames, 1, std::max<uint32_t>(config_.maxPeriodFrames, 1))),
      nominalRate_(config_.sampleRate),
      steppedNowNanos_(config_.steppedStartHostTimeNanos),
      input_(config_.inputLayout, std::max<uint32_t>(config_.maxPeriodFrames, 1)),
      output_(config_.outputLayout, std::max<uint32_t>(config_.maxPeriodFrames, 1)),
      scratch_(static_cast<size_t>(std::max<uint32_t>(config_.maxPeriodFrames, 1)) * kInputGroup) {
  assert(config_.sampleRate > 0);
  // The views keep raw pointers into input_ and output_, so the sample memory has to stay where it
  // is for the life of the device.
  inputChannels_ = channelViews(input_);
  outputChannels_ = channelViews(output_);

  properties_.setValue(globalProperty(AudioDeviceProperty::kNominalSampleRate), config_.sampleRate);
  std::vector<AudioValueRange> rates = config_.availableSampleRates;
  // Without a configured list the device offers just its own rate, as a range whose two ends are
  // equal.
  if (rates.empty()) rates.push_back({config_.sampleRate, config_.sampleRate});
  properties_.setList<AudioValueRange>(globalProperty(AudioDeviceProperty::kAvailableNominalSampleRates), rates);
  properties_.setValue(globalProperty(AudioDeviceProperty::kBufferFrameSize), periodFrames_.load());
  const AudioValueRange sizes{static_cast<double>(std::max<uint32_t>(config_.minPeriodFrames, 1)),
                              static_cast<double>(std::max<uint32_t>(config_.maxPeriodFrames, 1))};
  properties_.setValue(globalProperty(AudioDeviceProperty::kBufferFrameSizeRange), sizes, false);
  const AudioPropertyAddress hog = globalProperty(AudioDeviceProperty::kHogMode);
  if (config_.hogMode != FakeHogMode::absent) properties_.setValue(hog, int32_t{-1});
  if (config_.hogMode == FakeHogMode::failing) properties_.fail(hog, config_.hogFailureStatus, kAudioPropertyWrite);
  if (config_.outputDataSource) {
    properties_.setValue(AudioPropertyAddress{AudioDeviceProperty::kDataSource, AudioPropertyScope::output,
                                              kAudioPropertyElementMain},
                         *config_.outputDataSource, false);
    properties_.set({AudioDeviceProperty::kDataSourceName, AudioPropertyScope::output, kAudioPropertyElementMain},
                    config_.outputDataSourceName.data(), static_cast<uint32_t>(config_.outputDataSourceName.size()), 1,
                    false);
  }
  properties_.setValue(globalProperty(AudioDeviceProperty::kDeviceIsAlive), uint32_t{1}, false);
  // A test says its capture starved through properties() and
  // notifyPropertyChanged, as the server's watch would.
  if (!config_.inputLayout.channelsPerBuffer.empty()) {
    properties_.setValue(globalProperty(AudioDeviceProperty::kInputStarved), uint32_t{0}, false);
  }
  const auto setText = [this](uint32_t selector, const std::string& text) {
    // An empty text leaves the property absent, which a reader can tell from one that is present.
    if (!text.empty()) properties_.set(globalProperty(selector), text.data(), static_cast<uint32_t>(text.size()), 1, false);
  };
  setText(AudioDeviceProperty::kDeviceUID, config_.uid);
  setText(AudioDeviceProperty::kObjectName, config_.name);
  // Both scopes are published even when a layout is empty, so a reader such as streamChannels can
  // add up a side without buffers to 0 channels.
  for (const auto& [scope, layout, latency] :
       {std::tuple{AudioPropertyScope::input, &config_.inputLayout, config_.inputLatencyFrames},
        std::tuple{AudioPropertyScope::output, &config_.outputLayout, config_.outputLatencyFrames}}) {
    properties_.setList<uint32_t>({AudioDeviceProperty::kStreamConfiguration, scope, kAudioPropertyElementMain},
                                  layout->channelsPerBuffer);
    properties_.setValue(AudioPropertyAddress{AudioDeviceProperty::kLatency, scope, kAudioPropertyElementMain}, latency,
                         false);
  }

  const size_t capacity = config_.outputRecordCapacityFrames;
  // One run of `capacity` frames per channel, so channel c starts at c * capacity. All of it is
  // allocated here so that recording within a cycle needs no allocation.
  recordedSamples_.assign(capacity * outputChannels_.size(), 0.0f);
  // Enough entries for the shortest regular period: 48000 frames of capacity and a minimum period
  // of 480 give 101. recordOutput also stops when the entries run out.
  recordedCycles_.resize(capacity == 0 ? 0 : capacity / std::max<uint32_t>(config_.minPeriodFrames, 1) + 1);
}

FakeAudioDevice::~FakeAudioDevice() {
  {
    // Setting quit_ under idleMutex_ closes the gap between the thread's check and its wait, in
    // which the notification would otherwise be lost.
    std::lock_guard lock(idleMutex_);
    quit_.store(true, std::memory_order_release);
  }
  idleWake_.notify_all();
  // A thread asleep in sleepUntil is not woken by the notification, so joining can take until its
  // current cycle is done.
  if (thread_.joinable()) thread_.join();
}

// Numbers the channels straight across the buffers. A layout of 2 and 1 gives three views:
// channels 0 and 1 share the first buffer with stride 2 and bases one sample apart, and channel 2
// has stride 1.
std::vector<FakeAudioDevice::ChannelView> FakeAudioDevice::channelViews(AudioBufferListStorage& storage) {
  std::vector<ChannelView> views;
  for (const AudioBuffer& buffer : storage.list()->span()) {
    const uint32_t channels = std::max<uint32_t>(buffer.channelCount, 1);
    for (uint32_t c = 0; c < channels; ++c) views.push_back({static_cast<float*>(buffer.data) + c, channels});
  }
  return views;
}

// --- Control calls ----------------------------------------------------------

AudioStatus FakeAudioDevice::injected(FakeAudioCall call) {
  // Counted before the status is looked at, so calls that are made to fail show up in callCount
  // too.
  callCounts_[callIndex(call)].fetch_add(1, std::memory_order_relaxed);
  return callStatus_[callIndex(call)].load(std::memory_order_acquire);
}

FakeAudioDevice::ProcSlot* FakeAudioDevice::findSlot(AudioDeviceIOProcID id) {
  // Free slots carry this same value, so without the check a search for it would return an unused
  // slot. Callers hold controlMutex_.
  if (id == AudioDeviceIOProcID::none) return nullptr;
  for (ProcSlot& slot : slots_) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

AudioStatus FakeAudioDevice::createIOProcID(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outID) {
  std::lock_guard lock(controlMutex_);
  // An injected failure comes before the argument checks and leaves `outID` as it was.
  if (const AudioStatus status = injected(FakeAudioCall::createIOProcID); status != kAudioOK) return status;
  if (outID == nullptr || proc == nullptr) return kAudioBadParameterError;
  *outID = AudioDeviceIOProcID::none;
  // Success without a handle, which is the case that DeviceIOProcAudioUnit::initialize checks for.
  // No slot is taken.
  if (createGivesNoHandle_.load(std::memory_order_acquire)) return kAudioOK;
  const auto free = std::find_if(slots_.begin(), slots_.end(),
                                 [](const ProcSlot& slot) { return slot.id == AudioDeviceIOProcID::none; });
  if (free == slots_.end()) return kAudioIllegalOperationError;
  // Written before the slot can run: the I/O side reads them only after
  // seeing `running` set by a later start.
  free->proc = proc;
  free->clientData = clientData;
  free->id = static_cast<AudioDeviceIOProcID>(gNextIOProcID.fetch_add(1, std::memory_order_relaxed));
  *outID = free->id;
  return kAudioOK;
}

// Only a start with nothing running begins a new clock; a proc started beside others joins the
// sample time they already have. Starting a proc that runs is a success and changes nothing, which
// keeps runningCount_ equal to the number of running slots.
AudioStatus FakeAudioDevice::startIOProc(AudioDeviceIOProcID id) {
  {
    std::lock_guard lock(controlMutex_);
    if (const AudioStatus status = injected(FakeAudioCall::startIOProc); status != kAudioOK) return status;
    ProcSlot* slot = findSlot(id);
    if (slot == nullptr) return kAudioIllegalOperationError;
    if (slot->running.load(std::memory_order_relaxed)) return kAudioOK;
    // A start from idle restarts the device's clock; the epoch is published
    // before the proc can be seen running, so the first cycle that calls it
    // is already on the new clock.
    if (runningCount_.load(std::memory_order_relaxed) == 0) startEpoch_.fetch_add(1, std::memory_order_release);
    slot->running.store(true, std::memory_order_seq_cst);
    runningCount_.fetch_add(1, std::memory_order_seq_cst);
    ensureThread();
  }
  { std::lock_guard idle(idleMutex_); }
  // Taking idleMutex_ just before means that a thread which found nothing running has by now
  // reached its wait, so this wakes it.
  idleWake_.notify_all();
  return kAudioOK;
}

// Needs controlMutex_. A slot that is already off is not counted down again, so stop followed by
// destroy lowers runningCount_ once.
void FakeAudioDevice::stopSlot(ProcSlot& slot) {
  if (!slot.running.load(std::memory_order_relaxed)) return;
  slot.running.store(false, std::memory_order_seq_cst);
  runningCount_.fetch_sub(1, std::memory_order_seq_cst);
}

void FakeAudioDevice::waitForCycleToEnd() {
  // From inside a proc of this device the cycle cannot end while we wait;
  // the slot is already off, so this is its last call.
  if (tCycleDevice == this) return;
  // Pairs with the cycle's seq_cst increment and `running` load: either the
  // cycle saw the proc stopped, or this load sees the cycle open and waits
  // until that cycle has closed (a later cycle sees the proc stopped).
  const uint32_t state = cycleState_.load(std::memory_order_seq_cst);
  // Even means that no cycle is open. If 7 was read, the wait ends as soon as the counter leaves
  // 7, so later cycles cannot prolong it.
  if ((state & 1u) == 0) return;
  while (cycleState_.load(std::memory_order_acquire) == state) cycleState_.wait(state, std::memory_order_acquire);
}

// An injected failure returns before the slot is touched, so the proc goes on running. Stopping a
// proc that is already off still waits for an open cycle, and so gives the same promise.
AudioStatus FakeAudioDevice::stopIOProc(AudioDeviceIOProcID id) {
  {
    std::lock_guard lock(controlMutex_);
    if (const AudioStatus status = injected(FakeAudioCall::stopIOProc); status != kAudioOK) return status;
    ProcSlot* slot = findSlot(id);
    if (slot == nullptr) return kAudioIllegalOperationError;
    stopSlot(*slot);
  }
  // Outside the control lock: the proc we wait for may itself call in.
  waitForCycleToEnd();
  return kAudioOK;
}

AudioStatus FakeAudioDevice::destroyIOProcID(AudioDeviceIOProcID id) {
  {
    std::lock_guard lock(controlMutex_);
    if (const AudioStatus status = injected(FakeAudioCall::destroyIOProcID); status != kAudioOK) return status;
    ProcSlot* slot = findSlot(id);
    if (slot == nullptr) return kAudioIllegalOperationError;
    stopSlot(*slot);
  }
  // controlMutex_ is free during the wait, so the slot is looked up again afterwards. If another
  // call has started or destroyed it in the meantime, it is left alone.
  waitForCycleToEnd();
  std::lock_guard lock(controlMutex_);
  // The slot keeps its handle until here so that no create takes it while
  // a cycle might still call it.
  if (ProcSlot* slot = findSlot(id); slot != nullptr && !slot->running.load(std::memory_order_relaxed)) {
    slot->proc = nullptr;
    slot->clientData = nullptr;
    slot->id = AudioDeviceIOProcID::none;
  }
  return kAudioOK;
}

// --- Properties --------------------------------------------------------------

bool FakeAudioDevice::hasProperty(const AudioPropertyAddress& address) const { return properties_.has(address); }

AudioStatus FakeAudioDevice::getPropertyDataSize(const AudioPropertyAddress& address, uint32_t* outSize) const {
  return properties_.dataSize(address, outSize);
}

AudioStatus FakeAudioDevice::getPropertyData(const AudioPropertyAddress& address, uint32_t* ioSize,
                                             void* outData) const {
  return properties_.read(address, ioSize, outData);
}

// A value passes the device's own limits first, then the write filter, then the property store,
// and only then reaches the clock. A refusal at any of these steps leaves the running clock as it
// was.
AudioStatus FakeAudioDevice::setPropertyData(const AudioPropertyAddress& address, uint32_t size, const void* data) {
  if (data == nullptr) return kAudioBadParameterError;
  std::lock_guard lock(controlMutex_);
  if (const AudioStatus status = properties_.checkWrite(address, size); status != kAudioOK) return status;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The filter works on this copy, so it can settle on another value without writing to the
  // caller's data.
  std::vector<unsigned char> value(bytes, bytes + size);
  // What a real device refuses outright, before it could settle on anything.
  if (address == globalProperty(AudioDeviceProperty::kBufferFrameSize) && size == sizeof(uint32_t)) {
    uint32_t frames = 0;
    std::memcpy(&frames, bytes, sizeof frames);
    if (frames < std::max<uint32_t>(config_.minPeriodFrames, 1) || frames > config_.maxPeriodFrames) {
      return kAudioIllegalOperationError;
    }
  }
  if (address == globalProperty(AudioDeviceProperty::kNominalSampleRate) && size == sizeof(double)) {
    double rate = 0;
    std::memcpy(&rate, bytes, sizeof rate);
    // Written as a negation so that NaN is refused as well.
    if (!(rate > 0) || !std::isfinite(rate)) return kAudioIllegalOperationError;
  }
  if (writeFilter_) {
    if (const AudioStatus status = writeFilter_(address, value); status != kAudioOK) return status;
  }
  if (const AudioStatus status = properties_.write(address, static_cast<uint32_t>(value.size()), value.data());
      status != kAudioOK) {
    return status;
  }
  const AudioStatus applied = applyClockProperty(address, value);
  // Sent after the value is stored and applied, so a listener that reads the property back finds
  // the new state.
  notifyPropertyChanged(address);
  return applied;
}

void FakeAudioDevice::setOutputDataSource(uint32_t source, const std::string& name) {
  const AudioPropertyAddress sourceAddress{AudioDeviceProperty::kDataSource, AudioPropertyScope::output,
                                           kAudioPropertyElementMain};
  const AudioPropertyAddress nameAddress{AudioDeviceProperty::kDataSourceName, AudioPropertyScope::output,
                                         kAudioPropertyElementMain};
  // Both values are stored before either notification goes out, so a listener told of one never
  // reads the other's old value.
  properties_.setValue(sourceAddress, source, false);
  properties_.set(nameAddress, name.data(), static_cast<uint32_t>(name.size()), 1, false);
  notifyPropertyChanged(nameAddress);
  notifyPropertyChanged(sourceAddress);
}

void FakeAudioDevice::notifyPropertyChanged(const AudioPropertyAddress& address) {
  // A device without an ID is not known to the registry, so there is nobody to tell.
  if (deviceID() != kAudioDeviceUnknown) AudioDeviceRegistry::shared().notifyPropertyChanged(deviceID(), address);
}

// Works on the bytes the filter left, not on those the caller sent. The new period or rate takes
// effect when nextCycleTiming next reads it, so a cycle under way keeps its length.
AudioStatus FakeAudioDevice::applyClockProperty(const AudioPropertyAddress& address,
                                                const std::vector<unsigned char>& bytes) {
  if (address == globalProperty(AudioDeviceProperty::kBufferFrameSize) && bytes.size() == sizeof(uint32_t)) {
    uint32_t frames = 0;
    std::memcpy(&frames, bytes.data(), sizeof frames);
    // A filter may settle anywhere; the buffers only hold maxPeriodFrames.
    periodFrames_.store(std::clamp<uint32_t>(frames, 1, std::max<uint32_t>(config_.maxPeriodFrames, 1)),
                        std::memory_order_release);
  }
  if (address == globalProperty(AudioDeviceProperty::kNominalSampleRate) && bytes.size() == sizeof(double)) {
    double rate = 0;
    std::memcpy(&rate, bytes.data(), sizeof rate);
    // A filter may leave a value that is no usable rate. The clock then keeps its last one,
    // because the rate is used as a divisor.
    if (rate > 0 && std::isfinite(rate)) nominalRate_.store(rate, std::memory_order_release);
  }
  return kAudioOK;
}

// --- Scripting ---------------------------------------------------------------

void FakeAudioDevice::setInputScript(InputScript script) {
  // The mutex keeps this out of runCycles and runCycleAt. The paced thread does not take it, so
  // with that clock the script has to be set while no proc is running; the same goes for the cycle
  // hook.
  std::lock_guard runner(runnerMutex_);
  inputScript_ = std::move(script);
}

// The script owns the samples. With `firstFrame` 100 and three samples in a channel, frames 100 to
// 102 play them, and other frames and channels without data are silent.
FakeAudioDevice::InputScript FakeAudioDevice::bufferScript(std::vector<std::vector<float>> channels,
                                                           uint64_t firstFrame) {
  return [channels = std::move(channels), firstFrame](uint64_t frame, uint32_t count, uint32_t channel,
                                                      float* samples) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = frame + i;
      const std::vector<float>* source = channel < channels.size() ? &channels[channel] : nullptr;
      // The order of the tests matters: the subtraction is unsigned and would wrap for frames
      // before `firstFrame`.
      samples[i] = source != nullptr && at >= firstFrame && at - firstFrame < source->size()
                       ? (*source)[at - firstFrame]
                       : 0.0f;
    }
  };
}

void FakeAudioDevice::setCycleHook(CycleHook hook) {
  std::lock_guard runner(runnerMutex_);
  cycleHook_ = std::move(hook);
}

void FakeAudioDevice::setPropertyWriteFilter(PropertyWriteFilter filter) {
  // Not runnerMutex_ as for the scripts, because setPropertyData calls the filter while holding
  // this one.
  std::lock_guard lock(controlMutex_);
  writeFilter_ = std::move(filter);
}

void FakeAudioDevice::setCallStatus(FakeAudioCall call, AudioStatus status) {
  // The status holds for every later call of that kind until it is set back to kAudioOK.
  callStatus_[callIndex(call)].store(status, std::memory_order_release);
}

void FakeAudioDevice::setCreateGivesNoHandle(bool enabled) {
  createGivesNoHandle_.store(enabled, std::memory_order_release);
}

void FakeAudioDevice::setInputHostTimeValid(bool valid) {
  // Clears only the flag. The stamp still carries a computed host time, so a consumer that ignores
  // the flag goes unnoticed unless its test checks for that.
  inputHostTimeValid_.store(valid, std::memory_order_release);
}

void FakeAudioDevice::setOutputHostTimeValid(bool valid) {
  outputHostTimeValid_.store(valid, std::memory_order_release);
}

// --- Observation -------------------------------------------------------------

uint64_t FakeAudioDevice::callCount(FakeAudioCall call) const {
  return callCounts_[callIndex(call)].load(std::memory_order_relaxed);
}

size_t FakeAudioDevice::ioProcCount() const {
  std::lock_guard lock(controlMutex_);
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const ProcSlot& slot) {
    return slot.id != AudioDeviceIOProcID::none;
  }));
}

size_t FakeAudioDevice::runningIOProcCount() const { return runningCount_.load(std::memory_order_acquire); }

double FakeAudioDevice::actualSampleRate() const {
  // At 48000 Hz an error of 100 ppm gives 48004.8 frames per second.
  return nominalSampleRate() * (1.0 + config_.rateErrorPpm / 1e6);
}

std::vector<FakeRecordedOutputCycle> FakeAudioDevice::recordedOutputCycles() const {
  // Pairs with the release store at the end of recordOutput: entries below this count are complete
  // and can be read while further cycles run.
  const size_t count = recordedCycleCount_.load(std::memory_order_acquire);
  return {recordedCycles_.begin(), recordedCycles_.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::vector<float> FakeAudioDevice::recordedOutputChannel(uint32_t channel) const {
  const size_t count = recordedCycleCount_.load(std::memory_order_acquire);
  if (count == 0 || channel >= outputChannels_.size()) return {};
  const FakeRecordedOutputCycle& last = recordedCycles_[count - 1];
  // The length comes from the last published entry, since recordedFrames_ is a plain member owned
  // by the recording side. An entry that starts at 960 with 480 frames gives 1440.
  const size_t frames = last.firstRecordedFrame + last.frames;
  const auto begin = recordedSamples_.begin() + static_cast<std::ptrdiff_t>(channel * config_.outputRecordCapacityFrames);
  return {begin, begin + static_cast<std::ptrdiff_t>(frames)};
}

void FakeAudioDevice::clearRecordedOutput() {
  std::lock_guard runner(runnerMutex_);
  // Only the counters go back to zero; the memory is kept and overwritten from its start.
  recordedCycleCount_.store(0, std::memory_order_release);
  recordedFrames_ = 0;
}

// --- The cycle -----------------------------------------------------------------

FakeAudioCycle FakeAudioDevice::nextCycleTiming() {
  // Plans the next cycle without moving sampleTime_, which runCycle does, so it can be called
  // again for the same cycle after the line has been re-anchored. The clock fields have no lock of
  // their own: they belong to the paced thread, or to a stepped call that holds runnerMutex_.
  const uint64_t epoch = startEpoch_.load(std::memory_order_acquire);
  const uint32_t period = periodFrames_.load(std::memory_order_acquire);
  const double nominal = nominalRate_.load(std::memory_order_acquire);
  const double actual = nominal * (1.0 + config_.rateErrorPpm / 1e6);
  if (epoch != seenEpoch_) {
    seenEpoch_ = epoch;
    sampleTime_ = 0;
    const uint64_t start =
        config_.clock == FakeAudioClock::paced ? hostTimeNowNanos() : steppedNowNanos_;
    clock_ = ClockLine{start, 0, actual};
  } else if (period != clockPeriod_ || nominal != clockNominalRate_) {
    // A new buffer size or rate takes over where the line stands now.
    clock_ = ClockLine{static_cast<uint64_t>(std::llround(clock_.hostNanosAt(sampleTime_))), sampleTime_, actual};
  }
  // Kept so that the line is re-anchored only on a change. A new rate then alters the slope and
  // not the present position: after going from 48000 to 24000, a period of 480 frames lasts 20 ms
  // where it lasted 10.
  clockPeriod_ = period;
  clockNominalRate_ = nominal;

  const auto stamp = [&](double sampleTime, bool hostValid) {
    AudioTimeStamp result;
    result.sampleTime = sampleTime;
    result.hostTime = static_cast<uint64_t>(std::llround(clock_.hostNanosAt(sampleTime)));
    result.rateScalar = actual / nominal;
    result.flags = kStampBaseFlags | (hostValid ? kAudioTimeStampHostTimeValid : 0u);
    return result;
  };
  FakeAudioCycle cycle;
  cycle.index = cycleCount_.load(std::memory_order_relaxed);
  cycle.frames = period;
  // With sampleTime_ 960 and a period of 480, the input starts at 960, now is 1440 and the output
  // starts at 1920. The captured frames have thus just been completed, and the output is due one
  // period later.
  cycle.inputTime = stamp(sampleTime_, inputHostTimeValid_.load(std::memory_order_acquire));
  cycle.now = stamp(sampleTime_ + period, true);
  cycle.outputTime = stamp(sampleTime_ + 2.0 * period, outputHostTimeValid_.load(std::memory_order_acquire));
  return cycle;
}

void FakeAudioDevice::fillInput(const FakeAudioCycle& cycle) {
  input_.setFrameCount(cycle.frames);
  const auto firstFrame = static_cast<uint64_t>(cycle.inputTime.sampleTime);
  const auto count = static_cast<uint32_t>(inputChannels_.size());
  // A group of channels at a time, written frame by frame: an interleaved
  // buffer's cache lines are then filled once rather than once per channel
  // (the benchmarks count this device's cost with the engine's).
  for (uint32_t g = 0; g < count; g += kInputGroup) {
    // The last group is narrower when the channel count is not a multiple of kInputGroup.
    const uint32_t width = std::min(kInputGroup, count - g);
    for (uint32_t k = 0; k < width; ++k) {
      // Scratch holds one channel after another, each `frames` samples long, so a script writes
      // plain consecutive samples whatever the buffer layout is.
      float* samples = scratch_.data() + static_cast<size_t>(k) * cycle.frames;
      if (inputScript_) {
        inputScript_(firstFrame, cycle.frames, g + k, samples);
      } else {
        std::fill_n(samples, cycle.frames, 0.0f);
      }
    }
    std::array<ChannelView, kInputGroup> views{};
    std::copy_n(inputChannels_.begin() + g, width, views.begin());
    for (uint32_t f = 0; f < cycle.frames; ++f) {
      for (uint32_t k = 0; k < width; ++k) {
        // In a stereo buffer, frame 3 of the second channel lands at base[6], which is sample 7 of
        // the buffer because that base already starts one sample in.
        views[k].base[static_cast<size_t>(f) * views[k].stride] = scratch_[static_cast<size_t>(k) * cycle.frames + f];
      }
    }
  }
}

void FakeAudioDevice::recordOutput(const FakeAudioCycle& cycle) {
  const size_t capacity = config_.outputRecordCapacityFrames;
  const size_t index = recordedCycleCount_.load(std::memory_order_relaxed);
  // A cycle that does not fit is left out whole, never cut: with room for 1000 frames and periods
  // of 480, two cycles are kept and the third is not.
  if (index >= recordedCycles_.size() || recordedFrames_ + cycle.frames > capacity) return;
  for (size_t c = 0; c < outputChannels_.size(); ++c) {
    const ChannelView view = outputChannels_[c];
    float* into = recordedSamples_.data() + c * capacity + recordedFrames_;
    for (uint32_t f = 0; f < cycle.frames; ++f) into[f] = view.base[static_cast<size_t>(f) * view.stride];
  }
  recordedCycles_[index] = FakeRecordedOutputCycle{cycle.outputTime, cycle.frames, recordedFrames_};
  recordedFrames_ += cycle.frames;
  // Must come last, since readers take every entry below the count as finished.
  recordedCycleCount_.store(index + 1, std::memory_order_release);
}

void FakeAudioDevice::runCycle(const FakeAudioCycle& cycle) {
  // The whole cycle, hook and input script included, lies inside the odd
  // state, so that once stop has returned nothing of a cycle runs that could
  // touch what the test tears down or changes next.
  tCycleDevice = this;
  cycleState_.fetch_add(1, std::memory_order_seq_cst);
  // Read after cycleState_ has turned odd, the order waitForCycleToEnd relies on. With no proc
  // running the cycle calls nothing, yet time still moves on below.
  if (runningCount_.load(std::memory_order_seq_cst) > 0) {
    fillInput(cycle);
    output_.setFrameCount(cycle.frames);
    // Procs can leave channels unwritten, and those must play as silence rather than repeat the
    // last cycle.
    for (const AudioBuffer& buffer : output_.list()->span()) std::memset(buffer.data, 0, buffer.byteSize);
    // The hook sees the input in place and the output still silent, before the first proc is
    // called.
    if (cycleHook_) cycleHook_(cycle);

    const AudioBufferList* input = inputChannels_.empty() ? emptyList_.list() : input_.list();
    AudioBufferList* output = outputChannels_.empty() ? emptyList_.list() : output_.list();
    const AudioDeviceID device = deviceID();
    // One proc's failure does not keep the others from being called. If several fail, the last
    // failure is the one reported.
    AudioStatus last = kAudioOK;
    bool called = false;
    // Stepped cycles run on the caller's thread and are not accounted. The measured span covers
    // the procs alone, without the input fill or the recording.
    const bool accounted = config_.accountProcCPU && config_.clock == FakeAudioClock::paced;
    const uint64_t procsStart = accounted ? threadCPUNanos() : 0;
    for (ProcSlot& slot : slots_) {
      // Read afresh for each slot, so a proc that stops a later one keeps it from being called in
      // this same cycle.
      if (!slot.running.load(std::memory_order_seq_cst)) continue;
      called = true;
      const AudioStatus status =
          slot.proc(device, &cycle.now, input, &cycle.inputTime, output, &cycle.outputTime, slot.clientData);
      if (status != kAudioOK) last = status;
    }
    if (accounted) procCPUNanos_.fetch_add(threadCPUNanos() - procsStart, std::memory_order_relaxed);
    lastProcStatus_.store(last, std::memory_order_release);
    // If the procs were stopped after the count was read, none was called and there is nothing to
    // record.
    if (called) recordOutput(cycle);
  }
  sampleTime_ += cycle.frames;
  cycleCount_.fetch_add(1, std::memory_order_release);
  // Makes the state even again, after sample time and cycle count have moved on, and releases any
  // stop that waits.
  cycleState_.fetch_add(1, std::memory_order_seq_cst);
  cycleState_.notify_all();
  tCycleDevice = nullptr;
}

// --- Stepped clock -------------------------------------------------------------

uint64_t FakeAudioDevice::runCycles(uint64_t count) {
  if (config_.clock != FakeAudioClock::stepped) return 0;
  std::lock_guard runner(runnerMutex_);
  uint64_t ran = 0;
  // Checked before each cycle because a proc may stop itself. The result can therefore be less
  // than `count`.
  while (ran < count && anyRunning()) {
    const FakeAudioCycle cycle = nextCycleTiming();
    runCycle(cycle);
    // Stepped time stands where the cycle ended, so a later start from idle is anchored there.
    steppedNowNanos_ = cycle.now.hostTime;
    ++ran;
  }
  return ran;
}

bool FakeAudioDevice::runCycleAt(uint64_t nowHostNanos) {
  if (config_.clock != FakeAudioClock::stepped) return false;
  std::lock_guard runner(runnerMutex_);
  if (!anyRunning()) return false;
  // The first plan takes in any restart or new period and tells how many frames the cycle has. The
  // line is then moved so that the cycle's end falls on the given time: at 48000 Hz with 480
  // frames and 5 s given, the input is stamped 4.99 s and the output 5.01 s.
  const FakeAudioCycle planned = nextCycleTiming();
  clock_ = ClockLine{nowHostNanos, sampleTime_ + planned.frames, clock_.actualRate};
  const FakeAudioCycle cycle = nextCycleTiming();
  runCycle(cycle);
  steppedNowNanos_ = cycle.now.hostTime;
  return true;
}

// --- Paced clock -----------------------------------------------------------------

void FakeAudioDevice::ensureThread() {
  // startIOProc calls this under controlMutex_, so two starts cannot both create a thread. The
  // thread outlives stops and idles until the device is destroyed.
  if (config_.clock != FakeAudioClock::paced || thread_.joinable()) return;
  thread_ = std::thread([this] { threadMain(); });
}

// The deadline is absolute, so sleeping again after a signal does not lengthen the wait, and a
// time already past returns at once.
void FakeAudioDevice::sleepUntil(uint64_t hostNanos) const {
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(hostNanos / 1'000'000'000u);
  deadline.tv_nsec = static_cast<long>(hostNanos % 1'000'000'000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// Each turn plans a cycle, sleeps until its `now` and runs it. If realtime scheduling is refused
// the thread carries on with normal scheduling, and realtimeScheduling_ tells which of the two it
// got.
void FakeAudioDevice::threadMain() {
  platform::setCurrentThreadName(config_.threadName);
  const int refused = platform::setCurrentThreadFifo(config_.fifoPriority);
  realtimeScheduling_.store(refused == 0, std::memory_order_release);
  if (refused != 0 && !gFallbackReported.exchange(true)) {
    std::fprintf(stderr, "FakeAudioDevice: realtime scheduling refused (%s); its I/O threads run with normal scheduling\n",
                 strerrordesc_np(refused));
  }

  while (!quit_.load(std::memory_order_acquire)) {
    if (!anyRunning()) {
      std::unique_lock idle(idleMutex_);
      // The predicate is tested under idleMutex_, which both startIOProc and the destructor take
      // before they notify, so neither wake-up can slip past.
      idleWake_.wait(idle, [&] { return quit_.load(std::memory_order_acquire) || anyRunning(); });
      continue;
    }
    // Taken before planning, so that a stop and restart during the sleep shows as a changed epoch
    // and the outdated plan is dropped.
    const uint64_t epoch = startEpoch_.load(std::memory_order_acquire);
    FakeAudioCycle cycle = nextCycleTiming();
    sleepUntil(cycle.now.hostTime);
    // Restarted or stopped while asleep: the next turn re-anchors or idles.
    if (epoch != startEpoch_.load(std::memory_order_acquire) || !anyRunning()) continue;
    const uint64_t woke = hostTimeNowNanos();
    const double periodNanos = cycle.frames * kNanosPerSecond / clock_.actualRate;
    // At 48000 Hz and 480 frames a period is 10 ms. A cycle due at 5.000 s that wakes at 5.006 s
    // keeps its planned stamps; one that wakes at 5.012 s is planned anew.
    if (static_cast<double>(woke) > static_cast<double>(cycle.now.hostTime) + periodNanos) {
      // Hardware that misses a whole period drops it and carries on from
      // the present; catching up back to back would only pile on the delay.
      overloadCount_.fetch_add(1, std::memory_order_relaxed);
      // Puts the end of this cycle at the wake-up time. Sample time runs on without a gap, and
      // only the host time jumps.
      clock_ = ClockLine{woke, sampleTime_ + cycle.frames, clock_.actualRate};
      cycle = nextCycleTiming();
    }
    runCycle(cycle);
  }
}

}  // namespace ardvex::audio

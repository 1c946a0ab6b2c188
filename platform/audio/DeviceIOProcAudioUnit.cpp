/*
 * Turns one device's I/O cycles into the unit's input and render callbacks. Sides, device, formats
 * and slice size are settled while device_ is null; initialize checks them and registers ioProc
 * with the device, and start lets cycles in. On the I/O thread each cycle passes through ioProc to
 * runCapture and then runPlayback, which cut it into slices. During an input callback, render
 * copies from the slice that runCapture left in cycleInput_, sliceOffset_ and sliceFrames_. That
 * slice state and the playback scratch have no lock, so control calls must not touch them while
 * cycles run.
 */
#include "platform/audio/DeviceIOProcAudioUnit.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/audio/AudioDeviceRegistry.h"

namespace ardvex::audio {
namespace {

template <class T>
bool readValue(const void* data, uint32_t size, T* out) {
  // The size must match exactly, and on failure `out` keeps its old value, so callers may pass a
  // member directly. Copying bytes means `data` needs no particular alignment.
  if (data == nullptr || size != sizeof(T)) return false;
  std::memcpy(out, data, sizeof(T));
  return true;
}

// Tight packing is checked through the byte counts, not the packed flag: stereo needs 8 bytes per
// frame and 8 per packet. A NaN sample rate fails the last comparison.
bool supportedFormat(const AudioStreamBasicDescription& format) {
  return format.formatID == kAudioFormatLinearPCM && (format.formatFlags & kAudioFormatFlagIsFloat) != 0 &&
         format.bitsPerChannel == 32 && format.channelsPerFrame >= 1 && format.framesPerPacket == 1 &&
         format.bytesPerFrame == 4 * format.channelsPerFrame && format.bytesPerPacket == format.bytesPerFrame &&
         format.sampleRate > 0;
}

// What a device failure means to the unit's caller: gone or refusing is the
// "couldn't start" status, anything else is the device's own.
AudioStatus deviceFailure(AudioStatus status) {
  return status == kAudioBadObjectError || status == kAudioBadDeviceError || status == kAudioNotRunningError
             ? kAudioUnitErr_InvalidPropertyValue
             : status;
}

// Sums the channels of the buffers on one side, so a device with buffers of 2 and 1 channels gives
// 3. A failure gives 0, which initialize treats like a side without channels.
uint32_t streamChannels(AudioDevice& device, AudioPropertyScope scope) {
  const AudioPropertyAddress address{AudioDeviceProperty::kStreamConfiguration, scope, kAudioPropertyElementMain};
  uint32_t size = 0;
  if (device.getPropertyDataSize(address, &size) != kAudioOK || size < sizeof(uint32_t)) return 0;
  std::vector<uint32_t> counts(size / sizeof(uint32_t));
  size = static_cast<uint32_t>(counts.size() * sizeof(uint32_t));
  if (device.getPropertyData(address, &size, counts.data()) != kAudioOK) return 0;
  // The read may return less than the size asked for first, so only the counts it delivered are
  // added up.
  counts.resize(size / sizeof(uint32_t));
  return std::accumulate(counts.begin(), counts.end(), 0u);
}

}  // namespace

DeviceIOProcAudioUnit::DeviceIOProcAudioUnit() = default;

// The device holds a bare `this` as client data, so the proc must be gone before the members are.
DeviceIOProcAudioUnit::~DeviceIOProcAudioUnit() { uninitialize(); }

AudioStatus DeviceIOProcAudioUnit::setProperty(uint32_t property, AudioUnitScope scope, uint32_t element,
                                               const void* data, uint32_t size) {
  using namespace AudioUnitProperty;
  // These name the device-facing sides, used by kEnableIO. kStreamFormat below takes the opposite
  // scopes, because it describes the side facing the caller.
  const bool captureElement = scope == AudioUnitScope::input && element == 1;
  const bool playbackElement = scope == AudioUnitScope::output && element == 0;
  switch (property) {
    case kEnableIO: {
      uint32_t enable = 0;
      if (!readValue(data, size, &enable)) return kAudioBadParameterError;
      if (!captureElement && !playbackElement) return kAudioUnitErr_InvalidElement;
      if (device_) return kAudioUnitErr_Initialized;
      (captureElement ? captureEnabled_ : playbackEnabled_) = enable != 0;
      return kAudioOK;
    }
    case kCurrentDevice:
      if (scope != AudioUnitScope::global) return kAudioUnitErr_InvalidScope;
      if (device_) return kAudioUnitErr_Initialized;
      return readValue(data, size, &deviceID_) ? kAudioOK : kAudioBadParameterError;
    case kMaximumFramesPerSlice: {
      uint32_t frames = 0;
      // Zero is refused because the slicing loops step by maxFrames_ and would never advance.
      if (!readValue(data, size, &frames) || frames == 0) return kAudioBadParameterError;
      if (device_) return kAudioUnitErr_Initialized;
      maxFrames_ = frames;
      return kAudioOK;
    }
    case kStreamFormat: {
      AudioStreamBasicDescription format;
      if (!readValue(data, size, &format)) return kAudioBadParameterError;
      if (!supportedFormat(format)) return kAudioUnitErr_FormatNotSupported;
      // The unit's side facing the caller: capture output 1, playback input 0.
      const bool capture = scope == AudioUnitScope::output && element == 1;
      const bool playback = scope == AudioUnitScope::input && element == 0;
      if (!capture && !playback) return kAudioUnitErr_InvalidElement;
      if (device_) return kAudioUnitErr_Initialized;
      (capture ? captureFormat_ : playbackFormat_) = format;
      return kAudioOK;
    }
    case kSetInputCallback:
    case kSetRenderCallback: {
      AURenderCallbackStruct callback;
      if (!readValue(data, size, &callback)) return kAudioBadParameterError;
      // Callbacks may still change between initialize and start, unlike the other properties. Once
      // started, the I/O thread reads them without a lock.
      if (started_) return kAudioUnitErr_Initialized;
      (property == kSetInputCallback ? inputCallback_ : renderCallback_) = callback;
      return kAudioOK;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

// Members that mark the unit as initialized are set only after the device has accepted the proc,
// so after a failure the caller can correct the properties and try again.
AudioStatus DeviceIOProcAudioUnit::initialize() {
  if (device_) return kAudioOK;
  if (!captureEnabled_ && !playbackEnabled_) return kAudioUnitErr_CannotDoInCurrentContext;
  std::shared_ptr<AudioDevice> device = AudioDeviceRegistry::shared().find(deviceID_);
  if (!device) return kAudioUnitErr_InvalidPropertyValue;
  if (captureEnabled_ && (captureFormat_.channelsPerFrame == 0 || streamChannels(*device, AudioPropertyScope::input) == 0)) {
    return kAudioUnitErr_CannotDoInCurrentContext;
  }
  if (playbackEnabled_ &&
      (playbackFormat_.channelsPerFrame == 0 || streamChannels(*device, AudioPropertyScope::output) == 0)) {
    return kAudioUnitErr_CannotDoInCurrentContext;
  }
  if (playbackEnabled_) {
    // Sized for the largest slice so that the I/O thread never allocates: 1156 frames of stereo
    // take 2312 floats.
    playbackScratch_.assign(static_cast<size_t>(maxFrames_) * playbackFormat_.channelsPerFrame, 0.0f);
    playbackBuffer_ = {playbackFormat_.channelsPerFrame, 0, playbackScratch_.data()};
  }
  const uint32_t directions = (captureEnabled_ ? kAudioIODirectionInput : 0u) |
                              (playbackEnabled_ ? kAudioIODirectionOutput : 0u);
  AudioDeviceIOProcID proc = AudioDeviceIOProcID::none;
  const AudioStatus status = device->createIOProcIDForDirections(&ioProc, this, directions, &proc);
  if (status != kAudioOK) return deviceFailure(status);
  // A device can report success and still hand out no proc; that counts as a refused connection.
  if (proc == AudioDeviceIOProcID::none) return kAudioUnitErr_InvalidPropertyValue;
  device_ = std::move(device);
  proc_ = proc;
  return kAudioOK;
}

// Harmless when nothing is initialized. The proc is stopped before it is destroyed, and dropping
// device_ is what makes the unit configurable again.
AudioStatus DeviceIOProcAudioUnit::uninitialize() {
  if (!device_) return kAudioOK;
  stop();
  device_->destroyIOProcID(proc_);
  device_.reset();
  proc_ = AudioDeviceIOProcID::none;
  return kAudioOK;
}

AudioStatus DeviceIOProcAudioUnit::start() {
  if (!device_) return kAudioUnitErr_Uninitialized;
  if (started_) return kAudioOK;
  const AudioStatus status = device_->startIOProc(proc_);
  if (status != kAudioOK) return deviceFailure(status);
  started_ = true;
  return kAudioOK;
}

AudioStatus DeviceIOProcAudioUnit::stop() {
  if (!device_ || !started_) return kAudioOK;
  started_ = false;
  // The device's promise is ours: once this returns no cycle is running.
  return device_->stopIOProc(proc_);
}

// Copies from the start of the current slice, whatever bus or time stamp is passed. In a slice
// that begins at frame 1156, frame 0 of `ioData` comes from device frame 1156. Fewer frames than
// the slice holds may be asked for, but not more.
AudioStatus DeviceIOProcAudioUnit::render(AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t,
                                          uint32_t frames, AudioBufferList* ioData) {
  if (ioData == nullptr) return kAudioBadParameterError;
  // Set only while runCapture is calling the input callback, so a render from elsewhere ends here.
  if (cycleInput_ == nullptr) return kAudioUnitErr_CannotDoInCurrentContext;
  if (frames > sliceFrames_) return kAudioUnitErr_TooManyFramesToProcess;
  copyAudioChannels(*cycleInput_, sliceOffset_, *ioData, 0, frames);
  return kAudioOK;
}

// Moves the cycle's stamp forward to a slice's first frame: at 48000 Hz an offset of 480 adds 480
// to the sample time and 10,000,000 ns to the host time. An invalid host time is left as it came.
AudioTimeStamp DeviceIOProcAudioUnit::sliceTime(const AudioTimeStamp& cycle, uint32_t offset) const {
  AudioTimeStamp time = cycle;
  time.sampleTime += offset;
  const double rate = captureEnabled_ ? captureFormat_.sampleRate : playbackFormat_.sampleRate;
  if (time.hasHostTime() && rate > 0) time.hostTime += static_cast<uint64_t>(offset * 1e9 / rate);
  return time;
}

// `clientData` is the unit passed in initialize. Capture runs first, so with both sides enabled
// the input callbacks of a cycle finish before its render callbacks begin.
AudioStatus DeviceIOProcAudioUnit::ioProc(AudioDeviceID, const AudioTimeStamp*, const AudioBufferList* inputData,
                                          const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                          const AudioTimeStamp* outputTime, void* clientData) {
  auto* unit = static_cast<DeviceIOProcAudioUnit*>(clientData);
  if (unit->captureEnabled_ && inputData != nullptr && inputTime != nullptr) unit->runCapture(*inputData, *inputTime);
  if (unit->playbackEnabled_ && outputData != nullptr && outputTime != nullptr) {
    unit->runPlayback(*outputData, *outputTime);
  }
  return kAudioOK;
}

void DeviceIOProcAudioUnit::runCapture(const AudioBufferList& input, const AudioTimeStamp& time) {
  const AURenderCallbackStruct callback = inputCallback_;
  if (callback.inputProc == nullptr) return;
  const uint32_t frames = audioBufferListFrames(input);
  cycleInput_ = &input;
  // With maxFrames_ at 1156, a cycle of 2500 frames becomes slices of 1156, 1156 and 188.
  for (uint32_t offset = 0; offset < frames; offset += maxFrames_) {
    sliceOffset_ = offset;
    sliceFrames_ = std::min(maxFrames_, frames - offset);
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp stamp = sliceTime(time, offset);
    callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 1, sliceFrames_, nullptr);
  }
  // The device's buffers are valid for this cycle only, so the pointer must not outlive it.
  cycleInput_ = nullptr;
  sliceFrames_ = 0;
}

void DeviceIOProcAudioUnit::runPlayback(AudioBufferList& output, const AudioTimeStamp& time) {
  const AURenderCallbackStruct callback = renderCallback_;
  if (callback.inputProc == nullptr) return;
  const uint32_t frames = audioBufferListFrames(output);
  const uint32_t channels = playbackFormat_.channelsPerFrame;
  // The list points at the member itself, so whatever the callback changes in the buffer is what
  // the copy below sees.
  AudioBufferList slice{1, &playbackBuffer_};
  for (uint32_t offset = 0; offset < frames; offset += maxFrames_) {
    const uint32_t count = std::min(maxFrames_, frames - offset);
    const size_t samples = static_cast<size_t>(count) * channels;
    // A callback that writes nothing, or only part of the slice, then yields silence and not the
    // previous slice's samples.
    std::fill_n(playbackScratch_.data(), samples, 0.0f);
    playbackBuffer_.byteSize = static_cast<uint32_t>(samples * sizeof(float));
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp stamp = sliceTime(time, offset);
    callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 0, count, &slice);
    // A callback may shrink byteSize; the copy never reads past it.
    copyAudioChannels(slice, 0, output, offset, count);
    // Undoes changes the callback made to the buffer description before the next slice uses it.
    playbackBuffer_ = {channels, 0, playbackScratch_.data()};
  }
}

AudioStatus DeviceIOProcAudioUnitComponent::newInstance(std::unique_ptr<AudioUnit>* outUnit) {
  if (outUnit == nullptr) return kAudioBadParameterError;
  if (available_) {
    if (const AudioStatus status = available_(); status != kAudioOK) return status;
  }
  // Success with `outUnit` untouched: callers have to check the pointer as well as the status.
  if (givesNoInstance_.load(std::memory_order_relaxed)) return kAudioOK;
  *outUnit = std::make_unique<DeviceIOProcAudioUnit>();
  return kAudioOK;
}

}  // namespace ardvex::audio

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioUnit.h"

namespace ardvex::audio {

// The device unit, built on the device's own I/O proc: initialize checks
// the chosen side(s) of kCurrentDevice and creates one I/O proc for just
// those directions; start and stop start and stop it (so stop keeps the
// device's guarantee: no callback runs once it returns). Each device cycle
// is handed to the callbacks in slices of at most kMaximumFramesPerSlice
// frames, in the unit's interleaved format: render copies the slice's
// captured channels out of the device's buffers, and what the render
// callback writes is copied into the device's output buffers. Channels the
// device lacks read as silence; device channels past the format's count are
// left alone (silent on output).
//
// Statuses: a side without device channels is kAudioUnitErr_CannotDoInCurrentContext,
// a device that is gone or refuses the connection
// kAudioUnitErr_InvalidPropertyValue; other device failures pass through.
class DeviceIOProcAudioUnit final : public AudioUnit {
 public:
  DeviceIOProcAudioUnit();
  ~DeviceIOProcAudioUnit() override;

  AudioStatus setProperty(uint32_t property, AudioUnitScope scope, uint32_t element, const void* data,
                          uint32_t size) override;
  AudioStatus initialize() override;
  AudioStatus uninitialize() override;
  AudioStatus start() override;
  AudioStatus stop() override;
  AudioStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, uint32_t bus,
                     uint32_t frames, AudioBufferList* ioData) override;

 private:
  static AudioStatus ioProc(AudioDeviceID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                            const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                            const AudioTimeStamp* outputTime, void* clientData);
  void runCapture(const AudioBufferList& input, const AudioTimeStamp& time);
  void runPlayback(AudioBufferList& output, const AudioTimeStamp& time);
  AudioTimeStamp sliceTime(const AudioTimeStamp& cycle, uint32_t offset) const;

  bool captureEnabled_ = false;
  bool playbackEnabled_ = true;
  AudioDeviceID deviceID_ = kAudioDeviceUnknown;
  uint32_t maxFrames_ = 1156;
  AudioStreamBasicDescription captureFormat_;
  AudioStreamBasicDescription playbackFormat_;
  AURenderCallbackStruct inputCallback_;
  AURenderCallbackStruct renderCallback_;

  std::shared_ptr<AudioDevice> device_;
  AudioDeviceIOProcID proc_ = AudioDeviceIOProcID::none;
  bool started_ = false;

  // Playback slices are rendered here, interleaved, then copied out.
  std::vector<float> playbackScratch_;
  AudioBuffer playbackBuffer_;
  // The capture slice render copies from; set on the I/O thread around the
  // input callback only.
  const AudioBufferList* cycleInput_ = nullptr;
  uint32_t sliceOffset_ = 0;
  uint32_t sliceFrames_ = 0;
};

// The device-unit component: a DeviceIOProcAudioUnit per instance, while
// `available` says the device layer can reach its server (else the
// instance creation fails with the status it returns).
class DeviceIOProcAudioUnitComponent final : public AudioComponent {
 public:
  explicit DeviceIOProcAudioUnitComponent(std::function<AudioStatus()> available = {})
      : available_(std::move(available)) {}

  AudioComponentDescription description() const override { return kHALOutputComponentDescription; }
  AudioStatus newInstance(std::unique_ptr<AudioUnit>* outUnit) override;

  // Tests: the next instance creations answer kAudioOK without a unit.
  void setGivesNoInstance(bool enabled) { givesNoInstance_.store(enabled, std::memory_order_relaxed); }

 private:
  std::function<AudioStatus()> available_;
  std::atomic<bool> givesNoInstance_{false};
};

}  // namespace ardvex::audio

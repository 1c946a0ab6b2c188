#pragma once

#include <atomic>
#include <cstdint>

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioProperty.h"
#include "platform/audio/AudioStatus.h"
#include "platform/audio/AudioTimeStamp.h"

namespace ardvex::audio {

// A device's process-wide ID (AudioDeviceRegistry). 0 is no device.
using AudioDeviceID = uint32_t;
inline constexpr AudioDeviceID kAudioDeviceUnknown = 0;

// The handle of one I/O proc on one device; `none` (0) is no handle.
// Handles are unique in the process and never reused.
enum class AudioDeviceIOProcID : uint64_t { none = 0 };

// The directions an I/O proc uses.
enum AudioIODirection : uint32_t {
  kAudioIODirectionInput = 0x1,
  kAudioIODirectionOutput = 0x2,
  kAudioIODirectionBoth = 0x3,
};

// Called once per I/O cycle on the device's I/O thread, a realtime thread:
// it must not block, allocate or take a lock it may wait on.
//   device      the ID of the device calling;
//   now         the time of the call;
//   inputData   what the device captured this cycle (an empty list when the
//               device has no input), valid during the call;
//   inputTime   when the first captured frame was at the converter;
//   outputData  buffers to fill (zeroed by the device before the call; an
//               empty list when the device has no output);
//   outputTime  when the first output frame will be at the converter;
//   clientData  the pointer given at creation.
// The returned status is recorded by the device and otherwise ignored.
using AudioDeviceIOProc = AudioStatus (*)(AudioDeviceID device, const AudioTimeStamp* now,
                                          const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                          AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                          void* clientData);

// One audio device: its I/O procs and its properties. A small interface so
// the engine sees the same calls from a real device layer and from the
// fake in tests. Code addresses devices by ID through AudioHardware.h;
// implementations are registered in AudioDeviceRegistry.
//
// Contract every implementation keeps:
//   - A device runs while at least one of its procs is started; each cycle
//     calls every started proc on the device's I/O thread.
//   - When stopIOProc or destroyIOProcID returns kAudioOK, that proc is not
//     running and will not be called again (until started again). Called
//     from the device's own I/O thread (from inside a proc), the call
//     returns at once and the proc is called no more after the current
//     cycle.
//   - A failing call changes nothing.
//   - The control calls and the property calls may come from any thread
//     except the realtime I/O thread (stopIOProc excepted, as above); they
//     may block briefly.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  // Creates an I/O proc, not yet started. On success *outID holds its
  // handle (a device may also answer kAudioOK with AudioDeviceIOProcID::none:
  // callers must treat that as a failure).
  virtual AudioStatus createIOProcID(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outID) = 0;
  // The same for a caller that uses only some directions of the device (a
  // mask of AudioIODirection): a device layer that has to connect each
  // direction (PipeWire links) connects only those; the proc still gets an
  // empty list for a direction left out. Devices that need no connecting
  // keep this default.
  virtual AudioStatus createIOProcIDForDirections(AudioDeviceIOProc proc, void* clientData, uint32_t directions,
                                                  AudioDeviceIOProcID* outID) {
    (void)directions;
    return createIOProcID(proc, clientData, outID);
  }
  // Stops the proc if it runs, then forgets it.
  virtual AudioStatus destroyIOProcID(AudioDeviceIOProcID id) = 0;
  // Starts calling the proc; starting a started proc does nothing.
  virtual AudioStatus startIOProc(AudioDeviceIOProcID id) = 0;
  // Stops calling the proc; stopping a stopped proc does nothing.
  virtual AudioStatus stopIOProc(AudioDeviceIOProcID id) = 0;

  virtual bool hasProperty(const AudioPropertyAddress& address) const = 0;
  // Bytes the property's value takes now.
  virtual AudioStatus getPropertyDataSize(const AudioPropertyAddress& address, uint32_t* outSize) const = 0;
  // Copies the value into outData, at most *ioSize bytes, and stores the
  // bytes copied in *ioSize. A list property copies the whole elements
  // that fit; a buffer too small for one element is kAudioBadPropertySizeError.
  virtual AudioStatus getPropertyData(const AudioPropertyAddress& address, uint32_t* ioSize, void* outData) const = 0;
  virtual AudioStatus setPropertyData(const AudioPropertyAddress& address, uint32_t size, const void* data) = 0;

  // The ID the registry gave this device, kAudioDeviceUnknown before.
  // Readable from any thread, the I/O thread included.
  AudioDeviceID deviceID() const { return deviceID_.load(std::memory_order_acquire); }

 protected:
  AudioDevice() = default;

 private:
  friend class AudioDeviceRegistry;
  std::atomic<AudioDeviceID> deviceID_{kAudioDeviceUnknown};
};

}  // namespace ardvex::audio

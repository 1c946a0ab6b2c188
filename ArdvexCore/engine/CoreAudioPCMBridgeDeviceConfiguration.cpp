// Device configuration: sample rates, buffer sizes and exclusive access of
// one device, through the audio layer's property calls. No engine state.

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "platform/audio/AudioHardware.h"

namespace ardvex::engine {

namespace {

using audio::AudioDeviceProperty::kAvailableNominalSampleRates;
using audio::AudioDeviceProperty::kBufferFrameSize;
using audio::AudioDeviceProperty::kBufferFrameSizeRange;
using audio::AudioDeviceProperty::kHogMode;
using audio::AudioDeviceProperty::kNominalSampleRate;

// A rate as written back to the user: shortest exact form, always with a
// fractional part (48000 → "48000.0").
std::string decimalWithFraction(double value) {
  // The shortest round-trip form of a double takes at most 24 characters, so 64 leave room to
  // spare and the result's error code needs no check.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string s(text, result.ptr);
  // An exponent form such as 1e+20 already reads as a floating value, and inf or nan would be
  // spoiled by a suffix, so these stay as they are.
  if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Asks for the size first, then for the data. Failures throw, so an empty result can be taken as
// the device's own answer.
std::vector<audio::AudioValueRange> CoreAudioPCMBridge::availableSampleRates(uint32_t deviceID) {
  const auto address = audio::globalProperty(kAvailableNominalSampleRates);
  if (!audio::hasProperty(deviceID, address)) {
    throw PCMBridgeError::coreAudio("Device does not expose available sample rates");
  }
  uint32_t size = 0;
  if (audio::getPropertyDataSize(deviceID, address, &size) != audio::kAudioOK) {
    throw PCMBridgeError::coreAudio("Can't get available sample rates");
  }
  // An empty list is an answer (no rate offered), not a failure.
  if (size == 0) return {};
  // Less than one whole range would round down to zero entries below and pass for an empty list,
  // so it counts as a failure.
  if (size < sizeof(audio::AudioValueRange)) throw PCMBridgeError::coreAudio("Can't get available sample rates");
  std::vector<audio::AudioValueRange> ranges(size / sizeof(audio::AudioValueRange));
  uint32_t readSize = static_cast<uint32_t>(ranges.size() * sizeof(audio::AudioValueRange));
  if (audio::getPropertyData(deviceID, address, &readSize, ranges.data()) != audio::kAudioOK) {
    throw PCMBridgeError::coreAudio("Can't get available sample rates");
  }
  // The second call may deliver fewer bytes than the first announced. Cutting the vector to
  // readSize keeps unfilled entries from being matched as ranges.
  ranges.resize(readSize / sizeof(audio::AudioValueRange));
  return ranges;
}

// Three answers: true or false when the list could be read, nullopt when it could not. An empty
// list gives false.
std::optional<bool> CoreAudioPCMBridge::deviceSupportsSampleRate(uint32_t deviceID, double rate) {
  std::vector<audio::AudioValueRange> ranges;
  try {
    ranges = availableSampleRates(deviceID);
  } catch (const PCMBridgeError&) {
    return std::nullopt;
  }
  for (const auto& r : ranges) {
    // One hertz of slack at each end: a fixed 44100 to 44100 range accepts 44099 through 44101.
    if (r.minimum - 1.0 <= rate && rate <= r.maximum + 1.0) return true;
  }
  return false;
}

bool CoreAudioPCMBridge::supportsSampleRate(uint32_t deviceID, double rate) {
  return deviceSupportsSampleRate(deviceID, rate).value_or(false);
}

// An unreadable rate list is refused just like a rate outside it, before anything is written to
// the device.
void CoreAudioPCMBridge::setDeviceSampleRate(uint32_t deviceID, double rate) {
  if (!deviceSupportsSampleRate(deviceID, rate).value_or(false)) {
    throw PCMBridgeError::coreAudio("Device does not support sample rate " +
                                    std::to_string(static_cast<int64_t>(std::trunc(rate))) + " Hz");
  }
  const auto address = audio::globalProperty(kNominalSampleRate);
  if (!audio::hasProperty(deviceID, address)) return;
  const double value = rate;
  const audio::AudioStatus status = audio::setPropertyData(deviceID, address, sizeof value, &value);
  if (status != audio::kAudioOK) {
    throw PCMBridgeError::coreAudio("Unable to set device sample rate " + decimalWithFraction(rate) + ": " +
                                    std::to_string(static_cast<int32_t>(status)));
  }
}

// Without a readable range the request comes back unclamped, raised to at least 1.
int64_t CoreAudioPCMBridge::clampedBufferFrameSize(uint32_t deviceID, int64_t requested) {
  const int64_t r = std::max<int64_t>(requested, 1);
  const auto address = audio::globalProperty(kBufferFrameSizeRange);
  if (!audio::hasProperty(deviceID, address)) return r;
  audio::AudioValueRange range;
  uint32_t size = sizeof range;
  if (audio::getPropertyData(deviceID, address, &size, &range) != audio::kAudioOK || size != sizeof range) return r;
  // Rounding inward keeps the result a whole number inside the range: 14.5 to 512.9 becomes 15 to
  // 512.
  const int64_t lo = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(range.minimum)));
  const int64_t hi = static_cast<int64_t>(std::floor(range.maximum));
  // With 15 to 512, a request of 0 gives 15 and 4096 gives 512. If no whole number fits, as in
  // 100.2 to 100.8, lo is 101 and hi 100, and lo wins.
  return std::min(std::max(hi, lo), std::max(requested, lo));
}

// Returns the size in effect, which can differ from the request, so callers should size their work
// by the result.
int64_t CoreAudioPCMBridge::setDeviceBufferFrameSize(uint32_t deviceID, int64_t frames) {
  const auto address = audio::globalProperty(kBufferFrameSize);
  if (!audio::hasProperty(deviceID, address)) {
    throw PCMBridgeError::coreAudio("Device does not expose buffer frame size");
  }
  // The property is written as 32 bits, and a device without a range hands back the request
  // unbounded, hence the cap.
  const int64_t value = std::min<int64_t>(clampedBufferFrameSize(deviceID, std::max<int64_t>(frames, 1)), UINT32_MAX);
  const auto written = static_cast<uint32_t>(value);
  const audio::AudioStatus status = audio::setPropertyData(deviceID, address, sizeof written, &written);
  if (status != audio::kAudioOK) {
    throw PCMBridgeError::coreAudio("Unable to set device buffer frame size " + std::to_string(value) + ": " +
                                    std::to_string(static_cast<int32_t>(status)));
  }
  // If the size can't be read back, the accepted write is taken at its word.
  const int64_t actual = deviceBufferFrameSize(deviceID).value_or(value);
  // One frame of difference passes: 511 or 513 for 512. The comparison is with the clamped value,
  // so a request cut from 4096 to 512 succeeds.
  if (std::abs(actual - value) < 2) return actual;
  throw PCMBridgeError::coreAudio("Device buffer frame size is " + std::to_string(actual) + ", not requested " +
                                  std::to_string(value));
}

// A device without the property is left shared and the caller gets no error.
void CoreAudioPCMBridge::setHogMode(uint32_t deviceID, bool exclusive) {
  const auto address = audio::globalProperty(kHogMode);
  if (!audio::hasProperty(deviceID, address)) return;
  // The property names the owning process: our own pid claims the device, -1 releases it.
  const int32_t pid = exclusive ? static_cast<int32_t>(::getpid()) : -1;
  const audio::AudioStatus status = audio::setPropertyData(deviceID, address, sizeof pid, &pid);
  if (status != audio::kAudioOK) {
    throw PCMBridgeError::coreAudio("Unable to set hog mode: " + std::to_string(static_cast<int32_t>(status)));
  }
}

}  // namespace ardvex::engine

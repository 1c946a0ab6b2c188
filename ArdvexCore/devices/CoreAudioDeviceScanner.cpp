/*
 * Reads properties from the device layer one at a time and assembles them into device records for
 * the pickers. A listing puts a made-up default output entry ahead of the scanned devices; the
 * scan fetches the IDs, queries each device, and then sorts. The small readers at the top turn
 * failures into absent values, so one unreadable property leaves a gap in a record and does not
 * end the scan. Since each property is a separate query, a device that changes during a scan can
 * yield a record with values from before and after the change.
 */
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"

#include <algorithm>
#include <numeric>

#include "platform/audio/AudioHardware.h"
#include "platform/text/LocalizedSearch.h"

namespace ardvex::devices {
namespace {

using audio::AudioPropertyAddress;
using audio::AudioPropertyScope;
using audio::globalProperty;
namespace DeviceProperty = audio::AudioDeviceProperty;

AudioPropertyAddress scoped(uint32_t selector, AudioPropertyScope scope) {
  return {selector, scope, audio::kAudioPropertyElementMain};
}

// The property's bytes are written straight into the value, so T must be a plain type of exactly
// the property's size. An answer of another size counts as a failure, which keeps a partly filled
// value from being returned.
template <class T>
std::optional<T> readValue(uint32_t object, const AudioPropertyAddress& address) {
  T value{};
  uint32_t size = sizeof(T);
  if (audio::getPropertyData(object, address, &size, &value) != audio::kAudioOK || size != sizeof(T)) {
    return std::nullopt;
  }
  return value;
}

// Read as 32 bits because readValue insists on an exact size, then widened to the 64-bit type of
// the record fields.
std::optional<int64_t> frames(uint32_t device, const AudioPropertyAddress& address) {
  const auto value = readValue<uint32_t>(device, address);
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

}  // namespace

std::vector<CoreAudioDeviceInfo> CoreAudioDeviceScanner::listDevices() {
  std::vector<CoreAudioDeviceInfo> devices{systemDefaultOutputDevice()};
  std::vector<CoreAudioDeviceInfo> scanned = scanDevices();
  devices.insert(devices.end(), std::make_move_iterator(scanned.begin()), std::make_move_iterator(scanned.end()));
  return devices;
}

std::optional<uint32_t> CoreAudioDeviceScanner::defaultOutputDeviceID() {
  const auto id = readValue<uint32_t>(audio::kAudioObjectSystemObject,
                                      globalProperty(audio::AudioHardwareProperty::kDefaultOutputDevice));
  // An ID of 0 means that there is no default device, so it is reported like a failed read.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

std::optional<double> CoreAudioDeviceScanner::nominalSampleRate(uint32_t device) {
  return readValue<double>(device, globalProperty(DeviceProperty::kNominalSampleRate));
}

std::optional<std::string> CoreAudioDeviceScanner::stringProperty(uint32_t object, uint32_t selector,
                                                                  AudioPropertyScope scope) {
  return audio::getStringProperty(object, scoped(selector, scope));
}

std::vector<uint32_t> CoreAudioDeviceScanner::allDeviceIDs() {
  const AudioPropertyAddress address = globalProperty(audio::AudioHardwareProperty::kDevices);
  uint32_t size = 0;
  if (audio::getPropertyDataSize(audio::kAudioObjectSystemObject, address, &size) != audio::kAudioOK || size == 0) {
    return {};
  }
  std::vector<uint32_t> ids(size / sizeof(uint32_t));
  // The byte size is rounded down to whole IDs so that the read stays within the vector: a
  // reported 14 bytes give room for 3 IDs and a request for 12 bytes. A size below 4 leaves the
  // vector empty and is caught next.
  size = static_cast<uint32_t>(ids.size() * sizeof(uint32_t));
  if (ids.empty() || audio::getPropertyData(audio::kAudioObjectSystemObject, address, &size, ids.data()) != audio::kAudioOK) {
    return {};
  }
  // The device list can shrink between the size query and the read. Only the IDs actually
  // delivered are kept; the rest would be zeros.
  ids.resize(size / sizeof(uint32_t));
  return ids;
}

// The stream configuration is read as one 32-bit channel count per buffer, and the counts are
// summed: {2, 2, 4} gives 8. A result of 0 means either no channels on this side or a failed read;
// callers cannot tell these apart.
int64_t CoreAudioDeviceScanner::channelCount(uint32_t device, AudioPropertyScope scope) {
  const AudioPropertyAddress address = scoped(DeviceProperty::kStreamConfiguration, scope);
  uint32_t size = 0;
  if (audio::getPropertyDataSize(device, address, &size) != audio::kAudioOK || size < sizeof(uint32_t)) return 0;
  std::vector<uint32_t> perBuffer(size / sizeof(uint32_t));
  size = static_cast<uint32_t>(perBuffer.size() * sizeof(uint32_t));
  if (audio::getPropertyData(device, address, &size, perBuffer.data()) != audio::kAudioOK) return 0;
  perBuffer.resize(size / sizeof(uint32_t));
  return std::accumulate(perBuffer.begin(), perBuffer.end(), int64_t{0});
}

std::optional<std::string> CoreAudioDeviceScanner::dataSourceName(uint32_t device, AudioPropertyScope scope) {
  // The device layer names the current source directly; there are no
  // source IDs to translate.
  const AudioPropertyAddress address = scoped(DeviceProperty::kDataSourceName, scope);
  // A device without a data source gives an absent name here, without a read being tried.
  if (!audio::hasProperty(device, address)) return std::nullopt;
  return audio::getStringProperty(device, address);
}

CoreAudioDeviceInfo CoreAudioDeviceScanner::systemDefaultOutputDevice() {
  // Stays empty when there is no default device or its name cannot be read; the label is then just
  // "System Default Output".
  std::string suffix;
  if (const auto device = defaultOutputDeviceID()) {
    if (const auto name = stringProperty(*device, DeviceProperty::kObjectName, AudioPropertyScope::global)) {
      suffix = " (" + *name + ")";
    }
  }
  std::optional<double> rate;
  if (const auto device = defaultOutputDeviceID()) rate = nominalSampleRate(*device);
  CoreAudioDeviceInfo info;
  info.id = systemDefaultOutputDeviceID;
  info.uid = systemDefaultOutputUID;
  info.name = "System Default Output" + suffix;
  info.inputChannels = 0;
  // Two outputs are stated whatever the real device has. Buffer and latency fields stay absent, so
  // with a known rate outputLatencyMs() gives 0 unless the caller passes a buffer size: 480 frames
  // at 48000 Hz then give 10 ms.
  info.outputChannels = 2;
  info.nominalSampleRate = rate;
  return info;
}

// Unlike the scan, this keeps a device whose name cannot be read, under a fallback name. The input
// fields keep their defaults, so the record of a two-way device says 0 inputs and does not equal
// its scanned record.
std::optional<CoreAudioDeviceInfo> CoreAudioDeviceScanner::outputDeviceInfo(uint32_t device) {
  const int64_t outputs = channelCount(device, AudioPropertyScope::output);
  if (outputs < 1) return std::nullopt;
  CoreAudioDeviceInfo info;
  info.id = device;
  info.name = stringProperty(device, DeviceProperty::kObjectName, AudioPropertyScope::global).value_or("Default Output");
  info.uid = stringProperty(device, DeviceProperty::kDeviceUID, AudioPropertyScope::global)
                 .value_or("default:" + std::to_string(device));
  info.outputChannels = outputs;
  info.nominalSampleRate = nominalSampleRate(device);
  info.bufferFrameSize = frames(device, globalProperty(DeviceProperty::kBufferFrameSize));
  info.outputLatencyFrames = frames(device, scoped(DeviceProperty::kLatency, AudioPropertyScope::output));
  info.outputSafetyOffsetFrames = frames(device, scoped(DeviceProperty::kSafetyOffset, AudioPropertyScope::output));
  info.outputDataSourceName = dataSourceName(device, AudioPropertyScope::output);
  return info;
}

std::vector<CoreAudioDeviceInfo> CoreAudioDeviceScanner::scanDevices() {
  std::vector<CoreAudioDeviceInfo> devices;
  for (const uint32_t id : allDeviceIDs()) {
    auto name = stringProperty(id, DeviceProperty::kObjectName, AudioPropertyScope::global);
    // A device without a readable name is dropped before the remaining queries are made.
    if (!name) continue;
    CoreAudioDeviceInfo info;
    info.id = id;
    info.name = std::move(*name);
    // The fallback uid is the bare ID, such as "42", whereas outputDeviceInfo uses "default:42".
    // Without a readable uid, the two records of one device therefore do not match by uid.
    info.uid = stringProperty(id, DeviceProperty::kDeviceUID, AudioPropertyScope::global).value_or(std::to_string(id));
    info.inputChannels = channelCount(id, AudioPropertyScope::input);
    info.outputChannels = channelCount(id, AudioPropertyScope::output);
    info.nominalSampleRate = nominalSampleRate(id);
    info.bufferFrameSize = frames(id, globalProperty(DeviceProperty::kBufferFrameSize));
    info.inputLatencyFrames = frames(id, scoped(DeviceProperty::kLatency, AudioPropertyScope::input));
    info.outputLatencyFrames = frames(id, scoped(DeviceProperty::kLatency, AudioPropertyScope::output));
    info.inputSafetyOffsetFrames = frames(id, scoped(DeviceProperty::kSafetyOffset, AudioPropertyScope::input));
    info.outputSafetyOffsetFrames = frames(id, scoped(DeviceProperty::kSafetyOffset, AudioPropertyScope::output));
    info.inputDataSourceName = dataSourceName(id, AudioPropertyScope::input);
    info.outputDataSourceName = dataSourceName(id, AudioPropertyScope::output);
    devices.push_back(std::move(info));
  }
  std::stable_sort(devices.begin(), devices.end(), [](const CoreAudioDeviceInfo& a, const CoreAudioDeviceInfo& b) {
    const bool aVirtual = a.isDanteVirtualDevice();
    // When just one of the two is the virtual card, it goes first whatever its name: a virtual
    // "Zeta" precedes an ordinary "Alpha". Otherwise the names decide, and equal names compare
    // false both ways, as a strict ordering requires.
    if (aVirtual != b.isDanteVirtualDevice()) return aVirtual;
    return platform::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
  });
  return devices;
}

std::optional<CoreAudioDeviceInfo> CoreAudioDeviceScanner::preferredDanteVirtualDevice(
    const std::vector<CoreAudioDeviceInfo>& devices) {
  // Size beats list order: with a 16 × 16 card ahead of a 64 × 64 one, the second is chosen. The
  // second search runs only when no card is large enough. The result is a copy and does not depend
  // on the list staying alive.
  const auto large = std::find_if(devices.begin(), devices.end(), [](const CoreAudioDeviceInfo& d) {
    return d.isDanteVirtualDevice() && d.inputChannels >= 64 && d.outputChannels >= 64;
  });
  if (large != devices.end()) return *large;
  const auto any = std::find_if(devices.begin(), devices.end(),
                                [](const CoreAudioDeviceInfo& d) { return d.isDanteVirtualDevice(); });
  if (any != devices.end()) return *any;
  return std::nullopt;
}

}  // namespace ardvex::devices

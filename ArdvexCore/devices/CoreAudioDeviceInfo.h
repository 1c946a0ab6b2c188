#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ardvex::devices {

// One audio device as the device pickers and latency figures see it. A
// value; equal when all thirteen fields are equal (the rate numerically).
struct CoreAudioDeviceInfo {
  uint32_t id = 0;
  std::string uid;
  std::string name;
  int64_t inputChannels = 0;
  int64_t outputChannels = 0;
  std::optional<double> nominalSampleRate;
  std::optional<int64_t> bufferFrameSize;
  std::optional<int64_t> inputLatencyFrames;
  std::optional<int64_t> outputLatencyFrames;
  std::optional<int64_t> inputSafetyOffsetFrames;
  std::optional<int64_t> outputSafetyOffsetFrames;
  std::optional<std::string> inputDataSourceName;
  std::optional<std::string> outputDataSourceName;

  // (frames + latency + safety offset) / rate × 1000, where frames is
  // `bufferFrames` when it is at least 1, else bufferFrameSize; absent parts
  // count 0. Absent without a rate.
  std::optional<double> inputLatencyMs(std::optional<int64_t> bufferFrames = std::nullopt) const;
  std::optional<double> outputLatencyMs(std::optional<int64_t> bufferFrames = std::nullopt) const;
  std::optional<double> roundTripLatencyMs() const;

  // Whether the lower-cased name + " " + uid names the network virtual
  // sound card the application prefers ("dante" and "virtual").
  bool isDanteVirtualDevice() const;
  // "Name (Source) · 2 in / 2 out · 48 kHz", the label of pickers and status
  // texts.
  std::string channelSummary() const;
  // " · 48 kHz", " · 44.1 kHz", or empty without a positive rate.
  std::string sampleRateSuffix() const;

  friend bool operator==(const CoreAudioDeviceInfo&, const CoreAudioDeviceInfo&) = default;
};

}  // namespace ardvex::devices

template <>
struct std::hash<ardvex::devices::CoreAudioDeviceInfo> {
  size_t operator()(const ardvex::devices::CoreAudioDeviceInfo& info) const noexcept;
};

/*
 * Derives latency figures, picker labels and a hash from the fields of one device record. The
 * input and output latencies go through one shared formula with their own side's latency and
 * safety offset, and the round trip adds the two results. The label joins name, data source,
 * channel counts and rate suffix. The hash belongs with the defaulted equality in the header:
 * records that compare equal must hash alike.
 */
#include "ArdvexCore/devices/CoreAudioDeviceInfo.h"

#include <charconv>
#include <cmath>
#include <functional>

#include "platform/text/LocalizedSearch.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::devices {
namespace {

// With 512 buffer frames, a latency of 100 and a safety offset of 60 at 48000 Hz this gives 672 /
// 48000 × 1000 = 14 ms.
std::optional<double> latencyMs(const CoreAudioDeviceInfo& info, std::optional<int64_t> bufferFrames,
                                const std::optional<int64_t>& latency, const std::optional<int64_t>& safetyOffset) {
  if (!info.nominalSampleRate) return std::nullopt;
  const int64_t frames =
      bufferFrames && *bufferFrames >= 1 ? *bufferFrames : info.bufferFrameSize.value_or(0);
  const double total = static_cast<double>(frames) + static_cast<double>(latency.value_or(0)) +
                       static_cast<double>(safetyOffset.value_or(0));
  return total / *info.nominalSampleRate * 1000.0;
}

// The shifted seed is mixed back in, so the order of the calls affects the result. Unsigned
// arithmetic wraps, so overflow is well defined.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void combineOptional(size_t& seed, const std::optional<T>& value) {
  // Presence goes in before the value, so that an absent field and a present 0 feed different
  // input to the hash.
  combine(seed, value.has_value());
  if (value) combine(seed, std::hash<T>{}(*value));
}

}  // namespace

std::optional<double> CoreAudioDeviceInfo::inputLatencyMs(std::optional<int64_t> bufferFrames) const {
  return latencyMs(*this, bufferFrames, inputLatencyFrames, inputSafetyOffsetFrames);
}

std::optional<double> CoreAudioDeviceInfo::outputLatencyMs(std::optional<int64_t> bufferFrames) const {
  return latencyMs(*this, bufferFrames, outputLatencyFrames, outputSafetyOffsetFrames);
}

std::optional<double> CoreAudioDeviceInfo::roundTripLatencyMs() const {
  const auto in = inputLatencyMs();
  const auto out = outputLatencyMs();
  // Both sides need the same nominal rate, so they are present or absent together. The buffer
  // counts once in each direction: 480 frames at 48000 Hz with no other latency give 10 + 10 = 20
  // ms.
  if (!in || !out) return std::nullopt;
  return *in + *out;
}

bool CoreAudioDeviceInfo::isDanteVirtualDevice() const {
  // The two words need not stand together or in the same field: one may come from the name and the
  // other from the uid.
  const std::string text = platform::lowercased(name + " " + uid);
  return text.find("dante") != std::string::npos && text.find("virtual") != std::string::npos;
}

std::string CoreAudioDeviceInfo::sampleRateSuffix() const {
  // Written as a negated comparison so that a NaN rate is rejected too.
  if (!nominalSampleRate || !(*nominalSampleRate > 0)) return {};
  const double k = *nominalSampleRate / 1000.0;
  // to_chars, not printf: a comma-decimal user locale must not turn this
  // into "44,1 kHz".
  char text[64];
  // Whole kilohertz values get no decimals and others get one: 48000 becomes "48", 44100 becomes
  // "44.1".
  auto [end, error] = std::to_chars(text, text + sizeof text, k, std::chars_format::fixed, k == std::round(k) ? 0 : 1);
  if (error != std::errc()) return {};
  return std::string(" \u00B7 ") + std::string(text, end) + " kHz";
}

std::string CoreAudioDeviceInfo::channelSummary() const {
  std::string channels;
  // The input source is the starting choice. Any device with outputs switches to the output
  // source, so a two-way device shows the name of its output side.
  const std::optional<std::string>* source = &inputDataSourceName;
  if (inputChannels >= 1 && outputChannels >= 1) {
    channels = std::to_string(inputChannels) + " in / " + std::to_string(outputChannels) + " out";
    source = &outputDataSourceName;
  } else if (inputChannels >= 1) {
    channels = std::to_string(inputChannels) + " in";
  } else if (outputChannels >= 1) {
    channels = std::to_string(outputChannels) + " out";
    source = &outputDataSourceName;
  } else {
    channels = "no channels";
  }
  std::string label = name;
  // A source that matches the device name apart from case is left out, which avoids labels such as
  // "Speakers (Speakers)".
  if (*source && !(*source)->empty() && platform::localizedCaseInsensitiveCompare(**source, name) != 0) {
    label += " (" + **source + ")";
  }
  return label + " \u00B7 " + channels + sampleRateSuffix();
}

}  // namespace ardvex::devices

size_t std::hash<ardvex::devices::CoreAudioDeviceInfo>::operator()(
    const ardvex::devices::CoreAudioDeviceInfo& info) const noexcept {
  using ardvex::devices::CoreAudioDeviceInfo;
  // Omitting a field here would only cause more collisions, but mixing in something that equality
  // ignores would break lookups in hashed containers.
  size_t seed = 0;
  ardvex::devices::combine(seed, std::hash<uint32_t>{}(info.id));
  ardvex::devices::combine(seed, std::hash<std::string>{}(info.uid));
  ardvex::devices::combine(seed, std::hash<std::string>{}(info.name));
  ardvex::devices::combine(seed, std::hash<int64_t>{}(info.inputChannels));
  ardvex::devices::combine(seed, std::hash<int64_t>{}(info.outputChannels));
  // 0.0 and -0.0 compare equal, so they must hash alike.
  std::optional<double> rate = info.nominalSampleRate;
  if (rate && *rate == 0) rate = 0.0;
  ardvex::devices::combineOptional(seed, rate);
  ardvex::devices::combineOptional(seed, info.bufferFrameSize);
  ardvex::devices::combineOptional(seed, info.inputLatencyFrames);
  ardvex::devices::combineOptional(seed, info.outputLatencyFrames);
  ardvex::devices::combineOptional(seed, info.inputSafetyOffsetFrames);
  ardvex::devices::combineOptional(seed, info.outputSafetyOffsetFrames);
  ardvex::devices::combineOptional(seed, info.inputDataSourceName);
  ardvex::devices::combineOptional(seed, info.outputDataSourceName);
  return seed;
}

/*
 * Translates the settings enumerations to their stored texts, labels and amounts, and back. Most
 * of it rests on tables indexed by the enumerator's integer value, so table order and enum order
 * have to agree. The way back is a linear search for an exact text that gives nothing on a miss,
 * while the lenient decoders turn a miss into a default. Sample rates need no table for their raw
 * value, since the enumerator is the rate in Hz.
 */
#include "ArdvexApp/state/model/SettingEnumerations.h"

namespace ardvex::app {
namespace {

// In the order of TransmitStreamMode: pcm16 is 2 and finds "PCM 16". The lenient decoder repeats
// these texts as literals, so a text changed here has to change there too, or stored modes would
// fall back to audio.
constexpr std::string_view kModeTexts[] = {"Audio", "Voice", "PCM 16", "PCM 24", "PCM Float32"};

// In the order of EncoderBitRate: index 0 is the default and kbps160, index 4, finds "160 kbps".
constexpr std::string_view kBitRateTexts[] = {"Default",  "64 kbps",  "96 kbps",  "128 kbps", "160 kbps", "192 kbps",
                                              "224 kbps", "256 kbps", "288 kbps", "320 kbps", "352 kbps", "384 kbps",
                                              "416 kbps", "448 kbps", "480 kbps", "512 kbps"};

struct AutoSaveEntry {
  std::string_view raw;
  // Zero is a marker and not a period: interval() turns it into nothing.
  int64_t seconds;  // 0: none
  std::string_view label;
};
// One row per AutoSaveInterval, in enum order, because three accessors index it directly: h2 is 7
// and finds 7200 seconds and "2 h".
constexpr AutoSaveEntry kAutoSave[] = {
    {"off", 0, "Off"},         {"m1", 60, "1 min"},     {"m5", 300, "5 min"},     {"m10", 600, "10 min"},
    {"m20", 1200, "20 min"},   {"m40", 2400, "40 min"}, {"m60", 3600, "1 h"},     {"h2", 7200, "2 h"},
    {"h4", 14400, "4 h"},      {"h6", 21600, "6 h"},    {"h12", 43200, "12 h"},   {"h24", 86400, "24 h"},
};

constexpr std::string_view kTabTexts[] = {"General Settings", "Connections", "Receive", "Transmit"};

// The position of the match becomes the enumerator, and N comes from the table itself. The
// comparison is by bytes, so "audio" does not find "Audio".
template <class Enum, size_t N>
std::optional<Enum> fromTexts(const std::string_view (&texts)[N], std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(TransmitStreamMode mode) { return kModeTexts[static_cast<int>(mode)]; }

std::optional<TransmitStreamMode> transmitStreamModeFromRawValue(std::string_view text) {
  return fromTexts<TransmitStreamMode>(kModeTexts, text);
}

TransmitStreamMode decodeLenientTransmitStreamMode(std::string_view text) {
  if (text == "Audio" || text == "Opus Audio") return TransmitStreamMode::audio;
  if (text == "Voice" || text == "Opus Voice") return TransmitStreamMode::voice;
  if (text == "PCM 16") return TransmitStreamMode::pcm16;
  if (text == "PCM 24") return TransmitStreamMode::pcm24;
  if (text == "PCM Float32" || text == "PCM" || text == "PCM / Uncompressed") return TransmitStreamMode::pcmFloat32;
  return TransmitStreamMode::audio;
}

std::array<EncoderBitRate, kEncoderBitRateCount> allEncoderBitRates() {
  std::array<EncoderBitRate, kEncoderBitRateCount> all{};
  // Counting from 0 reaches each rate because the enumerators have no explicit values and so run
  // without gaps.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<EncoderBitRate>(i);
  return all;
}

std::string_view rawValue(EncoderBitRate rate) { return kBitRateTexts[static_cast<int>(rate)]; }

std::optional<EncoderBitRate> encoderBitRateFromRawValue(std::string_view text) {
  return fromTexts<EncoderBitRate>(kBitRateTexts, text);
}

EncoderBitRate decodeLenientEncoderBitRate(std::string_view text) {
  // The two older texts are not in the table, so they are tested first; the lookup alone would
  // turn them into defaultRate.
  if (text == "Low") return EncoderBitRate::kbps64;
  if (text == "High") return EncoderBitRate::kbps128;
  return encoderBitRateFromRawValue(text).value_or(EncoderBitRate::defaultRate);
}

int32_t bitsPerSecondPerChannel(EncoderBitRate rate) {
  // 64 kbps and up in steps of 32; the default is 128.
  int index = static_cast<int>(rate);
  // Index 2 (kbps96) gives 32000 + 64000 = 96000 and index 15 gives 512000. A rate off the even 32
  // kbps grid would break this formula; index 0 needs its own case, as the formula would give
  // 32000.
  return index == 0 ? 128000 : 32000 + 32000 * index;
}

std::array<AutoSaveInterval, kAutoSaveIntervalCount> allAutoSaveIntervals() {
  std::array<AutoSaveInterval, kAutoSaveIntervalCount> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<AutoSaveInterval>(i);
  return all;
}

std::string_view rawValue(AutoSaveInterval value) { return kAutoSave[static_cast<int>(value)].raw; }

std::optional<AutoSaveInterval> autoSaveIntervalFromRawValue(std::string_view text) {
  for (size_t i = 0; i < kAutoSaveIntervalCount; ++i) {
    if (kAutoSave[i].raw == text) return static_cast<AutoSaveInterval>(i);
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> interval(AutoSaveInterval value) {
  int64_t seconds = kAutoSave[static_cast<int>(value)].seconds;
  // "off" yields no period at all, so a caller cannot take it for an interval of zero seconds.
  if (seconds == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::string_view label(AutoSaveInterval value) { return kAutoSave[static_cast<int>(value)].label; }

std::optional<ConnectSampleRate> connectSampleRateFromRawValue(int64_t hz) {
  for (auto rate : kAllConnectSampleRates) {
    // The enumerator's value is widened to 64 bits for the comparison; the argument is not
    // narrowed, so a number beyond 32 bits cannot match by wrapping.
    if (rawValue(rate) == hz) return rate;
  }
  return std::nullopt;
}

std::string_view label(ConnectSampleRate rate) {
  switch (rate) {
    case ConnectSampleRate::rate44100: return "44.1 kHz";
    case ConnectSampleRate::rate48000: return "48 kHz";
    case ConnectSampleRate::rate96000: return "96 kHz";
  }
  // Reached only with a value that is none of the enumerators, as a cast could produce.
  return "48 kHz";
}

std::string_view rawValue(WorkspaceTab tab) { return kTabTexts[static_cast<int>(tab)]; }

std::optional<WorkspaceTab> workspaceTabFromRawValue(std::string_view text) {
  return fromTexts<WorkspaceTab>(kTabTexts, text);
}

}  // namespace ardvex::app

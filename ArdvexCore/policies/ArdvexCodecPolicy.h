#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Rules for sample rates, packet latencies, receive buffers, frame arithmetic
// and the Opus encoder settings. Pure functions; any thread may call them.
namespace ardvex::ArdvexCodecPolicy {

inline constexpr int64_t defaultSampleRate = 48000;     // Hz
inline constexpr int64_t defaultOpusBitRate = 128000;   // bit/s
inline constexpr int64_t maxFramesPerPacket = 2880;     // 60 ms at 48 kHz, the longest Opus frame
inline constexpr std::array<double, 4> packetLatencyOptionsMs = {2.5, 5.0, 10.0, 20.0};
inline constexpr double minimumPacketLatencyMs = 2.5;
inline constexpr double minimumReceiveBufferMs = 5.0;
inline constexpr double maximumReceiveBufferMs = 60000.0;
// Packet latencies up to this value count as the 2.5 ms class.
inline constexpr double lowLatencyThresholdMs = 2.51;

namespace detail {
// 5, 10 and 20, then every multiple of 20 from 40 through 60000.
inline constexpr std::size_t kReceiveBufferOptionCount = 3 + (60000 - 40) / 20 + 1;

constexpr std::array<double, kReceiveBufferOptionCount> makeReceiveBufferOptionsMs() {
  std::array<double, kReceiveBufferOptionCount> options{};
  options[0] = 5.0;
  options[1] = 10.0;
  options[2] = 20.0;
  for (std::size_t i = 3; i < options.size(); ++i) options[i] = 40.0 + 20.0 * static_cast<double>(i - 3);
  return options;
}
}  // namespace detail

// The selectable receive buffers in ms, ascending (3002 entries). Built at
// compile time rather than on first use: the list never changes, and a
// constant needs no lock and no allocation when a realtime caller reads it.
inline constexpr std::array<double, detail::kReceiveBufferOptionCount> receiveBufferOptionsMs =
    detail::makeReceiveBufferOptionsMs();

// round(milliseconds x sampleRate / 1000), halves away from zero, at least 1.
int64_t frameCount(double milliseconds, int64_t sampleRate);

// round(frames x toRate / fromRate), at least 1, when all three are at least
// 1; otherwise max(frames, 1).
int64_t convertedFrameCount(int64_t frames, int64_t toRate, int64_t fromRate);

// True for the Opus frame sizes at 48 kHz: 120, 240, 480, 960, 1920, 2880.
bool isValidOpusFrameSize(int64_t frames);

// Opus encoder complexity 0...10 for a transmit session: cheaper for short
// packets with many channels, 7 for voice.
int opusComplexity(bool voiceMode, int64_t channelCount, double packetIntervalMs);

// ms limited to 5 ... 60000 (5 for anything at or below 5).
double clampReceiveBufferMs(double ms);

// The entry of receiveBufferOptionsMs nearest to the clamped value; a tie
// picks the smaller entry.
double nearestReceiveBufferMs(double ms);

}  // namespace ardvex::ArdvexCodecPolicy

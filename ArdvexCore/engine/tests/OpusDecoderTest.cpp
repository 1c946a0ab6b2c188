/*
 * Runs sine tones through a real Opus encoder and back through the decoder wrapper, then judges
 * the decoded samples and the errors. Packets come from encodeFrames(), where the index is the
 * frame number, and go to a decoder from makeDecoder() in that order, because both ends carry
 * state from one frame to the next. fitTone() measures level and purity. Other tests cover
 * concealment, forward error correction, library error codes, what reset() clears, and the
 * deep-redundancy types in a build without models.
 */
#include "ArdvexCore/engine/OpusDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "ArdvexCore/engine/OpusDREDState.h"
#include "ArdvexCore/engine/tests/OpusTestSignals.h"

namespace ardvex::engine {
namespace {

constexpr int32_t kFrames = 960;  // 20 ms at 48 kHz

OpusDecoder makeDecoder() {
  auto made = OpusDecoder::create(48000, 1);
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
  // compile only in void functions.
  EXPECT_TRUE(made.ok()) << made.error().description();
  return std::move(made).value();
}

// Encodes `frameCount` consecutive frames of `signal(startFrame)`.
template <typename Signal>
std::vector<std::vector<uint8_t>> encodeFrames(OpusEncoder& encoder, size_t frameCount, Signal signal) {
  std::vector<std::vector<uint8_t>> packets;
  for (size_t frame = 0; frame < frameCount; ++frame) {
    std::vector<uint8_t> packet(4000);
    const auto bytes = encoder.encode(signal(frame * kFrames), kFrames, packet);
    EXPECT_TRUE(bytes.ok());
    // Cuts the buffer to the bytes written. A failed encode leaves an empty packet in its place,
    // so that packets[i] still belongs to frame i.
    packet.resize(bytes.ok() ? static_cast<size_t>(bytes.value()) : 0);
    packets.push_back(std::move(packet));
  }
  return packets;
}

// Least-squares amplitude of a sine at `hertz` in `samples`, and the power of
// what remains once it is taken away, relative to the signal's.
struct ToneFit {
  double amplitude = 0;
  double residualRatio = 1;
};

// Projects the samples on a sine and a cosine and scales by 2 / n, which is the least-squares fit
// when the samples span whole periods of `hertz`. The 24000 samples used below hold 500 periods at
// 1000 Hz and 550 at 1100 Hz. Needs at least one sample, since n divides.
ToneFit fitTone(const std::vector<float>& samples, double hertz) {
  double sinSum = 0;
  double cosSum = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hertz * static_cast<double>(i) / 48000.0;
    sinSum += samples[i] * std::sin(phase);
    cosSum += samples[i] * std::cos(phase);
  }
  const double n = static_cast<double>(samples.size());
  const double a = 2 * sinSum / n;
  const double b = 2 * cosSum / n;
  double signal = 0;
  double residual = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hertz * static_cast<double>(i) / 48000.0;
    const double r = samples[i] - (a * std::sin(phase) + b * std::cos(phase));
    signal += double{samples[i]} * samples[i];
    residual += r * r;
  }
  return {std::hypot(a, b), signal > 0 ? residual / signal : 1};
}

TEST(OpusDecoderTest, MonoToneSurvivesTheRoundTrip) {
  constexpr double kHertz = 1000;
  constexpr double kAmplitude = 0.5;
  OpusEncoder encoder = makeTestEncoder(OpusApplication::audio);
  ASSERT_TRUE(encoder.setBitrate(64000).ok());
  const auto packets =
      encodeFrames(encoder, 50, [&](size_t start) { return testTone(kHertz, kAmplitude, kFrames, start); });

  OpusDecoder decoder = makeDecoder();
  std::vector<float> decoded;
  std::vector<float> frame(kFrames);
  for (const auto& packet : packets) {
    // An empty packet would be decoded as a loss and filled by concealment, which could pass for a
    // decoded tone.
    ASSERT_FALSE(packet.empty());
    const auto samples = decoder.decode(packet, frame, kFrames, false);
    ASSERT_TRUE(samples.ok()) << samples.error().description();
    ASSERT_EQ(samples.value(), kFrames);
    decoded.insert(decoded.end(), frame.begin(), frame.end());
  }
  // The second half, well past the codec's start-up and look-ahead.
  const std::vector<float> steady(decoded.begin() + static_cast<ptrdiff_t>(decoded.size() / 2), decoded.end());
  const ToneFit fit = fitTone(steady, kHertz);
  EXPECT_NEAR(20 * std::log10(fit.amplitude / kAmplitude), 0.0, 1.0);  // level within 1 dB
  EXPECT_LT(fit.residualRatio, 0.01) << "anything but the tone stays 20 dB below it";
  // Beside the tone, at neighbouring frequencies, there is nothing.
  EXPECT_LT(fitTone(steady, kHertz * 1.1).amplitude, kAmplitude * 0.05);
}

TEST(OpusDecoderTest, EmptyPacketConcealsAndFecRestoresThePreviousFrame) {
  OpusEncoder encoder = makeTestEncoder(OpusApplication::voip);
  ASSERT_TRUE(encoder.setBitrate(32000).ok());
  ASSERT_TRUE(encoder.setInbandFEC(true).ok());
  // libopus adds redundancy only when it expects losses, so enabling FEC needs this setting with
  // it.
  ASSERT_TRUE(encoder.setPacketLossPercent(10).ok());
  const auto packets =
      encodeFrames(encoder, 10, [](size_t start) { return testTone(300, 0.5, kFrames, start); });

  OpusDecoder decoder = makeDecoder();
  std::vector<float> frame(kFrames);
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(decoder.decode(packets[i], frame, kFrames, false).ok());
  // Frame 8 lost: conceal it, then take frame 8 again from frame 9's FEC.
  std::fill(frame.begin(), frame.end(), 0.0f);
  const auto concealed = decoder.decode({}, frame, kFrames, false);
  ASSERT_TRUE(concealed.ok());
  EXPECT_EQ(concealed.value(), kFrames);
  EXPECT_GT(*std::max_element(frame.begin(), frame.end()), 0.05f) << "concealment continues the tone";
  // The last argument asks for the frame before the given packet, so packet 9 yields frame 8. The
  // frame count has to be the length of the lost frame, 960.
  const auto restored = decoder.decode(packets[9], frame, kFrames, true);
  ASSERT_TRUE(restored.ok()) << restored.error().description();
  EXPECT_EQ(restored.value(), kFrames);
}

TEST(OpusDecoderTest, DecodeFailuresCarryTheLibraryCode) {
  OpusDecoder decoder = makeDecoder();
  std::vector<float> frame(kFrames);
  // Code 3 (any number of frames) with a frame count of 0.
  const uint8_t corrupt[] = {0x03, 0x00};
  // libopus gets no output capacity in its decode call, so the short buffer has to be caught from
  // the span's size. The third case fails because concealment works in steps of 2.5 ms, 120
  // samples at 48 kHz, and 100 is no multiple of that.
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    size_t pcmSamples;
    int32_t frames;
    int32_t code;
  } cases[] = {
      {"corrupt packet", {std::begin(corrupt), std::end(corrupt)}, kFrames, kFrames, OPUS_INVALID_PACKET},
      {"output shorter than the frame", {}, kFrames - 1, kFrames, OPUS_BAD_ARG},
      {"frame size below one packet", {}, kFrames, 100, OPUS_BAD_ARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decoder.decode(c.packet, std::span(frame).first(c.pcmSamples), c.frames, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), OpusError::decodeFailed(c.code));
  }
  EXPECT_EQ(OpusDecoder::create(44100, 1).error(), OpusError::createFailed(OPUS_BAD_ARG));
}

// A tone far above full scale at a frequency whose peaks straddle frame ends:
// the soft clipper is still bending the wave when a frame ends and keeps its
// curve for the next, until reset.
TEST(OpusDecoderTest, ResetClearsTheSoftClipMemory) {
  OpusEncoder encoder = makeTestEncoder(OpusApplication::audio);
  ASSERT_TRUE(encoder.setBitrate(128000).ok());
  const auto packets =
      encodeFrames(encoder, 10, [](size_t start) { return testTone(62.5, 4.0, kFrames, start); });
  OpusDecoder decoder = makeDecoder();
  ASSERT_EQ(decoder.softClipMemory().size(), 1u);
  EXPECT_EQ(decoder.softClipMemory()[0], 0.0f);
  std::vector<float> frame(kFrames);
  bool remembered = false;
  // 62.5 Hz has a period of 768 samples, so a frame of 960 holds 1.25 periods and each frame end
  // falls a quarter period further on. The loop stops at the first non-zero memory, before a later
  // frame can clear it.
  for (size_t i = 0; i < packets.size() && !remembered; ++i) {
    ASSERT_TRUE(decoder.decode(packets[i], frame, kFrames, false).ok());
    EXPECT_LE(*std::max_element(frame.begin(), frame.end()), 1.0f);
    EXPECT_GE(*std::min_element(frame.begin(), frame.end()), -1.0f);
    remembered = decoder.softClipMemory()[0] != 0.0f;
  }
  ASSERT_TRUE(remembered) << "no frame ended while clipping";
  ASSERT_TRUE(decoder.reset().ok());
  EXPECT_EQ(decoder.softClipMemory()[0], 0.0f);
}

// After reset the decoder must decode like a fresh one.
TEST(OpusDecoderTest, ResetForgetsEarlierFrames) {
  OpusEncoder encoder = makeTestEncoder(OpusApplication::audio);
  const auto packets =
      encodeFrames(encoder, 6, [](size_t start) { return testTone(440, 0.5, kFrames, start); });
  OpusDecoder used = makeDecoder();
  std::vector<float> frame(kFrames);
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(used.decode(packets[i], frame, kFrames, false).ok());
  ASSERT_TRUE(used.reset().ok());
  std::vector<float> afterReset(kFrames);
  std::vector<float> fromFresh(kFrames);
  ASSERT_TRUE(used.decode(packets[5], afterReset, kFrames, false).ok());
  // Both decoders meet packet 5 with no past, so the same arithmetic has to give the same floats
  // and the comparison can be exact. A leftover of frames 0 to 4 would show up as a difference.
  OpusDecoder fresh = makeDecoder();
  ASSERT_TRUE(fresh.decode(packets[5], fromFresh, kFrames, false).ok());
  EXPECT_EQ(afterReset, fromFresh);
}

// Built without deep-redundancy models: the parser is a stub and everything
// else answers "unimplemented".
TEST(OpusDecoderTest, DeepRedundancyIsUnavailable) {
  const auto state = OpusDREDState::create();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), OpusError::createFailed(OPUS_UNIMPLEMENTED));
  EXPECT_EQ(state.error().description(), "opus_encoder_create/decoder_create failed: request not implemented");

  auto parser = OpusDREDDecoderState::create();
  ASSERT_TRUE(parser.ok()) << parser.error().description();
  EXPECT_NE(parser.value().handle(), nullptr);
}

}  // namespace
}  // namespace ardvex::engine

/*
 * Checks the encoder wrapper against libopus itself: settings go in through the wrapper and are
 * read back by query(), which asks the library directly through the control shim. Creation,
 * settings and encoding are each tried with values that are refused, and the error has to be of
 * the kind that belongs to the failing operation. The reset test compares a packet byte by byte
 * with that of a fresh encoder, which works because equal state and equal input give equal output.
 */
#include "ArdvexCore/engine/OpusEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ArdvexCore/engine/tests/OpusTestSignals.h"
#include "ArdvexCore/native/OpusControlShims.h"

namespace ardvex::engine {
namespace {

constexpr int32_t kEncodeFrames = 960;  // 20 ms at 48 kHz

// Reads a setting back through the library's own query.
int32_t query(const OpusEncoder& encoder, int32_t request) {
  // A value that none of the settings here can take, so a query that writes nothing cannot pass
  // for a real reading.
  int32_t value = -12345;
  EXPECT_EQ(opusEncoderCtlPointer(encoder.handle(), request, &value), OPUS_OK) << request;
  return value;
}

TEST(OpusEncoderTest, CreationRefusedByTheLibraryGivesItsCode) {
  const struct {
    int32_t sampleRate;
    int32_t channels;
    int32_t application;
  } cases[] = {
      {44100, 1, 2049},  // not an Opus rate
      {48000, 3, 2049},  // one state codes at most two channels
      {48000, 0, 2049},
      {48000, 1, 2050},  // not an application
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, " << c.channels << " ch, application " << c.application);
    const auto made = OpusEncoder::create(c.sampleRate, c.channels, static_cast<OpusApplication>(c.application));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), OpusError::createFailed(OPUS_BAD_ARG));
  }
  auto made = OpusEncoder::create(24000, 2, OpusApplication::lowDelay);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().sampleRate(), 24000);
  EXPECT_EQ(made.value().channels(), 2);
  EXPECT_EQ(query(made.value(), 4001), 2051);  // the application the state was made with
}

// Each setter must reach its own request with its own value: read back
// through the matching query, from a value the library would not hold by
// default (each boolean both ways).
TEST(OpusEncoderTest, EachSetterReachesItsRequest) {
  // One encoder runs through the whole table, so each case starts from the settings the earlier
  // ones left. A pair such as VBR off, then on, therefore checks a real change both ways.
  OpusEncoder encoder = makeTestEncoder(OpusApplication::audio);
  const struct {
    const char* name;
    std::function<OpusStatus(OpusEncoder&)> apply;
    int32_t queryRequest;
    int32_t expected;
  } cases[] = {
      {"complexity 3", [](OpusEncoder& e) { return e.setComplexity(3); }, 4011, 3},
      {"complexity 0", [](OpusEncoder& e) { return e.setComplexity(0); }, 4011, 0},
      {"signal voice", [](OpusEncoder& e) { return e.setSignal(true); }, 4025, 3001},
      {"signal music", [](OpusEncoder& e) { return e.setSignal(false); }, 4025, 3002},
      {"bit rate", [](OpusEncoder& e) { return e.setBitrate(96000); }, 4003, 96000},
      {"VBR off", [](OpusEncoder& e) { return e.setVBR(false); }, 4007, 0},
      {"VBR on", [](OpusEncoder& e) { return e.setVBR(true); }, 4007, 1},
      {"VBR unconstrained", [](OpusEncoder& e) { return e.setVBRConstraint(false); }, 4021, 0},
      {"VBR constrained", [](OpusEncoder& e) { return e.setVBRConstraint(true); }, 4021, 1},
      {"in-band FEC on", [](OpusEncoder& e) { return e.setInbandFEC(true); }, 4013, 1},
      {"in-band FEC off", [](OpusEncoder& e) { return e.setInbandFEC(false); }, 4013, 0},
      {"packet loss", [](OpusEncoder& e) { return e.setPacketLossPercent(10); }, 4015, 10},
      {"DTX on", [](OpusEncoder& e) { return e.setDTX(true); }, 4017, 1},
      {"DTX off", [](OpusEncoder& e) { return e.setDTX(false); }, 4017, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpusStatus status = c.apply(encoder);
    ASSERT_TRUE(status.ok()) << status.error().description();
    EXPECT_EQ(query(encoder, c.queryRequest), c.expected);
  }
  auto bitrate = encoder.bitrate();
  ASSERT_TRUE(bitrate.ok());
  // Still the 96000 of the fifth case, so none of the nine setters applied after it disturbed the
  // bit rate.
  EXPECT_EQ(bitrate.value(), 96000);

  // Full band is the library's default limit: narrow it first so that the
  // setter has something to undo.
  ASSERT_EQ(opusEncoderCtlInt(encoder.handle(), 4004, 1101), OPUS_OK);
  ASSERT_EQ(query(encoder, 4005), 1101);
  ASSERT_TRUE(encoder.setMaxBandwidthFullband().ok());
  EXPECT_EQ(query(encoder, 4005), 1105);
}

TEST(OpusEncoderTest, ValuesTheLibraryRefusesBecomeCtlFailed) {
  OpusEncoder encoder = makeTestEncoder(OpusApplication::audio);
  // Complexity runs from 0 to 10 and the loss from 0 to 100 percent, so 11 and 101 are the first
  // values beyond. For the bit rate libopus keeps a few negative numbers as special settings, and
  // -5 is not one of them.
  const struct {
    const char* name;
    std::function<OpusStatus(OpusEncoder&)> apply;
    int32_t code;
  } cases[] = {
      {"complexity 11", [](OpusEncoder& e) { return e.setComplexity(11); }, OPUS_BAD_ARG},
      {"bit rate -5", [](OpusEncoder& e) { return e.setBitrate(-5); }, OPUS_BAD_ARG},
      {"packet loss 101 %", [](OpusEncoder& e) { return e.setPacketLossPercent(101); }, OPUS_BAD_ARG},
      // The linked libopus predates deep redundancy: the request itself is
      // unknown to it.
      {"DRED duration 50", [](OpusEncoder& e) { return e.setDREDDuration(50); }, OPUS_UNIMPLEMENTED},
      {"DRED duration 0", [](OpusEncoder& e) { return e.setDREDDuration(0); }, OPUS_UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpusStatus status = c.apply(encoder);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), OpusError::ctlFailed(c.code));
  }
  // The same request sent without the wrapper gives the same code, which shows that the refusal
  // comes from the library.
  EXPECT_EQ(opusEncoderCtlInt(encoder.handle(), 4050, 50), OPUS_UNIMPLEMENTED);
  // A refused value leaves the setting as it was.
  EXPECT_EQ(query(encoder, 4015), 0);
}

// After reset the encoder must code exactly like a fresh one with the same
// settings: the history of earlier frames is gone.
TEST(OpusEncoderTest, ResetForgetsEarlierFramesButKeepsSettings) {
  // Returns nothing so that ASSERT can be used inside. A failed ASSERT leaves only this lambda,
  // and the test goes on after the call.
  const auto configure = [](OpusEncoder& encoder) {
    ASSERT_TRUE(encoder.setBitrate(48000).ok());
    ASSERT_TRUE(encoder.setComplexity(5).ok());
  };
  OpusEncoder used = makeTestEncoder(OpusApplication::audio);
  configure(used);
  std::vector<uint8_t> scratch(4000);
  for (size_t frame = 0; frame < 5; ++frame) {
    const auto samples = testTone(440, 0.5, kEncodeFrames, frame * kEncodeFrames);
    ASSERT_TRUE(used.encode(samples, kEncodeFrames, scratch).ok());
  }
  ASSERT_TRUE(used.reset().ok());

  OpusEncoder fresh = makeTestEncoder(OpusApplication::audio);
  configure(fresh);
  // Another tone than the 440 Hz coded before, from its first sample, so both encoders get
  // identical input.
  const auto samples = testTone(1000, 0.5, kEncodeFrames);
  std::vector<uint8_t> afterReset(4000);
  std::vector<uint8_t> fromFresh(4000);
  const auto resetBytes = used.encode(samples, kEncodeFrames, afterReset);
  const auto freshBytes = fresh.encode(samples, kEncodeFrames, fromFresh);
  ASSERT_TRUE(resetBytes.ok() && freshBytes.ok());
  // Cut to the bytes written, so the comparison covers the packet lengths as well as their
  // contents.
  afterReset.resize(static_cast<size_t>(resetBytes.value()));
  fromFresh.resize(static_cast<size_t>(freshBytes.value()));
  EXPECT_EQ(afterReset, fromFresh);
  EXPECT_EQ(query(used, 4011), 5);
}

TEST(OpusEncoderTest, EncodeFailuresCarryTheLibraryCode) {
  OpusEncoder encoder = makeTestEncoder(OpusApplication::audio);
  std::vector<uint8_t> output(4000);
  const auto samples = testTone(1000, 0.5, kEncodeFrames);
  // 100 frames and -1 are no Opus durations. The second case offers 959 samples for a frame of
  // 960; libopus gets only a pointer and a frame size, so the shortage has to be found from the
  // span before the samples are read.
  const struct {
    const char* name;
    int32_t frames;
    size_t pcmFrames;
  } cases[] = {
      {"100 frames is not an Opus frame", 100, kEncodeFrames},
      {"fewer samples than the frame", kEncodeFrames, kEncodeFrames - 1},
      {"negative frame size", -1, kEncodeFrames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = encoder.encode(std::span(samples).first(c.pcmFrames), c.frames, output);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), OpusError::encodeFailed(OPUS_BAD_ARG));
  }
  // With no room at all, only the kind of error is fixed here and the library's code is left open.
  const auto noRoom = encoder.encode(samples, kEncodeFrames, std::span(output).first(0));
  ASSERT_FALSE(noRoom.ok());
  EXPECT_EQ(noRoom.error().kind(), OpusError::Kind::encodeFailed);
}

}  // namespace
}  // namespace ardvex::engine

// The smallest buffer setting (5 ms) on a clean link: on one clock it plays
// at a packet and a period past what the devices add by themselves, plus a
// millisecond at most; between two clocks it stays clean. Larger settings
// keep what they ask for.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"

namespace ardvex::engine {
namespace {

constexpr uint32_t kPeriod = 128;

struct Played {
  double latencyFrames = 0;  // capture to render, from the devices' time stamps
  double ownFrames = 0;      // the same for a frame played at its own position
  double snrDb = 0;
};

Played playOnOneClock(int64_t packetFrames, double bufferMs) {
  InProcessEngineRoad road({.packetFrames = packetFrames,
                            .periodFrames = kPeriod,
                            .sync = true,
                            .recordFrames = 48000 * 4,
                            .receiveBufferMs = bufferMs,
                            .channels = 3});
  road.receiver->recordHALOutputCallback(kPeriod, 0);
  road.run(3 * 48000 / kPeriod);
  const int64_t m = 2 * 48000;
  const int64_t d = road.delayAt(m, 4800);
  return {road.latencyFramesAt(m, d), road.latencyFramesAt(m, 0), road.snrDb(0, d, m, m + 4800)};
}

TEST(PlayoutFloorTest, TheSmallestSettingPlaysAtPacketPlusOnePeriodOnOneClock) {
  for (const int64_t packet : {int64_t{120}, int64_t{240}, int64_t{480}}) {
    SCOPED_TRACE(std::to_string(packet) + "-frame packets");
    const Played p = playOnOneClock(packet, 5);
    EXPECT_GT(p.snrDb, 100.0);
    EXPECT_LE(p.latencyFrames, p.ownFrames + static_cast<double>(packet + kPeriod) + 48.0);
    std::printf("  %lld-frame packets at 5 ms: %.0f frames, %.0f of them the devices' own\n",
                static_cast<long long>(packet), p.latencyFrames, p.ownFrames);
  }
}

TEST(PlayoutFloorTest, ALargerSettingKeepsWhatItAsksFor) {
  // 10 ms of 2.5 ms packets: four blocks ahead of the reader at the
  // highest, 480 frames, where the floor holds a period, a block and 24
  // frames (272): the difference is all the setting's.
  const Played floor = playOnOneClock(120, 5);
  const Played ten = playOnOneClock(120, 10);
  EXPECT_GT(ten.snrDb, 100.0);
  EXPECT_NEAR(ten.latencyFrames - floor.latencyFrames, 480.0 - (128 + 120 + 24), 1.0);
}

// An automatic buffer on a clean link at the long periods a desktop graph
// runs (1024 frames, 21.3 ms, against 10 ms packets): the sender's capture
// comes a period at a time and its packets within the next, so a receiver
// needs about a period and a packet; the buffer may add 10 ms of margin
// beyond those, no more, and plays clean.
TEST(PlayoutFloorTest, AnAutomaticBufferAtLongPeriodsPlaysWithinAPacketAndAPeriodOfMargin) {
  constexpr uint32_t kLongPeriod = 1024;
  constexpr int64_t kPacket = 480;
  InProcessEngineRoad road({.packetFrames = kPacket,
                            .periodFrames = kLongPeriod,
                            .sync = true,
                            .recordFrames = 48000 * 26,
                            .receiveBufferMs = 40,
                            .channels = 3});
  road.receiver->recordHALOutputCallback(kLongPeriod, 0);
  // Left to the engine, as the application leaves it by default.
  road.receiver->updateReceiveBuffers({{4242, 40.0}}, {{4242, true}}, {});
  road.run(25 * 48000 / kLongPeriod);
  for (const int64_t second : {int64_t{15}, int64_t{20}, int64_t{24}}) {
    SCOPED_TRACE("second " + std::to_string(second));
    const int64_t m = second * 48000;
    const int64_t d = road.delayAt(m, 9600);
    const double latency = road.latencyFramesAt(m, d);
    const double own = road.latencyFramesAt(m, 0);
    std::printf("  second %lld: %.0f frames, %.0f of them the devices' own\n", static_cast<long long>(second), latency,
                own);
    EXPECT_GT(road.snrDb(0, d, m - 48000 * 4, m + 4800), 100.0);
    EXPECT_LE(latency, own + static_cast<double>(kPacket + kLongPeriod) + 480.0);
  }
  const auto source = road.receiverPeer.source(4242);
  ASSERT_TRUE(source);
  EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
}

struct DriftCase {
  double ppm;
  uint32_t senderPeriod;
  int substeps;
  // The stream stays at 48 kHz: at 44.1 kHz the drift read's one filter
  // converts the rate as well, so it reads through its filter (and needs its
  // reach written ahead) even on one clock, and the arrivals' phase against
  // the calls slides as between two clocks.
  double outputRate = 48000;
  // The sender's device and its stream (2.5 ms packets of it).
  double streamRate = 48000;
};

std::string driftCaseName(const ::testing::TestParamInfo<DriftCase>& info) {
  const DriftCase& c = info.param;
  return std::string(c.ppm < 0 ? "Minus" : "Plus") + std::to_string(static_cast<int>(std::abs(c.ppm))) + "PpmSenderPeriods" +
         std::to_string(c.senderPeriod) + "Substeps" + std::to_string(c.substeps) +
         (c.outputRate == 48000 ? "" : "Output" + std::to_string(static_cast<int>(c.outputRate))) +
         (c.streamRate == 48000 ? "" : "Stream" + std::to_string(static_cast<int>(c.streamRate)));
}

// A minute each, so one case to a test: the shards share them out.
class PlayoutFloorDriftTest : public ::testing::TestWithParam<DriftCase> {};

TEST_P(PlayoutFloorDriftTest, TheSmallestSettingStaysCleanBetweenTwoClocks) {
  const DriftCase& c = GetParam();
  InProcessEngineRoad road({.packetFrames = static_cast<int64_t>(c.streamRate) / 400,
                            .periodFrames = c.senderPeriod,
                            .outputPeriodFrames = kPeriod,
                            .sync = true,
                            .senderPpm = c.ppm,
                            .recordFrames = 0,
                            .receiveBufferMs = 5,
                            .channels = 1,
                            .inputRate = c.streamRate,
                            .outputRate = c.outputRate,
                            .streamRate = static_cast<int64_t>(c.streamRate),
                            .senderSubsteps = c.substeps});
  road.receiver->recordHALOutputCallback(kPeriod, 0);
  int64_t ticks = 0;
  int64_t underrun = 0;
  int64_t concealed = 0;
  road.receiver->onDiagnostics = [&](const PCMAudioDiagnostics& d) {
    // After the start's fill.
    if (++ticks <= 2) return;
    underrun += d.underrunFramesPerSecond;
    concealed += d.concealedFramesPerSecond;
  };
  // A minute of the receiver's diagnostics ticks (the road ticks on the
  // sender's periods), after the start's two.
  for (int64_t i = 0; i < 70 * 48000 / kPeriod && ticks < 62; ++i) road.cycle();
  EXPECT_EQ(ticks, 62);
  EXPECT_EQ(underrun, 0);
  EXPECT_EQ(concealed, 0);
  const auto source = road.receiverPeer.source(4242);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->playout.diagSilenceFilledFrames(), 0);
}

// Sender periods of a packet against the receiver's 128 frames, and the
// same periods as the receiver's with the sender's cycles spread over them.
INSTANTIATE_TEST_SUITE_P(Drifts, PlayoutFloorDriftTest,
                         ::testing::Values(DriftCase{100, 120, 0}, DriftCase{-100, 120, 0}, DriftCase{100, kPeriod, 3},
                                           DriftCase{-100, kPeriod, 3}, DriftCase{0, kPeriod, 0, 44100},
                                           DriftCase{100, 120, 0, 44100}, DriftCase{-100, 120, 0, 44100},
                                           DriftCase{0, kPeriod, 0, 48000, 96000}, DriftCase{100, 240, 0, 48000, 96000},
                                           DriftCase{-100, 240, 0, 44100, 96000}),
                         driftCaseName);

}  // namespace
}  // namespace ardvex::engine

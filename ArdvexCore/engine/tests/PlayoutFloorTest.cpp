// The smallest buffer setting (5 ms) on a clean link: on one clock it plays
// at a packet and a period past what the devices add by themselves, plus a
// millisecond at most; between two clocks it stays clean. Larger settings
// keep what they ask for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "testsupport/ToneBlockJudge.h"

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

// One graph at the long periods a desktop graph runs (1024 frames, 21.3
// ms) against 10 ms packets, on one clock, 26 s recorded.
constexpr uint32_t kLongPeriod = 1024;
constexpr int64_t kPacket = 480;
const TwoEngineRoad::Options kLongPeriodRoad{.packetFrames = kPacket,
                                             .periodFrames = kLongPeriod,
                                             .sync = true,
                                             .recordFrames = 48000 * 26,
                                             .receiveBufferMs = 40,
                                             .channels = 3};

// The receive buffer left to the engine, as the application leaves it by
// default, with the output's calls recorded.
void leaveTheBufferToTheEngine(InProcessEngineRoad& road) {
  road.receiver->recordHALOutputCallback(kLongPeriod, 0);
  road.receiver->updateReceiveBuffers({{4242, 40.0}}, {{4242, true}}, {});
}

// An automatic buffer on a clean link at the long periods a desktop graph
// runs (1024 frames, 21.3 ms, against 10 ms packets): the sender's capture
// comes a period at a time and its packets within the next, so a receiver
// needs about a period and a packet; the buffer may add 10 ms of margin
// beyond those, no more, and plays clean.
//
// Also where the clocks' estimate is never taken: on a loaded machine the
// host-to-host leg leans by more than the take allows for minutes, though
// the estimate reads one clock all along. Regression: the buffer then held
// two clocks' floor, its least target's six whole blocks, at exactly one
// clock: two programs on one graph played at 60 to 80 ms against 41.3.
TEST(PlayoutFloorTest, AnAutomaticBufferAtLongPeriodsPlaysWithinAPacketAndAPeriodOfMargin) {
  for (const double leanPpm : {0.0, 5.0}) {
    SCOPED_TRACE("host leg leaning " + std::to_string(leanPpm) + " ppm");
    InProcessEngineRoad road(kLongPeriodRoad);
    leaveTheBufferToTheEngine(road);
    if (leanPpm > 0) {
      road.between = [&road, leanPpm] {
        if (const auto source = road.receiverPeer.source(4242)) source->senderClockLeanPpm = leanPpm;
      };
    }
    road.run(25 * 48000 / kLongPeriod);
    if (leanPpm > 0) {
      const auto source = road.receiverPeer.source(4242);
      ASSERT_TRUE(source);
      EXPECT_FALSE(source->driftLocked) << "the estimate was taken: the case tests nothing";
    }
    // Read one clock over its span (kOneClockReadSeconds), the floor comes
    // by one splice, before a loaded start-up would have let the estimate
    // be taken.
    const std::vector<int64_t> seconds{15, 20, 24};
    for (const int64_t second : seconds) {
      SCOPED_TRACE("second " + std::to_string(second));
      const int64_t m = second * 48000;
      const int64_t d = road.delayAt(m, 9600);
      const double latency = road.latencyFramesAt(m, d);
      const double own = road.latencyFramesAt(m, 0);
      std::printf("  second %lld: %.0f frames, %.0f of them the devices' own\n", static_cast<long long>(second),
                  latency, own);
      EXPECT_GT(road.snrDb(0, d, m - 48000 * 4, m + 4800), 100.0);
      EXPECT_LE(latency, own + static_cast<double>(kPacket + kLongPeriod) + 480.0);
    }
    const auto source = road.receiverPeer.source(4242);
    ASSERT_TRUE(source);
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  }
}

// Sequences overtaken on their way, on one graph at one clock: the cushion
// counts every sequence up to the most advanced one, whole or not, so for
// as long as one is overtaken the count runs past a hole the reader cannot
// play. The floor of one clock holds that beyond the range its calls saw.
// Regression: read from the count alone, the range under +-20 ms of
// variation was a call and a block, and two programs concealed a block of
// every channel every few seconds. A sequence whose datagrams come over a
// few milliseconds but whole before the next one is no hole: counted as
// one, the 16 datagrams of an 8-channel sequence 1 to 2.6 ms apart on a
// clean link widened every floor by 2 ms.
TEST(PlayoutFloorTest, TheFloorOfOneClockHoldsHowLongOvertakenSequencesLeaveHoles) {
  struct Case {
    const char* name;
    double heldSeconds;      // one sequence in four, held this long
    double restLateSeconds;  // every datagram but a sequence's first
    int64_t leastSpread, mostSpread;
  };
  // Held 25 ms (1200 frames), one sequence in four is passed by the next
  // two or three; the phases at the calls (448 frames) and 2 ms of the
  // road's steps come on top.
  for (const Case c : {Case{"on time", 0, 0, 0, kPacket}, Case{"the rest of each sequence 3 ms late", 0, 0.003, 0, kPacket},
                       Case{"one in four held 25 ms", 0.025, 0, 1200, 1200 + kPacket + 96}}) {
    SCOPED_TRACE(c.name);
    InProcessEngineRoad road(kLongPeriodRoad);
    leaveTheBufferToTheEngine(road);
    road.hold = [&road, c, last = std::optional<uint32_t>()](std::span<const uint8_t> bytes) mutable {
      const auto view = wire::ArdvexPacketView::parse(bytes);
      if (!view) return false;
      const auto audio = wire::NativeAudioPacket::decode(bytes, view->payloadRange.lower, view->payloadRange.upper);
      if (!audio) return false;
      const uint32_t sequence = audio->sequenceNumber();
      const bool first = last != sequence;
      last = sequence;
      double delay = c.heldSeconds > 0 && sequence % 4 == 0 ? c.heldSeconds : 0.0;
      if (!first) delay += c.restLateSeconds;
      if (delay <= 0) return false;
      road.deliverAfter(delay, bytes);
      return true;
    };
    road.run(25 * 48000 / kLongPeriod);
    const auto source = road.receiverPeer.source(4242);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->driftLocked) << "the clocks were never told one: the case tests nothing";
    const int64_t spread = source->floorArrivalSpreadFrames.get();
    std::printf("  %s: the floor's range %lld frames\n", c.name, static_cast<long long>(spread));
    EXPECT_GE(spread, c.leastSpread);
    EXPECT_LE(spread, c.mostSpread);
    const int64_t m = 24 * 48000;
    const int64_t d = road.delayAt(m, 9600);
    EXPECT_GT(road.snrDb(0, d, m - 48000 * 4, m + 4800), 100.0);
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  }
}

// A capture cycle the sender's graph lost at the smallest setting, on one
// clock and between two: a period less in the cushion for good, which
// leaves the arrivals' lowest phase short of a call. The render may run
// short there once, and the cushion must then be whole again: one gap, and
// nothing concealed in the seconds after it. Regression: each time the
// lowest phase came round (every 15 calls at 2.5 ms packets against
// 128-frame periods) the render ran a few frames short, and each time that
// restarted the cushion's measure, so no window ever closed to settle the
// shortfall: two programs concealed 50 to 180 frames of every channel a
// second for eight seconds.
TEST(PlayoutFloorTest, ACaptureCycleLostAtTheSmallestSettingLeavesOneGap) {
  constexpr int64_t kLostAtSeconds = 6;
  for (const double ppm : {0.0, 100.0}) {
    for (const int lost : {1, 2}) {
      SCOPED_TRACE(std::to_string(lost) + " cycles lost at " + std::to_string(static_cast<int>(ppm)) + " ppm");
      InProcessEngineRoad road({.packetFrames = 120,
                                .periodFrames = kPeriod,
                                .sync = true,
                                .senderPpm = ppm,
                                .recordFrames = 48000 * 12,
                                .receiveBufferMs = 5,
                                .channels = 3});
      road.receiver->recordHALOutputCallback(kPeriod, 0);
      const auto periods = [](double seconds) { return static_cast<int64_t>(seconds * 48000 / kPeriod); };
      road.run(periods(kLostAtSeconds));
      const auto source = road.receiverPeer.source(4242);
      ASSERT_TRUE(source);
      const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
      uint64_t conceals = road.receiver->playoutCounters().jitterConceals;
      for (int i = 0; i < lost; ++i) road.loseInputCycle();
      // Half a second for the shortfall to show and be settled, then five
      // seconds that must play whole.
      road.run(periods(0.5));
      const int64_t silenceAfterGap = source->playout.diagSilenceFilledFrames();
      conceals = road.receiver->playoutCounters().jitterConceals;
      uint64_t concealedLater = 0;
      const size_t from = size_t(road.output->cycleCount()) * kPeriod;
      for (int64_t i = 0; i < periods(5); ++i) {
        road.cycle();
        const uint64_t now = road.receiver->playoutCounters().jitterConceals;
        concealedLater += now >= conceals ? now - conceals : now;
        conceals = now;
      }
      EXPECT_EQ(concealedLater, 0u) << "the render still ran short after the gap";
      EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceAfterGap) << "a second gap";
      EXPECT_LE(silenceAfterGap - silenceBefore, 2 * kPeriod * lost + 120);
      // Every 100 ms block after it holds the tone alone (at the pitch the
      // clocks' difference gives it).
      const size_t to = size_t(road.output->cycleCount()) * kPeriod;
      const std::vector<float> played = road.played(0);
      double worst = 1e300;
      for (size_t b = from; b + test::kJudgeBlockFrames <= to; b += test::kJudgeBlockFrames) {
        const double hz = TwoEngineRoad::frequency(0) * (1 + ppm * 1e-6);
        worst = std::min(worst, test::fitTone(played, b, test::kJudgeBlockFrames, hz, 48000).snrDb);
      }
      EXPECT_GT(worst, 80.0);
    }
  }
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

// Two clocks, as between any two computers: the sender's device off by a
// set amount, the receiver following it. What must hold across packet
// sizes and the device periods a graph hands out: the ratio locks onto the
// drift within seconds and stays within a ppm of it (exactly one on one
// clock), capture to playback stays steady within a period, and nothing is
// skipped or concealed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"

namespace ardvex::engine {
namespace {

struct DriftCase {
  double ppm;
  int64_t packetFrames;
  uint32_t periodFrames;
};

std::string driftCaseName(const DriftCase& c) {
  return std::to_string(static_cast<int>(c.ppm)) + " ppm, " + std::to_string(c.packetFrames) + "-frame packets, " +
         std::to_string(c.periodFrames) + "-frame periods";
}

// Runs one case: locked once the ratio has stayed within a ppm of the drift
// (exactly one at 0 ppm) for two seconds; then six seconds measured.
void expectLocked(const DriftCase& c) {
  SCOPED_TRACE(driftCaseName(c));
  constexpr int64_t kLockWithinSeconds = 10;
  constexpr int64_t kMeasuredSeconds = 6;
  // The receiver's period a little off the sender's, so that arrivals fall
  // at every phase of it, as between two real clocks.
  const uint32_t outputPeriod = c.periodFrames + c.periodFrames / 16;
  InProcessEngineRoad road({.packetFrames = c.packetFrames,
                            .periodFrames = c.periodFrames,
                            .outputPeriodFrames = outputPeriod,
                            .sync = true,
                            .senderPpm = c.ppm,
                            .recordFrames = 48000 * (kLockWithinSeconds + kMeasuredSeconds + 2),
                            .receiveBufferMs = c.packetFrames <= 120 ? 10.0 : 40.0,
                            .channels = 3,
                            .senderSubsteps = c.periodFrames >= 512 ? 16 : 0});
  road.receiver->recordHALOutputCallback(outputPeriod, 0);
  const auto periodsFor = [&](double seconds) {
    return static_cast<int64_t>(std::ceil(seconds * 48000 / static_cast<double>(outputPeriod)));
  };
  const auto within = [&](double ratioPpm) {
    return c.ppm == 0 ? ratioPpm == 0.0 : std::abs(ratioPpm - c.ppm) <= 1.0;
  };
  int64_t lockedAtPeriod = -1;
  int64_t calmSince = -1;
  const int64_t limit = periodsFor(kLockWithinSeconds + 2);
  for (int64_t i = 0; i < limit && lockedAtPeriod < 0; ++i) {
    road.cycle();
    if (!within(road.ratioPpm())) {
      calmSince = -1;
    } else if (calmSince < 0) {
      calmSince = i;
    } else if (i - calmSince >= periodsFor(2)) {
      lockedAtPeriod = calmSince;
    }
  }
  ASSERT_GE(lockedAtPeriod, 0) << "never locked; the ratio at " << road.ratioPpm() << " ppm";
  const double lockedSeconds = static_cast<double>(lockedAtPeriod) * outputPeriod / 48000;
  EXPECT_LE(lockedSeconds, kLockWithinSeconds);

  const auto source = road.receiverPeer.source(4242);
  const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
  const int64_t skippedBefore = source->playout.diagSkippedFrames();
  uint64_t conceals = 0;
  double worst = 0;
  double lowest = 1e300, highest = -1e300;
  for (int64_t i = 0; i < periodsFor(kMeasuredSeconds); ++i) {
    const uint64_t before = road.receiver->playoutCounters().jitterConceals;
    road.cycle();
    const uint64_t after = road.receiver->playoutCounters().jitterConceals;
    conceals += after >= before ? after - before : after;
    worst = std::max(worst, std::abs(road.ratioPpm() - c.ppm));
    // Capture to playback, in output frames less a constant: the frames
    // played against the position on the sender's timeline being played,
    // that position counted in the sender's frames (its clock runs ppm
    // fast). Any settling, skip or gap moves it.
    const double played = static_cast<double>(road.output->cycleCount()) * outputPeriod;
    const double delay = played - source->playout.readFrame() / (1 + c.ppm / 1e6);
    lowest = std::min(lowest, delay);
    highest = std::max(highest, delay);
  }
  EXPECT_LE(worst, c.ppm == 0 ? 0.0 : 1.0);
  // Learnt, not merely near: a drift of a ppm is followed too, once the
  // estimates tell it from one clock.
  while (static_cast<double>(road.output->cycleCount()) * outputPeriod < 48000.0 * (kLockWithinSeconds + kMeasuredSeconds)) {
    road.cycle();
  }
  EXPECT_NEAR(road.ratioPpm(), c.ppm, 0.25);
  EXPECT_LE(highest - lowest, static_cast<double>(outputPeriod));
  EXPECT_EQ(conceals, 0u);
  EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceBefore);
  EXPECT_EQ(source->playout.diagSkippedFrames(), skippedBefore);
  std::printf("  %-50s locked in %5.2f s, ratio within %.3f ppm, delay steady within %4.0f frames\n", driftCaseName(c).c_str(),
              lockedSeconds, worst, highest - lowest);
}

// Each packet size against the periods a graph hands out, every drift.
class DriftLockTest : public ::testing::TestWithParam<std::pair<int64_t, uint32_t>> {};

TEST_P(DriftLockTest, LocksOnEveryDrift) {
  for (const double ppm : {0.0, 1.0, -1.0, 5.0, -5.0, 20.0, -20.0, 50.0, -50.0, 100.0, -100.0, 300.0, -300.0, 1000.0, -1000.0}) {
    expectLocked({ppm, GetParam().first, GetParam().second});
  }
}

INSTANTIATE_TEST_SUITE_P(PacketsAndPeriods, DriftLockTest,
                         ::testing::Values(std::pair<int64_t, uint32_t>{120, 64}, std::pair<int64_t, uint32_t>{120, 128},
                                           std::pair<int64_t, uint32_t>{120, 1024}, std::pair<int64_t, uint32_t>{120, 2048},
                                           std::pair<int64_t, uint32_t>{480, 64}, std::pair<int64_t, uint32_t>{480, 512},
                                           std::pair<int64_t, uint32_t>{480, 1024}, std::pair<int64_t, uint32_t>{480, 2048}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "FramePackets" + std::to_string(info.param.second) +
                                  "FramePeriods";
                         });

}  // namespace
}  // namespace ardvex::engine

// What a listener hears between two computers: the sender's audio clock off
// from the receiver's by a few to a thousand ppm, the receiver following it,
// tones across the band. Low tones hide what the drift read does to the
// highs; a ratio of exactly one (one clock) never reads between samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "ArdvexCore/engine/tests/SineFit.h"
#include "ArdvexCore/engine/tests/TwoEngineRoad.h"

namespace ardvex::engine {
namespace {

constexpr double kAmplitude = 0.5;
constexpr double kTones[] = {997, 4999, 9973, 14983, 17987};

// The sender's device runs off by `ppm`; the receiver renders at 48 or
// 44.1 kHz (a 48 kHz stream rendered at 44.1 kHz, a 44.1 kHz one rendered
// at 48, or a 96 kHz one at either, goes through the one filter of the
// drift read, which converts the rate too: no converter is made for the
// stream). An
// unsynchronised route follows no drift: on one clock its stream is
// converted to the output's rate in the drain and held to the same bounds.
// Once the drift correction has settled on the sender's
// clock, every 100 ms block of every channel must keep its tone clean (90
// dB, 100 dB up to 10 kHz), at the level sent (within 0.05 dB), without a
// wobble of level from block to block over 0.05 dB. Settling is measured,
// not waited for: the ratio within a ppm (or 1 %) of the drift for two
// seconds running. The read between samples of a cubic through four points
// kept 15 kHz at 20 dB and 997 Hz at 65 dB with a sender 20 ppm off.
struct DriftReadCase {
  double ppm;
  double outputRate;
  // The sender's device and its stream.
  double streamRate = 48000;
  bool sync = true;
};

std::vector<DriftReadCase> driftReadCases() {
  std::vector<DriftReadCase> cases;
  constexpr double kDrifts[] = {0.0, 1.0, -1.0, 20.0, -20.0, 100.0, -100.0, 300.0, -300.0, 1000.0, -1000.0};
  for (const double rate : {48000.0, 44100.0}) {
    for (const double ppm : kDrifts) cases.push_back({ppm, rate});
  }
  for (const double ppm : kDrifts) cases.push_back({ppm, 48000.0, 44100.0});
  for (const double rate : {48000.0, 44100.0}) {
    for (const double ppm : {0.0, 100.0, -1000.0}) cases.push_back({ppm, rate, 96000.0});
  }
  cases.push_back({0.0, 44100.0, 48000.0, false});
  return cases;
}

std::string driftReadCaseName(const ::testing::TestParamInfo<DriftReadCase>& info) {
  const DriftReadCase& c = info.param;
  const auto ppm = static_cast<long>(c.ppm);
  return (ppm < 0 ? "minus" + std::to_string(-ppm) : "plus" + std::to_string(ppm)) + "ppm_" +
         std::to_string(static_cast<long>(c.streamRate)) + "to" + std::to_string(static_cast<long>(c.outputRate)) +
         (c.sync ? "" : "_unsynchronised");
}

// One test per case: as one test the forty cases were the longest run of the
// engine's tests under ThreadSanitizer (four minutes), holding one shard
// while the others idled.
class DriftReadQualityTest : public ::testing::TestWithParam<DriftReadCase> {};

TEST_P(DriftReadQualityTest, TonesAcrossTheBandStayCleanBetweenTwoClocks) {
  constexpr int64_t kMaximumSettleSeconds = 60;
  constexpr int64_t kMeasureSeconds = 5;
  const DriftReadCase& tc = GetParam();
  // 2.5 ms packets, or 5 ms at 44.1 kHz (a whole number of frames).
  InProcessEngineRoad road({.packetFrames = tc.streamRate == 44100 ? 220 : static_cast<int64_t>(tc.streamRate) / 400,
                            .periodFrames = 120,
                            .outputPeriodFrames = 128,
                            .sync = tc.sync,
                            .senderPpm = tc.ppm,
                            .recordFrames = static_cast<uint32_t>(tc.outputRate * (kMeasureSeconds + 1)),
                            .channels = 5,
                            .inputRate = tc.streamRate,
                            .outputRate = tc.outputRate,
                            .streamRate = static_cast<int64_t>(tc.streamRate)});
  const double inputRate = tc.streamRate;
  road.input->setInputScript([inputRate](uint64_t first, uint32_t count, uint32_t channel, float* samples) {
    for (uint32_t f = 0; f < count; ++f) {
      samples[f] = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * kTones[channel] *
                                                             static_cast<double>(first + f) / inputRate));
    }
  });
  const int64_t periodsPerSecond = static_cast<int64_t>(tc.outputRate) / 128;
  const double tolerance = std::max(1.0, std::abs(tc.ppm) / 100);
  int64_t settledSeconds = -1;
  int64_t calm = 0;
  for (int64_t second = 0; second < kMaximumSettleSeconds && settledSeconds < 0; ++second) {
    bool inside = true;
    for (int64_t i = 0; i < periodsPerSecond; ++i) {
      road.cycle();
      inside = inside && std::abs(road.ratioPpm() - tc.ppm) <= tolerance;
    }
    calm = inside ? calm + 1 : 0;
    if (calm == 2) settledSeconds = second + 1;
  }
  if (settledSeconds < 0) {
    ADD_FAILURE() << "never settled; ratio at " << road.ratioPpm() << " ppm";
    return;
  }

  road.output->clearRecordedOutput();
  road.run((kMeasureSeconds * static_cast<int64_t>(tc.outputRate) + 127) / 128);
  // A converter per channel for the unsynchronised route only.
  EXPECT_EQ(road.receiver->resamplerCount(), tc.sync || tc.streamRate == tc.outputRate ? 0 : 5);
  const size_t block = static_cast<size_t>(tc.outputRate / 10);
  double worstOfCase = 1e300, levelOfCase = 0;
  for (uint32_t ch = 0; ch < 5; ++ch) {
    SCOPED_TRACE(std::to_string(static_cast<int>(kTones[ch])) + " Hz");
    const std::vector<float> played = road.played(ch);
    EXPECT_GE(played.size(), block * 10 * kMeasureSeconds);
    const double cyclesPerFrame = kTones[ch] * (1 + tc.ppm / 1e6) / tc.outputRate;
    const double bound = kTones[ch] <= 10000 ? 100 : 90;
    double worst = 1e300, lowest = 1e300, highest = -1e300;
    for (size_t b = 0; b + block <= played.size(); b += block) {
      const SineFit fit = fitSine(played.data() + b, block, cyclesPerFrame);
      const double level = 20 * std::log10(fit.amplitude / kAmplitude);
      worst = std::min(worst, fit.snrDb);
      lowest = std::min(lowest, level);
      highest = std::max(highest, level);
    }
    EXPECT_GE(worst, bound);
    EXPECT_LE(std::max(std::abs(lowest), std::abs(highest)), 0.05);
    EXPECT_LE(highest - lowest, 0.05);
    worstOfCase = std::min(worstOfCase, worst - bound);
    levelOfCase = std::max({levelOfCase, std::abs(lowest), std::abs(highest)});
  }
  std::printf("  %+6.0f ppm, %5.0f -> %5.0f Hz%s: settled in %2lld s, worst block %+.1f dB from its bound, level "
              "within %.3f dB\n",
              tc.ppm, tc.streamRate, tc.outputRate, tc.sync ? "" : " unsync", static_cast<long long>(settledSeconds),
              worstOfCase, levelOfCase);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriftReadQualityTest, ::testing::ValuesIn(driftReadCases()), driftReadCaseName);

}  // namespace
}  // namespace ardvex::engine

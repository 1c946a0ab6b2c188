// The meter the patched link is heard with, against signals whose figures
// follow from their definition: amplitudes as dBFS, a frequency off its
// bin, and a known unwanted tone as the noise.

#include "ArdvexApp/state/routing/tests/ToneMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace ardvex::app::test {
namespace {

std::vector<float> tones(const std::vector<std::pair<double, double>>& hzAndAmplitude, size_t frames = 9600) {
  std::vector<float> samples(frames);
  for (size_t n = 0; n < frames; ++n) {
    double x = 0;
    for (const auto& [hz, amplitude] : hzAndAmplitude) {
      x += amplitude * std::sin(2 * std::numbers::pi * hz * double(n) / 48000 + 0.7);
    }
    samples[n] = float(x);
  }
  return samples;
}

TEST(ToneMeterTest, ReadsLevelsFrequenciesAndNoiseOfKnownSignals) {
  const ToneMeter meter;
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> signal;
    double hz;
    double levelDb;  // 20 log10(amplitude)
    double heardHz;
  } cases[] = {
      {"a tone on its bin", {{470, 0.4}}, 470, 20 * std::log10(0.4), 470},
      {"beside a louder tone", {{470, 0.001}, {630, 0.8}}, 470, -60, 470},
      {"a tone 0.3 Hz off its bin", {{470.3, 0.4}}, 470, 20 * std::log10(0.4), 470.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = tones(c.signal);
    const double heard = meter.frequency(samples, c.hz);
    EXPECT_NEAR(heard, c.heardHz, 1e-3);
    EXPECT_NEAR(meter.levelDb(samples, heard), c.levelDb, 0.01);
  }
  // Silence has no level to speak of, and a tone absent from a channel
  // reads far below it.
  EXPECT_LT(meter.rmsDb(std::vector<float>(4800)), -200);
  EXPECT_LT(meter.levelDb(tones({{630, 0.4}}), 470), -120);
  // A full-scale sine reads 0 dBFS by RMS too.
  EXPECT_NEAR(meter.rmsDb(tones({{470, 1.0}})), 0, 1e-3);
  // The unwanted tone is the noise: 0.4 against 0.0004 is 60 dB.
  const double carried[] = {470};
  EXPECT_NEAR(meter.snrDb(tones({{470, 0.4}, {950, 0.0004}}), carried), 60, 0.01);
}

}  // namespace
}  // namespace ardvex::app::test

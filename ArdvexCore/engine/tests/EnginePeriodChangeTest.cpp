// A graph that changes its period mid-stream (1024 to 2048 frames, and
// back), both programs on it: the receiver's render asks for twice the
// frames at once and the sender's capture comes twice as far apart. What
// the listener hears is judged from the recorded output, and what the
// receiver concealed or filled with silence must be what it counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"

namespace ardvex::engine {
namespace {

struct PeriodCase {
  const char* name;
  int64_t packetFrames;
  bool sync;
  double bufferMs;
  uint32_t from;
  uint32_t to;
};

struct PeriodOutcome {
  uint64_t conceals = 0;        // channel-frames the render concealed (its own count)
  int64_t silenceFilled = 0;    // frames the playout filled with silence
  int64_t skipped = 0;          // frames the playout skipped
  int64_t countedConcealed = 0; // the diagnostics records' concealed frames
  int64_t unlike = 0;           // recorded output frames unlike the tone they should be
};

PeriodOutcome runPeriodChange(const PeriodCase& c) {
  constexpr int64_t kSecondsBefore = 3;
  constexpr int64_t kSecondsAfter = 3;
  InProcessEngineRoad road({.packetFrames = c.packetFrames,
                            .periodFrames = c.from,
                            .sync = c.sync,
                            .recordFrames = 48000 * (kSecondsBefore + kSecondsAfter + 1),
                            .receiveBufferMs = c.bufferMs,
                            .channels = 3});
  PeriodOutcome o;
  road.receiver->onDiagnostics = [&](const PCMAudioDiagnostics& d) { o.countedConcealed += d.concealedFramesPerSecond; };
  // As the device layer tells the engine each output call's length. The
  // render's concealment count is read around each cycle (the diagnostics
  // tick takes it).
  const auto runSeconds = [&](int64_t seconds) {
    const int64_t until = static_cast<int64_t>(road.output->recordedOutputChannel(0).size()) + seconds * 48000;
    while (static_cast<int64_t>(road.output->recordedOutputChannel(0).size()) < until) {
      road.receiver->recordHALOutputCallback(road.outputPeriod(), 0);
      const uint64_t before = road.receiver->playoutCounters().jitterConceals;
      road.cycle();
      const uint64_t after = road.receiver->playoutCounters().jitterConceals;
      o.conceals += after >= before ? after - before : after;
    }
  };
  runSeconds(kSecondsBefore);
  road.receiverPeer.diagnosticsTick();
  o.countedConcealed = 0;
  o.conceals = 0;
  const auto source = road.receiverPeer.source(4242);
  const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
  const int64_t skippedBefore = source->playout.diagSkippedFrames();
  const auto changedAt = static_cast<int64_t>(road.output->recordedOutputChannel(0).size());
  const int64_t delay = road.delayAt(changedAt - 2400);
  road.changePeriod(c.to);
  runSeconds(kSecondsAfter);
  road.receiverPeer.diagnosticsTick();
  o.silenceFilled = source->playout.diagSilenceFilledFrames() - silenceBefore;
  o.skipped = source->playout.diagSkippedFrames() - skippedBefore;
  // The tone each output frame should carry at the delay it had before.
  const std::vector<float> out = road.output->recordedOutputChannel(0);
  for (int64_t m = changedAt; m < static_cast<int64_t>(out.size()); ++m) {
    const double expected = TwoEngineRoad::tone(0, static_cast<double>(m - delay));
    if (std::abs(out[static_cast<size_t>(m)] - expected) > 0.01) ++o.unlike;
  }
  return o;
}

TEST(EnginePeriodChangeTest, APeriodChangeConcealsNothingAndCountsWhatItDoes) {
  const PeriodCase cases[] = {
      {"2.5 ms packets, synchronised, 80 ms, 1024 to 2048", 120, true, 80, 1024, 2048},
      {"2.5 ms packets, unsynchronised, 80 ms, 1024 to 2048", 120, false, 80, 1024, 2048},
      {"10 ms packets, synchronised, 80 ms, 1024 to 2048", 480, true, 80, 1024, 2048},
      {"2.5 ms packets, synchronised, 80 ms, 2048 to 1024", 120, true, 80, 2048, 1024},
  };
  for (const PeriodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PeriodOutcome o = runPeriodChange(c);
    std::printf("[ period   ] %-52s concealed %llu, silence %lld, skipped %lld, counted %lld, unlike %lld\n", c.name,
                static_cast<unsigned long long>(o.conceals), static_cast<long long>(o.silenceFilled),
                static_cast<long long>(o.skipped), static_cast<long long>(o.countedConcealed),
                static_cast<long long>(o.unlike));
    std::fflush(stdout);
    EXPECT_EQ(o.conceals, 0u);
    EXPECT_EQ(o.silenceFilled, 0);
    EXPECT_EQ(o.unlike, 0);
    // Whatever it concealed is counted (the records count a stream's
    // busiest channel; the render every channel's frames).
    EXPECT_GE(o.countedConcealed, static_cast<int64_t>(o.conceals) / 3 + o.silenceFilled);
  }
}

}  // namespace
}  // namespace ardvex::engine

// What a reader following the session log pays per look once the log is
// full (its 100000-line cap, days into a session at the few lines a second
// a live connection logs), with one new line since the last look: the
// whole log (`contents`, what a follower that looks for its last line in
// the text has to take) against the new lines alone (`linesSince`). The
// terminal echo looks five times a second on the GUI thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "ArdvexCore/policies/FileLogger.h"

namespace {

// A receive summary line as a live connection logs it every ten seconds.
const std::string kSummaryLine =
    "event=receive-stress-summary scope=aggregate receivedBlocks=400 assembledFrames=48000 playedFrames=48128 "
    "dropped=0 underruns=0 concealed=0 correction=0 queueBlocks=26 queuedLatency=65.0ms queuedLatencyMean=0.1ms "
    "arrivalJitter=20.0ms configuredBuffer=80.0ms effectiveBuffer=80.0ms lossPercent=0.00%";

void BM_FollowFullSessionLog(benchmark::State& state) {
  const bool newLinesOnly = state.range(0) == 1;
  ardvex::FileLogger log;
  for (size_t n = 0; n < ardvex::FileLogger::maxLines; ++n) log.log(kSummaryLine, "Receive");
  uint64_t next = 0;
  benchmark::DoNotOptimize(log.linesSince(next));
  size_t bytes = 0;
  for (auto _ : state) {
    log.log(kSummaryLine, "Receive");
    const std::string taken = newLinesOnly ? log.linesSince(next) : log.contents();
    bytes += taken.size();
    benchmark::DoNotOptimize(taken.data());
  }
  state.counters["bytes_per_look"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_FollowFullSessionLog)->ArgName("new_lines_only")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// Cost of one RXGapTracker::observe on the receive path.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "ArdvexCore/policies/RXGapTracker.h"

namespace {

constexpr uint32_t kStream = 0x5EED0001;

// Every packet arrives, in order; starts just below the wrap so the run crosses it.
void BM_ObserveInOrder(benchmark::State& state) {
  ardvex::RXGapTracker tracker;
  uint32_t sequence = 0xFFFF0000u;
  double now = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.observe(kStream, 0, sequence, now));
    ++sequence;
    now += 0.0025;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveInOrder);

// One packet in every range(0) is lost: the next one reveals a gap, which the
// tracker keeps until it falls 256 behind.
void BM_ObserveWithPeriodicLoss(benchmark::State& state) {
  const auto period = static_cast<uint32_t>(state.range(0));
  ardvex::RXGapTracker tracker;
  uint32_t sequence = 0xFFFF0000u;
  double now = 0;
  for (auto _ : state) {
    if (sequence % period == 0) ++sequence;
    benchmark::DoNotOptimize(tracker.observe(kStream, 0, sequence, now));
    ++sequence;
    now += 0.0025;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["missing"] = static_cast<double>(tracker.missingCount());
}
BENCHMARK(BM_ObserveWithPeriodicLoss)->Arg(100)->Arg(20)->Arg(4);

// A lost packet that turns up three sequences late: reveal, then fill.
void BM_ObserveWithReorder(benchmark::State& state) {
  ardvex::RXGapTracker tracker;
  uint32_t i = 0;
  double now = 0;
  for (auto _ : state) {
    // Order within each block of 20: 0, 2, 3, 4, 1, 5, 6, ... 19.
    const uint32_t block = i / 20 * 20, k = i % 20;
    const uint32_t sequence = block + (k == 1 ? 2 : k == 2 ? 3 : k == 3 ? 4 : k == 4 ? 1 : k);
    benchmark::DoNotOptimize(tracker.observe(kStream, 0, sequence, now));
    ++i;
    now += 0.0025;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveWithReorder);

// 64 channel-offset shards of one stream fed round-robin, one in 20 packets
// lost: the shard lookup and a colder cache.
void BM_ObserveManyShards(benchmark::State& state) {
  ardvex::RXGapTracker tracker;
  uint32_t i = 0;
  double now = 0;
  for (auto _ : state) {
    const auto offset = static_cast<uint16_t>((i % 64) * 2);
    uint32_t sequence = i / 64;
    if (sequence % 20 == 7) sequence += 1;  // 7 never arrives; 8 twice (a duplicate)
    benchmark::DoNotOptimize(tracker.observe(kStream, offset, sequence, now));
    ++i;
    now += 0.0025 / 64;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveManyShards);

}  // namespace

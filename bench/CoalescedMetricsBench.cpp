// The metrics drain on the GUI thread with 32 receiving rows (each bound to
// its peer's stream, 128 receive crosspoints each): per drain one packet and
// one 128-level message per stream plus 128 local levels, recorded through
// the state's own receive closures. Reports the CPU time of one drain and
// the change notifications it emits; and the cost of one receive-side
// record (filter, engine hand-off and packet record) on the receive thread.

#include <benchmark/benchmark.h>

#include <array>

#include <QCoreApplication>

#include "ArdvexApp/state/tests/StateTestSupport.h"

namespace ardvex::app {
namespace {

void ensureApplication() {
  static int argc = 1;
  static char name[] = "CoalescedMetricsBench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

constexpr uint32_t kRows = 32;
constexpr uint32_t kFirstStream = 100;
constexpr uint32_t kSequences = 1024;

// A state with 32 enabled receiving rows, every stream accepted.
struct Rows {
  Rows() {
    ensureApplication();
    state = std::make_unique<BridgeAppState>(m.platform());
    std::vector<ArdvexConnection> rows;
    ReceiveCrosspoints crosspoints;
    for (uint32_t i = 0; i < kRows; ++i) {
      ArdvexConnection row;
      row.name = "Peer " + std::to_string(i);
      row.host = "10.0.1." + std::to_string(i + 1);
      rows.push_back(row);
      state->runtimeTables().connectionStreamIDs[kFirstStream + i] = row.id;
      keys.push_back(row.host + ":32102");
      for (int64_t channel = 1; channel <= 128; ++channel) {
        ReceiveCrosspoint c;
        c.connectionID = row.id.uuidString();
        c.receiveChannel = channel;
        c.outputChannel = channel;
        crosspoints[c.id()] = c;
      }
    }
    state->setConnections(rows);
    state->setReceiveCrosspoints(std::move(crosspoints));
    state->setSelectedConnectionID(rows[0].id);
    state->refreshAudioFilter();
    // Every record carries a sequence number new to its stream (the
    // coalescer keeps 512 per stream, so 1024 never repeat one it holds).
    packets.resize(kSequences);
    for (uint32_t s = 0; s < kSequences; ++s) {
      for (uint32_t i = 0; i < kRows; ++i) packets[s].push_back(test::pcmPacket(kFirstStream + i, s));
    }
    auto count = [this] { ++notifications; };
    for (auto signal : {&BridgeAppStateFields::connectionsChanged, &BridgeAppStateFields::localMetersChanged,
                        &BridgeAppStateFields::receiveMetersChanged, &BridgeAppStateFields::receiveChannelCountsChanged,
                        &BridgeAppStateFields::latencyMsChanged, &BridgeAppStateFields::connectionSampleRateChanged,
                        &BridgeAppStateFields::statusTextChanged}) {
      QObject::connect(state.get(), signal, count);
    }
  }
  // One drain period's worth of traffic, with new sequence numbers.
  void record(uint32_t sequence) {
    auto& t = state->transport();
    wire::NativeLevelMessage level(kFirstStream, sequence, 48000, std::vector<float>(128, 0.5f));
    for (uint32_t i = 0; i < kRows; ++i) {
      t.onPacketWithEndpoint(packets[sequence % kSequences][i], std::optional<std::string_view>(keys[i]));
      level.streamID = kFirstStream + i;
      t.onLevelMessageWithEndpoint(level, std::optional<std::string_view>(keys[i]));
    }
    std::array<float, 128> meters{};
    meters[sequence % 128] = 0.5f;
    state->audioEngine().onLocalLevels()(meters);
  }

  test::TestMachine m;
  std::unique_ptr<BridgeAppState> state;
  std::vector<std::vector<wire::NativeAudioPacket>> packets;  // [sequence][row]
  std::vector<std::string> keys;
  uint64_t notifications = 0;
};

void BM_ApplyCoalescedMetrics32Rows(benchmark::State& state) {
  Rows rows;
  uint32_t sequence = 1;
  rows.record(sequence++);
  rows.state->applyCoalescedMetrics();  // the first drain grows channel counts and saves
  rows.notifications = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rows.record(sequence++);
    state.ResumeTiming();
    rows.state->applyCoalescedMetrics();
  }
  state.counters["notifications/drain"] =
      benchmark::Counter(double(rows.notifications) / double(state.iterations()));
}
BENCHMARK(BM_ApplyCoalescedMetrics32Rows)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_ReceiveSideRecord(benchmark::State& state) {
  Rows rows;
  auto& t = rows.state->transport();
  uint32_t sequence = 1;
  for (auto _ : state) {
    const uint32_t row = sequence % kRows;
    t.onPacketWithEndpoint(rows.packets[(sequence / kRows) % kSequences][row],
                           std::optional<std::string_view>(rows.keys[row]));
    ++sequence;
    if (sequence % 4096 == 0) {
      state.PauseTiming();
      rows.state->applyCoalescedMetrics();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ReceiveSideRecord)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ardvex::app

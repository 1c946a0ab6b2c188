#pragma once

// The metrics drain's session, shared by the drain benchmarks: a state
// with 32 enabled receiving rows, each bound to its peer's stream with 128
// receive crosspoints, and one drain period's traffic per call: one packet
// and one 128-level message per stream plus 128 local levels, recorded
// through the state's own receive closures. The caller makes the Qt
// application first.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexApp/state/tests/StateTestSupport.h"

namespace ardvex::app::bench {

inline constexpr uint32_t kRows = 32;
inline constexpr uint32_t kFirstStream = 100;
inline constexpr uint32_t kSequences = 1024;

// A state with 32 enabled receiving rows, every stream accepted.
struct Rows {
  Rows() {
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

}  // namespace ardvex::app::bench

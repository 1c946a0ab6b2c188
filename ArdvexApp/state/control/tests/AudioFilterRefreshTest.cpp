// The receive filter's sets as the rows and the learnt stream map give them:
// what the snapshot accepts, what the coalescer keeps, and which of this
// machine's streams the transport lets through.

#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

std::set<uint32_t> drainedStreams(BridgeAppState& state) {
  std::set<uint32_t> streams;
  for (const auto& metric : state.packetMetricCoalescer().drain()) streams.insert(metric.streamID);
  return streams;
}

TEST(AudioFilterRefreshTest, AcceptsStreamsOfRowsThatAreOnAndReceive) {
  struct RowSpec {
    bool enabled;
    bool receive;
  };
  struct Case {
    const char* name;
    std::vector<RowSpec> rows;
    std::vector<std::pair<uint32_t, int>> streams;  // stream -> row index, -1: a row that is gone
    std::set<uint32_t> accepted;
    std::vector<int> destinationRows;
  };
  const Case cases[] = {
      {"nothing bound yet", {{true, true}}, {}, {}, {0}},
      {"one receiving row", {{true, true}}, {{7, 0}}, {7}, {0}},
      {"receiving switched off", {{true, false}}, {{7, 0}}, {}, {}},
      {"a disabled row", {{false, true}}, {{7, 0}}, {}, {}},
      {"a stream of a row that is gone", {{true, true}}, {{7, -1}, {8, 0}}, {8}, {0}},
      {"two receiving rows", {{true, true}, {true, true}}, {{7, 0}, {9, 1}}, {7, 9}, {0, 1}},
      {"one of two rows off", {{true, true}, {false, true}}, {{7, 0}, {9, 1}}, {7}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleHarness h;
    auto& state = *h.state;
    // Before any refresh the filter accepts nothing.
    EXPECT_FALSE(state.audioFilterPublisher().current()->accepts(7));

    ConnectionList rows;
    for (const auto& spec : c.rows) {
      auto row = h.direct("Row " + std::to_string(rows.size()), "127.0.0." + std::to_string(3 + rows.size()), "40000");
      row.enabled = spec.enabled;
      row.receiveEnabled = spec.receive;
      rows.push_back(row);
    }
    state.setConnections(rows);
    std::vector<uint32_t> all;
    for (const auto& [stream, index] : c.streams) {
      state.runtimeTables().connectionStreamIDs[stream] = index < 0 ? Uuid::random() : rows[size_t(index)].id;
      all.push_back(stream);
    }
    // A packet of every bound stream waits in the coalescer from an earlier
    // filter that accepted them all.
    state.setAudioFilterSetsForTesting([&] {
      BridgeAppState::AudioFilterSets sets;
      sets.acceptedIncomingStreamIDs = all;
      return sets;
    });
    state.refreshAudioFilter();
    for (uint32_t stream : all) state.packetMetricCoalescer().record(pcmPacket(stream, 1));
    state.setAudioFilterSetsForTesting(nullptr);

    state.refreshAudioFilter();
    for (uint32_t stream : all) {
      EXPECT_EQ(state.audioFilterPublisher().current()->accepts(stream), c.accepted.contains(stream)) << stream;
      // The map keeps what it learnt; only the filter changes.
      EXPECT_TRUE(state.runtimeTables().connectionStreamIDs.contains(stream));
    }
    EXPECT_EQ(drainedStreams(state), c.accepted);
    std::set<uint32_t> destinations;
    for (int index : c.destinationRows) destinations.insert(state.localStreamID(rows[size_t(index)].id));
    state.transport().drainQueue();
    EXPECT_EQ(state.transport().acceptedDestinationStreamIDs(), destinations);
  }
}

// A stream the filter stopped accepting is forgotten with its sequence
// numbers: accepted again, its old numbers are news again.
TEST(AudioFilterRefreshTest, AStreamAcceptedAgainStartsItsSequencesAfresh) {
  IdleHarness h;
  auto& state = *h.state;
  auto row = h.direct("Studio B", "127.0.0.3", "40000");
  state.setConnections({row});
  state.runtimeTables().connectionStreamIDs[7] = row.id;
  state.refreshAudioFilter();
  state.packetMetricCoalescer().record(pcmPacket(7, 1));
  EXPECT_EQ(drainedStreams(state), std::set<uint32_t>{7});
  state.packetMetricCoalescer().record(pcmPacket(7, 1));
  EXPECT_TRUE(drainedStreams(state).empty());  // seen before

  row.receiveEnabled = false;
  state.setConnections({row});
  state.refreshAudioFilter();
  row.receiveEnabled = true;
  state.setConnections({row});
  state.refreshAudioFilter();
  state.packetMetricCoalescer().record(pcmPacket(7, 1));
  EXPECT_EQ(drainedStreams(state), std::set<uint32_t>{7});
}

}  // namespace
}  // namespace ardvex::app::test

// The Connections page in the window the shell builds, fed a known engine
// and transport state through the closures the state object installs on
// them: each figure cell shows its own measure, in its own unit, on its own
// row. Distinct values per cell and per row, so a swapped column, a row
// reading another row's stream, or a second read as a millisecond fails.

#include <cmath>
#include <string>
#include <vector>

#include <QTest>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"
#include "ArdvexApp/ui/shell/tests/ShellTestSupport.h"
#include "ArdvexCore/engine/PCMAudioDiagnostics.h"
#include "ArdvexCore/transport/NativeTransportMetrics.h"

namespace ardvex::ui {
namespace {

using testing::ShellHarness;
using C = ConnectionColumn;

// One peer as the engine and the transport measured it.
struct Peer {
  const char* name;
  const char* host;
  uint32_t stream;
  bool autoBuffer;          // the receive buffer counted is the engine's queue
  double roundTripSeconds;  // one probe's answer
  double remoteCaptureMs;   // what the peer said of its capture
  double remotePacketMs;    // and of its packets
  double audioTxMbps, audioRxMbps;
  double lossPercent, jitterMs, queuedLatencyMs;
};

// The shell's window on the Connections page with one live row per peer:
// bound to the peer's stream, the peer's own figures known, one probe
// answered (which makes the row live); then the transport's and the
// engine's report of a second through the closures installed on them.
struct FiguresPage {
  explicit FiguresPage(std::vector<Peer> measured) : peers(std::move(measured)), harness(machine) {}
  void open() {
    harness.startupDelaySeconds = 3600;  // no socket, no engine: no ticks but the test's
    harness.launch();
    if (::testing::Test::HasFatalFailure()) return;
    machine.scheduler->advance(std::chrono::seconds(10));
    for (const Peer& peer : peers) {
      app::ArdvexConnection row;
      row.name = peer.name;
      row.host = peer.host;
      row.enabled = true;
      row.status = app::ArdvexConnectionStatus::subscribed;
      row.statusReason = "Connected";
      row.receiveBufferAutoEnabled = peer.autoBuffer;
      row.receiveAudioBufferMs = 40;
      rows.push_back(row);
    }
    state().setConnections(rows);
    state().setWorkspaceTab(app::WorkspaceTab::connections);
    testing::settle();
    table = testing::connectionRowsOf(harness.window());
    ASSERT_NE(table, nullptr);
    const double now = state().monotonicSeconds();
    for (size_t i = 0; i < rows.size(); ++i) {
      state().runtimeTables().connectionStreamIDs[peers[i].stream] = rows[i].id;
      auto& stats = state().runtimeTables().connectionStats[rows[i].id];
      stats.remoteCaptureLatencyMs = peers[i].remoteCaptureMs;
      stats.remotePacketLatencyMs = peers[i].remotePacketMs;
      state().runtimeTables().outstandingLinkProbeTimestampsByConnectionID[rows[i].id].insert(now - 0.5);
      state().handleLatencyProbeResponse(peers[i].stream, now - 0.5, now - 0.5 + peers[i].roundTripSeconds);
    }
    report();
  }
  app::BridgeAppState& state() { return harness.state(); }

  // One second's reports: the transport's per endpoint, the engine's per
  // stream, each beside totals that fit no row.
  void report() {
    transport::NativeTransportMetrics metrics;
    metrics.audioTxMbps = metrics.audioRxMbps = 9.999;
    for (const Peer& peer : peers)
      metrics.endpoints[std::string(peer.host) + ":32102"] = {
          .txMbps = 9.999, .rxMbps = 9.999, .audioTxMbps = peer.audioTxMbps, .audioRxMbps = peer.audioRxMbps};
    ASSERT_TRUE(state().transport().onMetrics(metrics));
    engine::PCMAudioDiagnostics diagnostics;
    diagnostics.receiveLossPercent = 99;
    diagnostics.receiveJitterMs = 99;
    for (const Peer& peer : peers) {
      engine::PCMReceiveStreamDiagnostics stream;
      stream.streamID = peer.stream;
      stream.receivedBlocksPerSecond = 100;
      stream.playedFramesPerSecond = 48000;
      stream.queuedLatencyMs = peer.queuedLatencyMs;
      stream.lossPercent = peer.lossPercent;
      stream.fractionLostInterval = peer.lossPercent / 100;
      stream.jitterMs = peer.jitterMs;
      stream.senderIntervalJitterMs = 77;
      stream.arrivalIntervalJitterMs = 88;
      stream.relativeDelayP95Ms = 66;
      diagnostics.receiveStreams.push_back(stream);
    }
    auto engineReport = state().audioEngine().onDiagnostics();
    ASSERT_TRUE(engineReport);
    engineReport(diagnostics);
  }
  // A second later: the links still heard from both ways.
  void nextSecond() {
    machine.scheduler->advance(std::chrono::seconds(1));
    for (const auto& row : rows) {
      auto& stats = state().runtimeTables().connectionStats[row.id];
      stats.lastActivityAt = stats.twoWayControlConfirmedAt = state().monotonicSeconds();
    }
  }
  std::string shown(size_t row, C column) const { return table->paintedText(rows[row].id, column).toStdString(); }

  std::vector<Peer> peers;
  app::test::TestMachine machine;
  ShellHarness harness;
  std::vector<app::ArdvexConnection> rows;
  ConnectionsTableRowsView* table = nullptr;
};

// Ping is the round trip; audio latency the peer's capture and packet,
// half the round trip and the row's receive buffer (no playback device
// here: none of it); Tx and Rx the row's endpoint's audio; loss and jitter
// its own stream's.
TEST(ConnectionsPageFiguresTest, EachCellShowsWhatTheEngineMeasuredForItsRow) {
  FiguresPage page({{"Studio B", "10.0.0.2", 0xB0B0, false, 0.0035, 2.0, 10.0, 1.5, 0.768, 1.5, 4.25, 30.0},
                    {"Studio C", "10.0.0.3", 0xC0C0, false, 0.012, 0.0, 5.0, 2.25, 3.125, 0.0, 0.5, 60.0}});
  page.open();
  if (HasFatalFailure()) return;
  const std::vector<std::vector<std::pair<C, const char*>>> expected = {
      {{C::latency, "3.50"}, {C::audioLatency, "54"}, {C::tx, "1.500"}, {C::rx, "0.768"}, {C::lost, "1.50"},
       {C::jitter, "4.25"}},
      {{C::latency, "12"}, {C::audioLatency, "51"}, {C::tx, "2.250"}, {C::rx, "3.125"}, {C::lost, "0.00"},
       {C::jitter, "0.50"}},
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.shown(1, C::jitter) == "0.50" && page.shown(0, C::tx) == "1.500"; },
                              5000))
      << page.shown(1, C::jitter) << " " << page.shown(0, C::tx);
  testing::settle();
  for (size_t i = 0; i < page.rows.size(); ++i) {
    for (const auto& [column, text] : expected[i]) {
      SCOPED_TRACE(std::string(page.peers[i].name) + " " + rawValue(column).toStdString());
      EXPECT_EQ(page.shown(i, column), text);
    }
  }
  testing::saveImage(page.harness.window(), "connections-page-figures");
}

// Regression: the audio-latency cell repainted only when the ping's text
// moved, so with a steady ping it kept its first value. The engine's queue
// under a row that sizes its buffer grows by 200 ms, its ping standing:
// the cell follows the smoothing (a quarter of the 4 s time constant in a
// second) while the other row's stays.
TEST(ConnectionsPageFiguresTest, TheAudioLatencyCellFollowsTheEngineQueueUnderASteadyPing) {
  FiguresPage page({{"Studio B", "10.0.0.2", 0xB0B0, false, 0.0035, 2.0, 10.0, 1.5, 0.768, 1.5, 4.25, 30.0},
                    {"Studio C", "10.0.0.3", 0xC0C0, true, 0.012, 0.0, 5.0, 2.25, 3.125, 0.0, 0.5, 60.0}});
  page.open();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.shown(1, C::jitter) == "0.50"; }, 5000));
  testing::settle();
  const auto smoothed = [&] { return page.state().runtimeTables().connectionStats[page.rows[1].id].displayedAudioLatencyMs; };
  const double first = smoothed();
  ASSERT_EQ(page.shown(1, C::audioLatency), QString::asprintf("%.0f", first).toStdString());
  // The grown queue is reported, then a second passes and the next report
  // comes: whichever first asks for the text steps toward 6 + 5 + 260 ms.
  page.peers[1].queuedLatencyMs += 200;
  page.report();
  testing::settle();
  page.nextSecond();
  page.report();
  ASSERT_TRUE(QTest::qWaitFor([&] { return smoothed() > first; }, 5000));
  testing::settle();
  const double expected = first + (1 - std::exp(-0.25)) * (271 - first);
  EXPECT_NEAR(smoothed(), expected, 1e-6);
  EXPECT_EQ(page.shown(1, C::audioLatency), QString::asprintf("%.0f", expected).toStdString());
  EXPECT_EQ(page.shown(1, C::latency), "12");
  EXPECT_EQ(page.shown(0, C::audioLatency), "54");
}

}  // namespace
}  // namespace ardvex::ui

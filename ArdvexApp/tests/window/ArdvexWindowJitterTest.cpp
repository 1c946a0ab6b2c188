// The Connections page's Jitter column on a plain local link: the window's
// program (in this process, in a network namespace of its own) and a built
// `ardvex` as the other studio's computer (in the other namespace, a veth
// pair between), both set up by their files: 8 channels each way in 10 ms
// packets. What the row shows is the variation the link added to the
// datagrams' transit, not the time each waited in its sender's pacing
// before it left: that wait comes in whole packet times (a capture period
// of several packet times goes out one packet time apart), so a figure
// that never falls below half a packet time has counted it, where a veth
// link adds a small fraction of a millisecond. And as both studios send
// the same streams, the row's Rx reads what its Tx reads: each end counts
// the same datagrams (the parity for the audio too), in Mbit/s. Pictures
// land in ui-images/ (window-jitter-*.png).

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ArdvexApp/tests/window/WindowProgram.h"

namespace ardvex::ui {
namespace {

using namespace testing;

constexpr int kBoundMillis = 30000;
constexpr double kPacketMs = 10;

TEST_F(ArdvexWindowTest, TheRowsFiguresShowWhatTheLinkCarriedNotTheSendersPacing) {
  test::NetworkPair network;
  if (!network.skipReason().empty()) GTEST_SKIP() << network.skipReason();
  test::StudioDevices devices(0.5);
  ASSERT_EQ(devices.problem(), "");

  test::StudioConfig studioB{"Studio B", "Studio A", test::NetworkPair::kAddressA, "jitter",
                             test::StudioDevices::kBIn, test::StudioDevices::kBOut};
  studioB.latencyMs = kPacketMs;
  test::ProgramHome otherHome;
  otherHome.write(test::configurationOf(studioB));
  test::RunningProgram other(ARDVEX_PROGRAM, network.b(), otherHome, pipewire_.runtimeDirectory(), "C.UTF-8");
  ASSERT_TRUE(other.started());

  test::StudioConfig studioA{"Studio A", "Studio B", test::NetworkPair::kAddressB, "jitter",
                             test::StudioDevices::kAIn, test::StudioDevices::kAOut};
  studioA.latencyMs = kPacketMs;
  Computer computer;
  computer.enter();
  computer.home.write(test::configurationOf(studioA));
  test::EnteredNetworkNamespace here(network.a());
  ASSERT_TRUE(here.entered());
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  program.showPage(QStringLiteral("Connections"));
  ASSERT_EQ(program.state().connections().size(), 1u);
  const app::Uuid id = program.state().connections().front().id;

  // The figure as painted, once the row is live and the other studio's
  // audio arrives; the first seconds may still carry the start (the shown
  // figure is a peak that falls by a fifth a second).
  const auto shown = [&] { return program.rows().paintedText(id, ConnectionColumn::jitter); };
  const auto shownMs = [&] {
    bool ok = false;
    const double ms = shown().toDouble(&ok);
    return ok ? ms : -1.0;
  };
  const double bound = kPacketMs / 2;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const double ms = shownMs();
        return ms >= 0 && ms < bound && program.state().connections().front().rxMbps > 0;
      },
      kBoundMillis))
      << "the Jitter cell shows \"" << shown().toStdString() << "\", the row says "
      << program.state().connections().front().statusDisplayText() << "; the other program said:\n"
      << other.seen();
  saveStep(program.window(), "window-jitter-01-local-link");

  // And over the next seconds' reports: a measurement (no link is that
  // still), never a whole packet time. What the figure holds besides the
  // link is this side's own wait for its receive thread, which a machine
  // busy with builds stretches now and then to a few milliseconds (seen:
  // one peak of 6.4 ms, falling by a fifth a second); the pacing would
  // hold it at a packet time or more every second.
  const auto figure = [&](ConnectionColumn column) {
    bool ok = false;
    const double value = program.rows().paintedText(id, column).toDouble(&ok);
    return ok ? value : -1.0;
  };
  std::vector<double> seen;
  std::vector<double> rxOverTx;
  for (int i = 0; i < 10; ++i) {
    QTest::qWait(500);
    seen.push_back(shownMs());
    const double tx = figure(ConnectionColumn::tx);
    rxOverTx.push_back(tx > 0 ? figure(ConnectionColumn::rx) / tx : -1.0);
  }
  // Per-second counts on two hosts' clocks: a packet time more or less in
  // a second is a few per cent; the parity counted at the sending end only
  // was more than a third of it.
  std::sort(rxOverTx.begin(), rxOverTx.end());
  const double medianRxOverTx = rxOverTx[rxOverTx.size() / 2];
  EXPECT_NEAR(medianRxOverTx, 1.0, 0.1) << "Rx / Tx over 5 s: " << ::testing::PrintToString(rxOverTx);
  std::printf("Jitter shown on the local link (ms): %s\n", ::testing::PrintToString(seen).c_str());
  std::printf("Rx / Tx shown on the local link: %s\n", ::testing::PrintToString(rxOverTx).c_str());
  for (double ms : seen) {
    EXPECT_GT(ms, 0.0) << ::testing::PrintToString(seen);
    EXPECT_LT(ms, kPacketMs) << ::testing::PrintToString(seen);
  }

  program.shell->terminateWithoutAsking();
  settle();
  EXPECT_EQ(other.stop(), 0) << other.seen();
}

}  // namespace
}  // namespace ardvex::ui

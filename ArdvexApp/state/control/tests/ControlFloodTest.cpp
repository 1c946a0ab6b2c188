// A stranger floods a state with plain control messages while its row is
// still connecting: the hop keeps at most the strangers' share of them,
// counts what it drops, and the row connects once the flood ends; a state
// destroyed in the middle of a flood goes cleanly (ASan, TSan).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::app::test {
namespace {

std::vector<uint8_t> strangerDatagram(int64_t wallMillis) {
  PeerSide stranger;
  stranger.name = "Studio X";
  stranger.streamID = 99;
  stranger.encryption = false;
  const auto payload = wire::NativeControlMessage::make(stranger.fields(wallMillis))->encode();
  return transport::testing::framedDatagram(wire::PacketType::control, 99, 0, payload);
}

constexpr int kFloodMessages = 100000;

TEST(ControlFloodTest, AHundredThousandMessagesAreDroppedAndCountedAndTheRowStillConnects) {
  TwoStateHarness h;
  h.startBoth();
  auto hop = h.a.state->threadHopForTesting();
  const auto datagram = strangerDatagram(h.a.m.scheduler->wallClockMilliseconds());
  Ipv4Socket stranger("127.0.0.9", 0);
  // The GUI thread does nothing while the flood lasts.
  for (int i = 0; i < kFloodMessages; ++i) stranger.sendTo("127.0.0.2", h.port, datagram);
  waitUntil([&] { return hop->droppedCount(BridgeAppStateEvent::strangerControlMessage) > 0; });
  const auto dropped = hop->droppedCount(BridgeAppStateEvent::strangerControlMessage);
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, uint64_t(kFloodMessages));
  // Nothing but the strangers' control messages was dropped.
  for (size_t kind = 0; kind < BridgeAppStateEvent::kindCount; ++kind) {
    if (kind != BridgeAppStateEvent::strangerControlMessage) {
      EXPECT_EQ(hop->droppedCount(kind), 0u) << kind;
    }
  }

  // Once it ends the handshakes that were dropped with it are sent again
  // (the resend loop's part) and the rows connect.
  int rounds = 0;
  EXPECT_TRUE(h.runUntil([&] {
    if (rounds++ % 50 == 0) {
      h.a.state->broadcastControlMessage();
      h.b.state->broadcastControlMessage();
    }
    return h.bothConnected();
  }));
  bool reported = false;
  const std::string dropLine =
      "GUI event queue full; dropped kind" + std::to_string(BridgeAppStateEvent::strangerControlMessage) + "=";
  for (const auto& line : h.a.m.lines("Bridge")) reported |= line.starts_with(dropLine);
  EXPECT_TRUE(reported);
}

TEST(ControlFloodTest, AStateDestroyedDuringAFloodGoesCleanly) {
  TwoStateHarness h;
  h.startBoth();
  const auto datagram = strangerDatagram(h.a.m.scheduler->wallClockMilliseconds());
  auto hop = h.a.state->threadHopForTesting();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    Ipv4Socket stranger("127.0.0.9", 0);
    for (int i = 0; i < kFloodMessages && !stop.load(std::memory_order_relaxed); ++i) {
      stranger.sendTo("127.0.0.2", h.port, datagram);
    }
  });
  for (int round = 0; hop->droppedCount(BridgeAppStateEvent::strangerControlMessage) == 0 && round < 100000; ++round) {
    h.a.state->deliverThreadEvents();
    std::this_thread::yield();
  }
  h.a.state.reset();
  // What still holds the hop posts into nothing.
  BridgeAppStateEvent late;
  late.k = BridgeAppStateEvent::strangerControlMessage;
  EXPECT_FALSE(hop->post(late));
  stop = true;
  flood.join();
}

}  // namespace
}  // namespace ardvex::app::test

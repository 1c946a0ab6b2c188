/*
 * Starts the connect engine with rows that are disabled, unusable or good, and with a listen port
 * that is taken, and checks what the start leaves behind. Each test sets the port and the rows on
 * its own idle state first and then starts it. Results are read from the status texts, the log,
 * the runtime tables and, for direct rows, from datagrams that arrive at loopback sockets and are
 * decoded by controlOf. The last test runs a second connect cycle and compares its key material
 * and sequences with the first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::app::test {
namespace {

using transport::testing::UdpTestSocket;

// The control message in a datagram the state sent, or nothing.
std::optional<wire::NativeControlMessage> controlOf(const std::optional<std::vector<uint8_t>>& datagram) {
  // A receive that brought nothing gives no message, which is also what ends the draining loop in
  // the last test.
  if (!datagram) return std::nullopt;
  auto view = wire::ArdvexPacketView::parse(*datagram);
  if (!view || view->packetType != wire::PacketType::control) return std::nullopt;
  return wire::NativeControlMessage::decode(*datagram, view->payloadRange.lower, view->payloadRange.upper);
}

TEST(ConnectEngineTest, NoEnabledRowStillListens) {
  IdleHarness h;
  const uint16_t port = freeUDPPort();
  h.state->setUdpListenPort(std::to_string(port));
  auto off = h.direct("Off", "192.0.2.7", "");
  // The address is usable, so the flag alone keeps this row out of the start.
  off.enabled = false;
  h.state->setConnections({off});
  h.state->startConnection(false, false);
  const std::string text = "Listening on UDP " + std::to_string(port) + "; no enabled connections";
  EXPECT_EQ(h.state->statusText(), text);
  EXPECT_TRUE(h.m.logged("Bridge", text));
  EXPECT_TRUE(h.state->transport().isSocketOpen());
  // Nobody is to be called, so no handshake task runs, but the engine itself is up: the socket is
  // open and the latency timer ticks.
  EXPECT_FALSE(h.state->handshakeTaskRunning());
  EXPECT_TRUE(h.state->latencyProbeTimerRunning());
  EXPECT_TRUE(h.state->runtimeTables().controlHandshakeSequenceByConnectionID.empty()) << "nothing sent";
  // The audio runtime start writes its route update after this record.
  const auto audit = h.m.lines("RuntimeAudit");
  EXPECT_NE(std::find(audit.begin(), audit.end(), "event=engine-start enabledWork=false connections=0 udp=" + std::to_string(port) + " preserveAudio=false"), audit.end());
  const auto lines = h.m.lines("Bridge");
  // The rest of this line is left open here, so the start of it is enough.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Network interface Any: advertising"); }));
}

TEST(ConnectEngineTest, RowsThatCannotStartAreSkipped) {
  IdleHarness h;
  const uint16_t port = freeUDPPort();
  h.state->setUdpListenPort(std::to_string(port));
  // Three enabled rows, each failing for its own reason: no address, a port that is no number, and
  // a loopback name that must be recognised despite its blanks and capitals. The first two have no
  // name and are logged as "Connection", hence the doubled word in the expected lines.
  h.state->setConnections({h.direct("", "", ""), h.direct("", "10.0.0.5", "x"), h.direct("Self", " LOCALHOST ", "")});
  h.state->startConnection(false, false);
  EXPECT_EQ(h.state->statusText(), "Listening on UDP " + std::to_string(port) + "; no valid Connection Ardvex IPs");
  for (const char* line : {"Connection Connection skipped: Ardvex IP is required",
                           "Connection Connection skipped: Invalid UDP Port",
                           "Connection Self skipped: Ardvex IP points at this computer (loopback)"}) {
    EXPECT_TRUE(h.m.logged("Bridge", line)) << line;
  }
  EXPECT_FALSE(h.state->handshakeTaskRunning());
}

TEST(ConnectEngineTest, DirectRowsGetTheirFirstHandshake) {
  // One row and two rows, because the status text changes between singular and plural.
  for (int rows : {1, 2}) {
    SCOPED_TRACE(rows);
    IdleHarness h;
    const uint16_t port = freeUDPPort();
    h.state->setUdpListenPort(std::to_string(port));
    // These loopback addresses are accepted as peers, unlike the LOCALHOST row of the test above.
    UdpTestSocket first("127.0.0.2");
    UdpTestSocket second("127.0.0.4");
    std::vector<ArdvexConnection> list{h.direct("One", "127.0.0.2", std::to_string(first.port()))};
    if (rows == 2) list.push_back(h.direct("Two", "127.0.0.4", std::to_string(second.port())));
    h.state->setConnections(list);
    h.state->startConnection(false, false);
    EXPECT_EQ(h.state->statusText(), "Connecting " + std::to_string(rows) + (rows == 1 ? " connection" : " connections") +
                                         "; listening on UDP " + std::to_string(port));
    EXPECT_EQ(h.state->halStatusText(), "Started");
    EXPECT_TRUE(h.state->handshakeTaskRunning());
    for (const auto& row : h.state->connections()) {
      EXPECT_EQ(row.status, ArdvexConnectionStatus::validating);
      EXPECT_EQ(row.statusReason, "Waiting for handshake");
    }
    EXPECT_TRUE(h.m.logged("Bridge", "Connection initiator: One 127.0.0.2:" + std::to_string(first.port())));
    // The initiator's message and the broadcast: sequences 0 and 1, one nonce.
    auto a = controlOf(first.receive());
    auto b = controlOf(first.receive());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->handshakeSequence, 0u);
    EXPECT_EQ(b->handshakeSequence, 1u);
    EXPECT_EQ(a->handshakeNonce, b->handshakeNonce);
    EXPECT_EQ(a->handshakeNonce, h.state->sessionHandshakeNonce());
    if (rows == 2) {
      // The first row used sequences 0 and 1; a counter shared by both rows could not give 0 here
      // again.
      auto c = controlOf(second.receive());
      ASSERT_TRUE(c);
      EXPECT_EQ(c->handshakeSequence, 0u) << "each row counts on its own";
    }
  }
}

TEST(ConnectEngineTest, APortHeldByAnotherSocketGivesTheAlert) {
  IdleHarness h;
  // Holds its port until the test ends, so the start's own bind to that port has to fail.
  UdpTestSocket holder("::");
  h.state->setUdpListenPort(std::to_string(holder.port()));
  h.state->setConnections({h.direct("One", "192.0.2.7", "")});
  // Set before the start, so that the failure has an exclusive device to give back; the log line
  // and the empty device ID at the end depend on it.
  h.state->setExclusiveAccessDeviceForTesting(0xFFFF0000u, "Desk");
  h.state->startConnection(false, false);
  const std::string text = "UDP port " + std::to_string(holder.port()) +
                           " is already in use. Close the other app using it, or choose another port on both computers.";
  ASSERT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.m.ui->alerts[0].title, "Ardvex Connection Error");
  EXPECT_EQ(h.m.ui->alerts[0].message, text);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::error);
  EXPECT_EQ(h.state->route(), BridgeRoute::disconnected);
  EXPECT_EQ(h.state->halStatusText(), "Error");
  EXPECT_EQ(h.state->statusText(), text);
  EXPECT_TRUE(h.m.logged("Bridge", "Connect engine failed: " + text));
  // A failed start leaves no timer behind, whereas a start without enabled rows keeps it running.
  EXPECT_FALSE(h.state->latencyProbeTimerRunning());
  EXPECT_TRUE(h.m.logged("Bridge", "Exclusive access released on Desk"));
  EXPECT_FALSE(h.state->exclusiveAccessDeviceID());
}

TEST(ConnectEngineTest, ANewCycleHasNewMaterialAndRestartsSequences) {
  IdleHarness h;
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  UdpTestSocket peer("127.0.0.2");
  h.state->setConnections({h.direct("One", "127.0.0.2", std::to_string(peer.port()))});
  h.state->startConnection(false, false);
  // Copies of the first cycle's values, still there to compare with once beginConnect has replaced
  // them.
  const auto nonce = h.state->sessionHandshakeNonce();
  const auto key = h.state->sessionPublicKeyData();
  ASSERT_TRUE(nonce && key);
  EXPECT_EQ(nonce->size(), 32u);
  EXPECT_EQ(key->size(), 32u);
  auto& tables = h.state->runtimeTables();
  // Planted by hand, since the peer here is a bare socket that sends nothing which could fill the
  // entry.
  tables.peerControlReplayByConnectionID[h.state->connections()[0].id] = PeerControlReplayState{};
  h.state->beginConnect(false);
  EXPECT_NE(h.state->sessionHandshakeNonce(), nonce);
  EXPECT_NE(h.state->sessionPublicKeyData(), key);
  EXPECT_TRUE(tables.peerControlReplayByConnectionID.contains(h.state->connections()[0].id))
      << "the peer's replay window outlives this side's cycles";
  // The socket still holds the datagrams of both cycles, so it is read until empty and the last
  // message kept, which must be from the second cycle.
  std::optional<wire::NativeControlMessage> last;
  while (auto message = controlOf(peer.receive(std::chrono::milliseconds(200)))) last = message;
  ASSERT_TRUE(last);
  // Each cycle sends two messages to the row. Restarted, the second cycle numbers them 0 and 1;
  // carried on from the first, they would be 2 and 3.
  EXPECT_EQ(last->handshakeSequence, 1u);
  EXPECT_EQ(last->handshakeNonce, h.state->sessionHandshakeNonce());
}

}  // namespace
}  // namespace ardvex::app::test

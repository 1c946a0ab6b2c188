#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::app::test {
namespace {

using EndpointState = transport::NativeDirectTransport::EndpointState;

std::vector<uint8_t> controlDatagram(const wire::NativeControlMessage::Fields& f) {
  return transport::testing::framedDatagram(wire::PacketType::control, f.streamID, 0,
                                            wire::NativeControlMessage::make(f)->encode());
}

std::string textOf(const std::vector<uint8_t>& d) { return std::string(d.begin(), d.end()); }

// A socket the test owns that stands where a spoofed datagram claims to
// come from: it keeps what A sends there and answers nothing, as the
// spoofed address's owner would not. With `answersProbes`, it is a sender
// at its own address instead, and echoes A's path probes.
struct Listener {
  Listener(const std::string& host, bool echoes = false, uint16_t port = 0)
      : socket(host, port), host(host), answersProbes(echoes) {}
  std::string key() const { return host + ":" + std::to_string(socket.port()); }
  void sendTo(const std::string& toHost, uint16_t port, const std::vector<uint8_t>& bytes) {
    socket.sendTo(toHost, port, bytes);
  }
  // Reads what arrived, echoing probes when it answers them.
  void hear(const std::string& stateHost, uint16_t statePort) {
    while (auto d = socket.receiveNow()) {
      const std::string text = textOf(*d);
      if (text.starts_with("ARDVEX-PROBE-")) {
        ++probes;
        if (answersProbes) {
          const std::string echo = "ARDVEX-ECHO-" + text.substr(std::string_view("ARDVEX-PROBE-").size());
          sendTo(stateHost, statePort, std::vector<uint8_t>(echo.begin(), echo.end()));
        }
        continue;
      }
      if (transport::NativeDirectTransport::isPlainControlDatagram(*d)) {
        const auto view = wire::ArdvexPacketView::parse(*d);
        const auto message = wire::NativeControlMessage::decode(
            std::span<const uint8_t>(*d).subspan(view->payloadRange.lower, view->payloadRange.size()));
        // A challenge echoes nothing; a row's own traffic echoes its peer.
        if (message && message->echoControlTimestamp > 0) ++traffic;
        continue;
      }
      ++traffic;
    }
  }
  Ipv4Socket socket;
  std::string host;
  bool answersProbes = false;
  int probes = 0;
  int traffic = 0;
};

// A and B through a relay on 127.0.0.9 standing for a NAT in front of B:
// both rows name the relay, A's own network is its address alone (so a
// learnt endpoint does not give way to the configured one). Stepped: the
// transports' clock and ticks move only with stepSecond().
struct NattedLink {
  explicit NattedLink(const std::string& password) : h(options(relay, password)) {
    relay.seed(h.a.host, h.b.host, h.port);
    h.a.m.interfaces->records = std::vector{ipv4Record("lo", h.a.host, "255.255.255.255")};
  }
  static TwoStateOptions options(const AnsweringRelay& relay, const std::string& password) {
    TwoStateOptions o;
    o.port = freeUDPPort();
    o.rowTargetA = {"127.0.0.9", relay.port()};
    o.rowTargetB = {"127.0.0.9", relay.port()};
    o.passwordA = o.passwordB = password;
    o.encryptionA = o.encryptionB = !password.empty();
    o.stepped = true;
    return o;
  }
  bool stepUntil(const std::function<bool()>& done, int seconds = 20) {
    for (int i = 0; i < seconds; ++i) {
      if (h.runUntil(done, 50)) return true;
      h.stepSecond();
    }
    return done();
  }
  std::string relayKey() const { return "127.0.0.9:" + std::to_string(relay.port()); }
  std::string endpointOfA() { return h.a.state->endpointKeyForConnection(h.a.row()).value_or("none"); }
  std::optional<std::string> learntByA() {
    const auto& learnt = h.a.state->runtimeTables().dynamicConnectionEndpointKeys;
    const auto found = learnt.find(h.a.rowID());
    return found == learnt.end() ? std::nullopt : std::optional(found->second);
  }
  // A message as B signs it: B's name and stream, the row's password.
  wire::NativeControlMessage::Fields asB(const std::string& password) {
    PeerSide fake;
    fake.name = "Studio B";
    fake.streamID = h.b.state->localStreamID(h.b.rowID());
    fake.password = password;
    fake.encryption = !password.empty();
    fake.expects = "Studio A";
    // A nonce of its own, so issued later than anything B sent.
    return fake.fields(h.a.m.scheduler->wallClockMilliseconds() + 1000);
  }

  AnsweringRelay relay{"127.0.0.9"};
  TwoStateHarness h;
};

// A row's traffic follows its peer to a new endpoint only once that
// endpoint answered a challenge sent to it: a NAT that remaps B is followed
// (the control row), while nothing a stranger sends, from another host or
// another port of the peer's own, moves the row, drops what it learnt, or
// draws anything but a probe to the address it claims.
TEST(EndpointTakeoverTest, OnlyAnEndpointThatAnsweredTakesTheRowsTraffic) {
  NattedLink link("");
  auto& h = link.h;
  h.startBoth();
  ASSERT_TRUE(link.stepUntil([&] { return h.bothConnected(); }));

  const std::string movedKey = "127.0.0.9:" + std::to_string(link.relay.moveTowardA());
  ASSERT_TRUE(link.stepUntil([&] { return link.endpointOfA() == movedKey; }));
  ASSERT_TRUE(link.stepUntil([&] { return link.relay.controlFromAOnMovedPort() > 0; })) << "A greets B there";
  EXPECT_TRUE(h.a.m.logged("Bridge", "Connection Studio B follows its peer to " + movedKey +
                                         ": the endpoint answered its challenge"));

  struct Case {
    const char* what;
    std::string from;  // the host the datagram claims
    std::function<std::vector<uint8_t>()> datagram;
  };
  const Case cases[] = {
      {"B's name without a password, from another host", "127.0.0.8",
       [&] { return controlDatagram(link.asB("")); }},
      {"the same from another port of the NAT's host", "127.0.0.9", [&] { return controlDatagram(link.asB("")); }},
      {"one byte from another port of the NAT's host", "127.0.0.9", [] { return std::vector<uint8_t>{0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener spoofed(c.from);
    const auto learnt = link.learntByA();
    spoofed.sendTo(h.a.host, h.port, c.datagram());
    h.a.state->transport().drainQueue();
    for (int round = 0; round < 50; ++round) {
      h.deliver();
      h.a.state->transport().drainQueue();
      spoofed.hear(h.a.host, h.port);
    }
    EXPECT_EQ(link.endpointOfA(), movedKey);
    EXPECT_EQ(link.learntByA(), learnt);
    EXPECT_EQ(h.a.row().status, ArdvexConnectionStatus::subscribed);
    EXPECT_EQ(spoofed.traffic, 0) << "only a probe goes to an address that never answered";
    EXPECT_LE(spoofed.probes, 1);
  }
  EXPECT_TRUE(h.bothConnected());
}

// A handshake recorded on the wire and replayed after A restarted (its
// replay windows gone) from an address whose owner answers probes: the
// message is genuine and new to A, yet it cannot echo what A sent there, so
// the row stays where its peer is.
TEST(EndpointTakeoverTest, AReplayedHandshakeDoesNotMoveTheRowAfterARestart) {
  const uint16_t port = freeUDPPort();
  RecordingRelay relay("127.0.0.4", {"127.0.0.2", port}, "127.0.0.5", {"127.0.0.3", port});
  TwoStateOptions o;
  o.port = port;
  o.rowTargetA = {"127.0.0.4", relay.nearPort()};
  o.rowTargetB = {"127.0.0.5", relay.farPort()};
  TwoStateHarness h(o);
  h.startBoth();
  ASSERT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
  std::vector<std::vector<uint8_t>> recorded;
  for (const auto& d : relay.towardNear()) {
    if (transport::NativeDirectTransport::isPlainControlDatagram(d)) recorded.push_back(d);
  }
  ASSERT_FALSE(recorded.empty());

  // A restarts on the same machine, with the same row, a second later (its
  // new nonce is issued later than the old one and its last goodbye).
  const ArdvexConnection row = h.a.row();
  h.a.state.reset();
  // A's own network is its address alone, so an endpoint it learnt is not
  // passed over for the configured one on the same network.
  h.a.m.interfaces->records = std::vector{ipv4Record("lo", h.a.host, "255.255.255.255")};
  h.a.m.scheduler->advance(std::chrono::seconds(1));
  h.a.state = std::make_unique<BridgeAppState>(h.a.m.platform());
  h.a.state->setLocalName("Studio A");
  h.a.state->setUdpListenPort(std::to_string(port));
  h.a.state->setSelectedNetworkInterfaceID(std::string("lo"));
  h.a.state->setConnections({row});
  h.a.state->startConnection(false, false);

  // Before B hears A again, the recording comes from an address that
  // answers A's probes, on the row's configured port (whose host the
  // handshake gates do not compare).
  Listener replayer("127.0.0.8", true, relay.nearPort());
  for (const auto& d : recorded) replayer.sendTo(h.a.host, port, d);
  // Until A's receive thread has read the replay (a probe, or a row that
  // moved), then rounds enough for an answer to that probe to be taken.
  auto heard = [&] {
    return replayer.probes > 0 || h.a.state->runtimeTables().dynamicConnectionEndpointKeys.contains(h.a.rowID());
  };
  const auto deadline = std::chrono::steady_clock::now() + transport::testing::kWaitLimit;
  for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline;) {
    h.a.state->deliverThreadEvents();
    replayer.hear(h.a.host, port);
    if (heard()) {
      ++round;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string nearKey = "127.0.0.4:" + std::to_string(relay.nearPort());
  EXPECT_EQ(h.a.state->endpointKeyForConnection(h.a.row()), nearKey);
  EXPECT_FALSE(h.a.state->runtimeTables().dynamicConnectionEndpointKeys.contains(h.a.rowID()));
  EXPECT_EQ(replayer.traffic, 0) << "A's traffic went to the replaying address";
  EXPECT_GT(replayer.probes, 0) << "the replay was heard and challenged";

  // B is heard again, at the relay.
  h.a.state->broadcastControlMessage();
  EXPECT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
  EXPECT_EQ(h.a.state->endpointKeyForConnection(h.a.row()), nearKey);
}

}  // namespace
}  // namespace ardvex::app::test

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Fields = wire::NativeControlMessage::Fields;

// Format 2, the old layout with the password in clear, ending after its
// labels (the rest takes defaults).
std::vector<uint8_t> formatTwo(uint32_t streamID, const std::string& name, const std::string& password) {
  std::vector<uint8_t> bytes{0x02};
  auto u16 = [&](uint16_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  };
  auto text = [&](const std::string& t) {
    u16(uint16_t(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
  };
  u32(streamID);
  u32(48000);
  bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 0x24, 0x40});  // 10.0 ms
  text(name);
  text(password);
  u16(0);  // no labels
  return bytes;
}

std::vector<uint8_t> controlDatagram(const std::vector<uint8_t>& payload, uint32_t source) {
  return transport::testing::framedDatagram(wire::PacketType::control, source, 0, payload);
}

// A connected pair with the relay between them: A talks to the relay's
// near socket as "Studio B", B to its far socket as "Studio A".
struct RelayedPair {
  RelayedPair()
      : port(freeUDPPort()),
        relay("127.0.0.4", {"127.0.0.2", port}, "127.0.0.5", {"127.0.0.3", port}),
        h(options(port, relay)) {}
  static TwoStateOptions options(uint16_t port, const RecordingRelay& relay) {
    TwoStateOptions o;
    o.port = port;
    o.rowTargetA = {"127.0.0.4", relay.nearPort()};
    o.rowTargetB = {"127.0.0.5", relay.farPort()};
    return o;
  }
  // What A learnt of B that no stranger may change.
  struct Snapshot {
    ArdvexConnectionStatus status;
    std::string reason;
    uint64_t sendID = 0;
    uint64_t receiveID = 0;
    std::optional<Uuid> bound;
    std::string endpoint;
    std::vector<uint8_t> replayNonce;
    std::optional<uint64_t> replayHighest;
    std::string peerName;
    double lastActivityAt = 0;
    std::optional<wire::ArdvexFECProfile> fec;  // whether parity goes to B
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    const auto& t = h.a.state->runtimeTables();
    const auto& session = t.secureSessionByConnectionID.at(h.a.rowID()).pair;
    const auto& replay = t.peerControlReplayByConnectionID.at(h.a.rowID());
    return {h.a.row().status,
            h.a.row().statusReason,
            session.send().id(),
            session.receive().id(),
            h.a.state->connectionIDForStreamID(peerStreamID()),
            t.dynamicConnectionEndpointKeys.at(h.a.rowID()),
            replay.nonce,
            replay.window.highest(),
            h.a.state->peerName(),
            t.connectionStats.at(h.a.rowID()).lastActivityAt,
            h.a.state->transport().negotiatedFECProfile()};
  }
  uint32_t peerStreamID() { return h.b.state->localStreamID(h.b.rowID()); }
  // A message signed as B would sign it, but without B's password.
  Fields forged(const std::string& password = "guess") {
    PeerSide fake;
    fake.name = "Studio B";
    fake.streamID = peerStreamID();
    fake.password = password;
    return fake.fields(h.a.m.scheduler->wallClockMilliseconds());
  }

  uint16_t port;
  RecordingRelay relay;
  TwoStateHarness h;
  Ipv4Socket stranger{"127.0.0.9", 0};
};

TEST(HostileInputTest, NothingAStrangerOrTheRelaySendsMovesAConnectedRow) {
  RelayedPair p;
  p.h.startBoth();
  ASSERT_TRUE(p.h.runUntil([&] { return p.h.bothConnected(); }));
  p.h.runFor(20);
  const auto before = p.snapshot();
  ASSERT_TRUE(before.fec) << "parity goes to a connected peer";
  const auto recorded = p.relay.towardNear();
  ASSERT_FALSE(recorded.empty());
  std::optional<std::vector<uint8_t>> recordedPayload;
  for (const auto& d : recorded) {
    if (auto view = wire::ArdvexPacketView::parse(d); view && view->packetType == wire::PacketType::control) {
      recordedPayload = std::vector<uint8_t>(d.begin() + long(view->payloadRange.lower), d.end());
    }
  }
  ASSERT_TRUE(recordedPayload);
  auto toA = [&](bool fromRelay, const std::vector<uint8_t>& payload) {
    const auto datagram = controlDatagram(payload, p.peerStreamID());
    if (fromRelay) {
      p.relay.sendToNear(datagram);
    } else {
      p.stranger.sendTo("127.0.0.2", p.port, datagram);
    }
  };
  auto encoded = [](const Fields& f) { return wire::NativeControlMessage::make(f)->encode(); };

  struct Case {
    const char* name;
    bool fromRelay;
    std::function<std::vector<uint8_t>()> payload;
  };
  const Case cases[] = {
      {"the local name, other case and blanks", false,
       [&] {
         auto f = p.forged();
         f.streamName = " sTUDIO a ";
         return encoded(f);
       }},
      {"an unknown name from a stranger", false,
       [&] {
         auto f = p.forged();
         f.streamName = "Studio X";
         f.streamID = 99;
         return encoded(f);
       }},
      {"an unknown name from the peer's endpoint", true,
       [&] {
         auto f = p.forged();
         f.streamName = "Studio X";
         f.streamID = 99;
         return encoded(f);
       }},
      {"the peer's name without proof", false, [&] { return encoded(p.forged("")); }},
      {"the peer's stream ID with a wrong proof", true,
       [&] {
         auto f = p.forged();
         f.streamName = "Someone";
         return encoded(f);
       }},
      {"a valid message, encryption flag and key stripped", true,
       [&] {
         auto bytes = *recordedPayload;
         const size_t proofAt = bytes.size() - 32;
         bytes.erase(bytes.begin() + long(proofAt - 32), bytes.begin() + long(proofAt));
         bytes[2] = uint8_t(bytes[2] & ~0x05);
         return bytes;
       }},
      {"format 2 with the right clear password", true,
       [&] { return formatTwo(p.peerStreamID(), "Studio B", "pw"); }},
      {"issued 300001 ms early", false,
       [&] {
         auto f = p.forged("pw");
         f.handshakeIssuedAtMilliseconds -= 300001;
         return encoded(f);
       }},
      {"issued 300001 ms late", true,
       [&] {
         auto f = p.forged("pw");
         f.handshakeIssuedAtMilliseconds += 300001;
         return encoded(f);
       }},
      {"a recorded message again", true, [&] { return *recordedPayload; }},
      {"a 60,000-byte name, long labels, NaN timestamps", false,
       [&] {
         auto f = p.forged();
         f.streamName = std::string(60000, 'n');
         for (int c = 1; c <= 128; ++c) f.channelLabels[c] = std::string(400, 'l');
         f.controlTimestamp = std::nan("");
         f.echoControlTimestamp = std::nan("");
         return encoded(f);
       }},
      {"the same, in the peer's name", true,
       [&] {
         auto f = p.forged();
         for (int c = 1; c <= 128; ++c) f.channelLabels[c] = std::string(400, 'l');
         f.controlTimestamp = std::nan("");
         return encoded(f);
       }},
  };
  ASSERT_TRUE(wire::NativeControlMessage::decode(formatTwo(1, "x", "pw")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.h.a.m.scheduler->advance(10ms);  // an activity stamp now would differ
    toA(c.fromRelay, c.payload());
    p.h.runFor(25);
    EXPECT_EQ(p.snapshot(), before);
    for (const auto& line : p.h.a.m.newLines("Bridge")) EXPECT_LE(line.size(), 300u) << "names are cut";
  }
  p.h.a.state->transport().drainQueue();
  const auto strangerKey = "127.0.0.9:" + std::to_string(p.stranger.port());
  EXPECT_FALSE(p.h.a.state->transport().endpointSecurity(strangerKey).sendSessionID);
  EXPECT_TRUE(p.h.a.state->transport().endpointSecurity(strangerKey).acceptSessionIDs.empty());
}

TEST(HostileInputTest, AFloodIsBoundedAndThePeerIsStillHeard) {
  RelayedPair p;
  p.h.startBoth();
  ASSERT_TRUE(p.h.runUntil([&] { return p.h.bothConnected(); }));
  p.h.runFor(20);
  auto f = p.forged();
  const auto datagram = controlDatagram(wire::NativeControlMessage::make(f)->encode(), p.peerStreamID());
  auto hop = p.h.a.state->threadHopForTesting();
  const auto droppedBefore = hop->droppedCount(BridgeAppStateEvent::strangerControlMessage);
  for (int i = 0; i < 10000; ++i) p.stranger.sendTo("127.0.0.2", p.port, datagram);
  // The GUI thread is busy elsewhere meanwhile: the hop holds at most 64.
  // All the socket kept of the flood has been read once a datagram sent after
  // it is heard (a socket keeps arrival order). A full socket may refuse that
  // marker; the reader then still has flood to read, whose drops show that it
  // moved on, and the marker goes again.
  Ipv4Socket marker{"127.0.0.10", 0};
  const auto markerKey = "127.0.0.10:" + std::to_string(marker.port());
  const std::vector<uint8_t> markerDatagram{0};
  auto dropped = [&] { return hop->droppedCount(BridgeAppStateEvent::strangerControlMessage); };
  const auto deadline = std::chrono::steady_clock::now() + transport::testing::kWaitLimit;
  auto markerHeard = [&] { return p.h.a.state->transport().endpointState(markerKey).has_value(); };
  for (auto sentAt = dropped(); !markerHeard() && std::chrono::steady_clock::now() < deadline;) {
    marker.sendTo("127.0.0.2", p.port, markerDatagram);
    while (dropped() == sentAt && !markerHeard() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    sentAt = dropped();
  }
  ASSERT_TRUE(markerHeard());
  EXPECT_GT(dropped(), droppedBefore);
  p.h.runFor(50);
  EXPECT_EQ(p.h.a.row().status, ArdvexConnectionStatus::subscribed);
  // B's next message still gets through and is handled.
  const auto highest = p.h.a.state->runtimeTables().peerControlReplayByConnectionID.at(p.h.a.rowID()).window.highest();
  p.h.b.state->broadcastControlMessage();
  EXPECT_TRUE(p.h.runUntil([&] {
    return p.h.a.state->runtimeTables().peerControlReplayByConnectionID.at(p.h.a.rowID()).window.highest() != highest;
  }));
}

// Forged sealed frames (0xE6 and 63 arbitrary bytes) from the peer's own
// address, five in a row, while the peer's frames open: the row stays
// connected and its figures live. B's sealed audio still arrives after them.
TEST(HostileInputTest, ForgedFramesDoNotDowngradeAWorkingRow) {
  RelayedPair p;
  p.h.startBoth();
  ASSERT_TRUE(p.h.runUntil([&] { return p.h.bothConnected(); }));
  const uint32_t stream = p.peerStreamID();
  const transport::NativeDirectTransport::EndpointKeys toA{"127.0.0.5:" + std::to_string(p.relay.farPort())};
  uint32_t sequence = 1;
  auto bSendsAndAHears = [&] {
    return p.h.runUntil([&] {
      p.h.b.state->transport().sendAudioPacket(pcmPacket(stream, sequence++), toA);
      const auto drained = p.h.a.state->packetMetricCoalescer().drain();
      return std::any_of(drained.begin(), drained.end(), [&](const PacketMetric& m) { return m.streamID == stream; });
    });
  };
  ASSERT_TRUE(bSendsAndAHears());
  std::vector<uint8_t> forged(64);
  forged[0] = 0xE6;
  for (size_t i = 1; i < forged.size(); ++i) forged[i] = uint8_t(i * 37);
  for (int i = 0; i < 5; ++i) p.relay.sendToNear(forged);
  p.h.runFor(50);
  EXPECT_EQ(p.h.a.row().status, ArdvexConnectionStatus::subscribed);
  EXPECT_EQ(p.h.a.row().statusReason, "Connected");
  EXPECT_FALSE(p.h.a.m.logged("Bridge", "Encryption: Studio B decrypt failed \u2014 Password likely doesn't match peer's"));
  EXPECT_TRUE(bSendsAndAHears());
}

// Wrong proofs and stale handshakes aimed at a connected row leave a line
// naming their source, once per source and reason every few seconds, while
// the row stays as it is.
TEST(HostileInputTest, RefusalsAgainstAConnectedRowAreLoggedPerSource) {
  RelayedPair p;
  p.h.startBoth();
  ASSERT_TRUE(p.h.runUntil([&] { return p.h.bothConnected(); }));
  Ipv4Socket second{"127.0.0.10", 0};
  const std::string first = "127.0.0.9:" + std::to_string(p.stranger.port());
  const std::string other = "127.0.0.10:" + std::to_string(second.port());
  auto line = [](const std::string& source, const std::string& reason) {
    return "Connection Studio B stays connected: refused a control message from " + source + " \u2014 " + reason;
  };
  auto stale = [&] {
    auto f = p.forged("pw");
    f.handshakeIssuedAtMilliseconds -= 300001;
    return f;
  };
  const struct {
    const char* what;
    Ipv4Socket* from;
    std::function<Fields()> fields;
    std::optional<std::string> logged;
  } cases[] = {
      {"a wrong proof", &p.stranger, [&] { return p.forged(); }, line(first, "Password mismatch")},
      {"another wrong proof from there", &p.stranger, [&] { return p.forged(); }, std::nullopt},
      {"a stale handshake from there", &p.stranger, stale, line(first, "Stale handshake")},
      {"a wrong proof from another source", &second, [&] { return p.forged(); }, line(other, "Password mismatch")},
  };
  p.h.a.m.newLines("Bridge");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.h.a.m.scheduler->advance(100ms);
    c.from->sendTo("127.0.0.2", p.port, controlDatagram(wire::NativeControlMessage::make(c.fields())->encode(),
                                                       p.peerStreamID()));
    p.h.runFor(25);
    const auto lines = p.h.a.m.newLines("Bridge");
    const auto logged = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find("stays connected") != std::string::npos; });
    EXPECT_EQ(logged, c.logged ? 1 : 0);
    if (c.logged) {
      EXPECT_TRUE(std::find(lines.begin(), lines.end(), *c.logged) != lines.end());
    }
    EXPECT_EQ(p.h.a.row().status, ArdvexConnectionStatus::subscribed);
  }
}

// Regression: a goodbye B sent before A restarted, replayed from B's
// address after the restart and before B spoke again, ended A's row ("peer
// signalled disconnect → peer gone"): the replay windows had gone with the
// old process. Every message B sent before then echoes a control timestamp
// of A's old run, and is now refused as a replay whatever its kind; B's own
// messages bring the rows back as before.
TEST(HostileInputTest, MessagesRecordedBeforeARestartAreReplaysAfterIt) {
  RelayedPair p;
  p.h.startBoth();
  ASSERT_TRUE(p.h.runUntil([&] { return p.h.bothConnected(); }));
  // B's password changes on the live row and back: under the old one B says
  // goodbye, and the rows connect again.
  auto setBPassword = [&](const std::string& password) {
    auto row = p.h.b.row();
    row.password = password;
    p.h.b.state->applyConnectionChange(row);
  };
  const std::string gone = "Connection Studio B \u2014 peer signalled disconnect \u2192 peer gone";
  setBPassword("changed");
  ASSERT_TRUE(p.h.logs(p.h.a, gone));
  setBPassword("pw");
  ASSERT_TRUE(p.h.runUntil([&] {
    p.h.a.m.scheduler->advance(100ms);
    return p.h.bothConnected();
  }));
  std::optional<std::vector<uint8_t>> goodbye;
  std::optional<std::vector<uint8_t>> answer;
  for (const auto& d : p.relay.towardNear()) {
    const auto view = wire::ArdvexPacketView::parse(d);
    if (!view || view->packetType != wire::PacketType::control) continue;
    const auto message = wire::NativeControlMessage::decode(
        std::vector<uint8_t>(d.begin() + long(view->payloadRange.lower), d.begin() + long(view->payloadRange.upper)));
    if (!message || !(message->echoControlTimestamp > 0)) continue;
    (message->isDisconnect ? goodbye : answer) = d;
  }
  ASSERT_TRUE(goodbye && answer);

  p.h.restart(p.h.a);
  const Uuid row = p.h.a.rowID();
  const struct {
    const char* name;
    const std::vector<uint8_t>& datagram;
  } recorded[] = {{"the goodbye", *goodbye}, {"a message answering A's old run", *answer}};
  for (const auto& r : recorded) {
    SCOPED_TRACE(r.name);
    p.h.a.m.systemLines.clear();
    p.h.a.m.newLines("Bridge");
    p.relay.sendToNear(r.datagram);
    // Only A runs: B has not spoken since the restart.
    ASSERT_TRUE(deliverUntil(*p.h.a.state, [&] {
      std::lock_guard lock(p.h.a.m.mutex);
      return p.h.a.state->runtimeTables().peerControlReplayByConnectionID.contains(row) ||
             std::find(p.h.a.m.systemLines.begin(), p.h.a.m.systemLines.end(),
                       "handleControlMessage: dropped replayed control packet for Studio B") !=
                 p.h.a.m.systemLines.end();
    }));
    EXPECT_FALSE(p.h.a.state->runtimeTables().peerControlReplayByConnectionID.contains(row)) << "accepted";
    EXPECT_NE(p.h.a.row().statusReason, "Peer disconnected");
    const auto lines = p.h.a.m.newLines("Bridge");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), gone), 0);
  }
  // B answers A's new run, and the rows connect.
  EXPECT_TRUE(p.h.runUntil([&] {
    p.h.a.m.scheduler->advance(100ms);
    return p.h.bothConnected();
  }));
}

// A peer authenticated for one row sends another row's stream ID: the
// stream stays with its row, the claim is refused and logged (once per
// source every few seconds), and the claimant's own stream still binds to
// its row.
TEST(HostileInputTest, AStreamBoundToOneRowCannotBeClaimedByAnother) {
  ControlHarness h(false);
  Ipv4Socket atB{"127.0.0.3", 0};
  Ipv4Socket atC{"127.0.0.4", 0};
  auto rows = h.state->connections();
  rows[0].port = std::to_string(atB.port());
  ArdvexConnection c;
  c.name = "Studio C";
  c.host = "127.0.0.4";
  c.port = std::to_string(atC.port());
  c.password = "pwC";
  rows.push_back(c);
  h.state->setConnections(rows);
  const uint16_t statePort = *h.state->transport().boundPort();
  PeerSide peerC;
  peerC.name = "Studio C";
  peerC.streamID = 0x0C0C0C0C;
  peerC.password = "pwC";
  peerC.encryption = false;
  auto send = [&](Ipv4Socket& from, PeerSide& peer, uint32_t streamID) {
    auto f = peer.fields(h.wallMillis());
    f.streamID = streamID;
    from.sendTo("127.0.0.1", statePort, controlDatagram(wire::NativeControlMessage::make(f)->encode(), streamID));
  };
  auto boundTo = [&](uint32_t stream) { return h.state->connectionIDForStreamID(stream); };
  send(atC, peerC, peerC.streamID);
  ASSERT_TRUE(deliverUntil(*h.state, [&] { return boundTo(peerC.streamID) == c.id; }));
  h.m.newLines("Bridge");

  const std::string claim = "Refused stream " + std::to_string(peerC.streamID) +
                            " for connection Studio B from 127.0.0.3:" + std::to_string(atB.port()) +
                            ": it belongs to connection Studio C";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    send(atB, h.peer, peerC.streamID);
    send(atB, h.peer, h.peer.streamID);  // its own, after it
    ASSERT_TRUE(deliverUntil(*h.state, [&] { return boundTo(h.peer.streamID) == h.id; }));
    EXPECT_EQ(boundTo(peerC.streamID), c.id);
    const auto lines = h.m.newLines("Bridge");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), claim), attempt == 0 ? 1 : 0);
    h.state->purgeConnectionState(h.id);
  }
}

}  // namespace
}  // namespace ardvex::app::test

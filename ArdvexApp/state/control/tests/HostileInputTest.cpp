#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
            t.connectionStats.at(h.a.rowID()).lastActivityAt};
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

}  // namespace
}  // namespace ardvex::app::test

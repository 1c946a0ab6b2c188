// What datagrams from outside must not do to a state, one table per class:
// level messages, STUN answers, a flood of control messages, and names and
// labels that come over the network. Each row names the datagram, where it
// comes from and what must not happen; the control rows show that the same
// path works for what is genuine. Everything runs on loopback: two states
// (A on 127.0.0.2, B on 127.0.0.3) with a relay between them where a
// datagram must come from B's endpoint, and stranger sockets of the test's
// own.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <functional>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexApp/state/matching/tests/MatchingTestSupport.h"
#include "ArdvexApp/state/model/PeerText.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Fields = wire::NativeControlMessage::Fields;

// A and B connected through a relay: A's row points at the relay's near
// socket, B's at its far one, so what the relay's near socket sends comes
// from B's endpoint as A sees it.
struct RelayedLink {
  // `stepped`: the transports resend nothing on their own.
  explicit RelayedLink(bool encryption, bool stepped = false)
      : port(freeUDPPort()),
        relay("127.0.0.4", {"127.0.0.2", port}, "127.0.0.5", {"127.0.0.3", port}),
        h(options(port, relay, encryption, stepped)) {}
  static TwoStateOptions options(uint16_t port, const RecordingRelay& relay, bool encryption, bool stepped) {
    TwoStateOptions o;
    o.port = port;
    o.stepped = stepped;
    o.encryptionA = o.encryptionB = encryption;
    o.rowTargetA = {"127.0.0.4", relay.nearPort()};
    o.rowTargetB = {"127.0.0.5", relay.farPort()};
    return o;
  }
  void connect() {
    h.startBoth();
    ASSERT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
  }
  uint32_t peerStreamID() { return h.b.state->localStreamID(h.b.rowID()); }
  uint32_t ownStreamID() { return h.a.state->localStreamID(h.a.rowID()); }
  // Sent to A from the stranger, or from B's endpoint.
  void toA(bool fromPeerEndpoint, const std::vector<uint8_t>& datagram) {
    if (fromPeerEndpoint) {
      relay.sendToNear(datagram);
    } else {
      stranger.sendTo("127.0.0.2", port, datagram);
    }
  }
  // Waits until A's receive thread has read everything sent to it before
  // this call: a datagram from a socket it never heard is read after them.
  void readByA() {
    Ipv4Socket marker{"127.0.0.10", 0};
    const auto key = "127.0.0.10:" + std::to_string(marker.port());
    const auto deadline = std::chrono::steady_clock::now() + transport::testing::kWaitLimit;
    while (!h.a.state->transport().endpointState(key) && std::chrono::steady_clock::now() < deadline) {
      marker.sendTo("127.0.0.2", port, {0});
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(h.a.state->transport().endpointState(key));
  }

  uint16_t port;
  RecordingRelay relay;
  TwoStateHarness h;
  Ipv4Socket stranger{"127.0.0.9", 0};
};

std::vector<uint8_t> levelDatagram(uint32_t stream, uint32_t destination, float level, uint32_t sequence) {
  const std::array<float, 1> levels{level};
  const wire::NativeLevelMessage message(stream, sequence, 48000, levels);
  return transport::testing::framedDatagram(wire::PacketType::level, stream, destination, message.encode());
}

// A's meter of its row's first channel, after the metrics drain.
std::optional<float> meterOfA(RelayedLink& p) {
  p.h.a.state->applyCoalescedMetrics();
  const auto& meters = p.h.a.state->runtimeTables().receiveMetersByConnectionID;
  auto found = meters.find(p.h.a.rowID());
  if (found == meters.end() || found->second.empty()) return std::nullopt;
  return found->second[0];
}

TEST(StrangerDatagramsTest, LevelsCountOnlyFromTheRowsEndpointSealedWhenTheRowIsEncrypted) {
  enum class From { stranger, peerEndpoint, peer };
  struct Case {
    const char* what;
    bool encrypted;
    From from;
    bool counts;
  } cases[] = {
      {"a stranger's plain level for the peer's stream, encrypted row", true, From::stranger, false},
      {"a plain level from the peer's endpoint, encrypted row", true, From::peerEndpoint, false},
      {"the peer's own sealed level (control)", true, From::peer, true},
      {"a stranger's plain level for the peer's stream, plain row", false, From::stranger, false},
      {"a plain level from the peer's endpoint, plain row (control)", false, From::peerEndpoint, true},
  };
  constexpr float kSent = 0.75f;
  constexpr float kPeers = 0.25f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayedLink p(c.encrypted);
    p.connect();
    const auto peerKey = *p.h.b.state->endpointKeyForConnection(p.h.b.row());
    auto peerSends = [&](float level, uint32_t sequence) {
      p.h.b.state->transport().sendLevelMessage(wire::NativeLevelMessage(p.peerStreamID(), sequence, 48000,
                                                                         std::array<float, 1>{level}),
                                                transport::NativeDirectTransport::EndpointKeys{peerKey});
      p.h.b.state->transport().drainQueue();
    };
    if (c.from == From::peer) {
      peerSends(kSent, 1);
    } else {
      p.toA(c.from == From::peerEndpoint, levelDatagram(p.peerStreamID(), p.ownStreamID(), kSent, 1));
    }
    // The peer's own levels follow until one is shown; the first value must
    // have been shown before it, or never.
    bool sentShown = false;
    bool peersShown = false;
    for (uint32_t sequence = 2; sequence < 200 && !peersShown; ++sequence) {
      peerSends(kPeers, sequence);
      for (int i = 0; i < 20 && !peersShown; ++i) {
        std::this_thread::sleep_for(2ms);
        const auto meter = meterOfA(p);
        sentShown |= meter == kSent;
        peersShown = meter == kPeers;
      }
    }
    ASSERT_TRUE(peersShown) << "the peer's own levels are shown";
    EXPECT_EQ(sentShown, c.counts);
  }
}

// B is gone; a stranger keeps sending levels for its stream, one a second.
// They keep nothing alive: 60 s after B's last sign of life A's row is dead.
TEST(StrangerDatagramsTest, AStrangersLevelsDoNotKeepADeadPeersRowAlive) {
  RelayedLink p(false);
  p.connect();
  const uint32_t peerStream = p.peerStreamID();
  p.h.b.state.reset();
  for (uint32_t second = 1; second <= 65; ++second) {
    p.toA(false, levelDatagram(peerStream, p.ownStreamID(), 0.5f, second));
    p.readByA();
    p.h.a.m.scheduler->advance(1s);
    p.h.runFor(2);
  }
  EXPECT_EQ(p.h.a.row().status, ArdvexConnectionStatus::disconnected);
  EXPECT_EQ(p.h.a.row().statusReason, "No signal for 60s");
}

std::vector<uint8_t> stunHeader(uint16_t type, const STUNTransactionFilter::TransactionID& id) {
  std::vector<uint8_t> bytes(8 + id.size());
  const uint8_t head[8] = {uint8_t(type >> 8), uint8_t(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
  std::copy(std::begin(head), std::end(head), bytes.begin());
  std::copy(id.begin(), id.end(), bytes.begin() + 8);
  return bytes;
}

TEST(StrangerDatagramsTest, OnlyAnswersToThisSidesOwnSTUNRequestsCrossAndBounded) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(const transport::ArdvexSTUN::BindingRequest&)> datagram;
    uint64_t crossAtMost;
    bool completes;
  };
  const auto other = *transport::ArdvexSTUN::makeBindingRequest();
  auto asBytes = [](const transport::ArdvexSTUN::BindingRequest& r) {
    return std::vector<uint8_t>(r.data.begin(), r.data.end());
  };
  const Case cases[] = {
      {"a Binding success for a request nobody made",
       [&](const auto&) { return stunSuccess(asBytes(other), "198.51.100.7", 4000); }, 0, false},
      {"an error response naming our request",
       [&](const auto& ours) { return stunHeader(0x0111, ours.transactionID); }, 0, false},
      {"a Binding request", [&](const auto& ours) { return asBytes(ours); }, 0, false},
      {"the answer to our request, 200 copies (control)",
       [&](const auto& ours) { return stunSuccess(asBytes(ours), "198.51.100.7", 4000); }, kSTUNResponseSlots, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControlHarness h;
    const uint16_t port = *h.state->transport().boundPort();
    const auto ours = *transport::ArdvexSTUN::makeBindingRequest();
    int completions = 0;
    h.state->addPendingSTUNRequest(ours.transactionID, [&](auto endpoint) { completions += endpoint ? 1 : 0; });
    Ipv4Socket stranger("127.0.0.9", 0);
    const auto datagram = c.datagram(ours);
    // All of them reach the receive thread before the GUI thread looks.
    for (int i = 0; i < 200; ++i) stranger.sendTo("127.0.0.1", port, datagram);
    Ipv4Socket marker("127.0.0.10", 0);
    const auto markerKey = "127.0.0.10:" + std::to_string(marker.port());
    for (int i = 0; i < 5000 && !h.state->transport().endpointState(markerKey); ++i) {
      marker.sendTo("127.0.0.1", port, {0});
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(h.state->transport().endpointState(markerKey));
    h.state->deliverThreadEvents();
    EXPECT_LE(h.state->stunResponsesHeard(), c.crossAtMost);
    if (c.crossAtMost > 0) {
      EXPECT_GT(h.state->stunResponsesHeard(), 0u);
    }
    EXPECT_EQ(completions, c.completes ? 1 : 0);
  }
}

// A stranger floods A with plain control messages; each round the flood
// has filled what the strangers may hold of A's hop before a message of
// B's reaches A's receive thread, and A's GUI thread takes its events only
// then. A connection comes up all the same: B's messages find room.
TEST(StrangerDatagramsTest, AStrangersFloodLeavesAPeersHandshakeItsShare) {
  struct Case {
    const char* what;
    std::function<Fields(RelayedLink&)> message;  // none: no flood
    int sources;
  };
  auto stranger = [](RelayedLink& p) {
    PeerSide s;
    s.name = "Studio X";
    s.streamID = 99;
    return s.fields(p.h.a.m.scheduler->wallClockMilliseconds());
  };
  auto wrongProof = [](RelayedLink& p) {
    PeerSide s;
    s.name = "Studio B";
    s.streamID = p.peerStreamID();
    s.password = "guess";
    return s.fields(p.h.a.m.scheduler->wallClockMilliseconds());
  };
  const Case cases[] = {
      {"no flood (control)", {}, 0},
      {"an unknown name from one stranger", stranger, 1},
      {"the peer's name and stream with a wrong proof", wrongProof, 1},
      {"an unknown name from eight source ports", stranger, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stepped: B's messages reach A only when the test has B send them.
    RelayedLink p(true, true);
    std::vector<std::unique_ptr<Ipv4Socket>> sources;
    for (int i = 0; i < c.sources; ++i) sources.push_back(std::make_unique<Ipv4Socket>("127.0.0.9", 0));
    p.h.startBoth();
    bool connected = false;
    for (int round = 0; round < 30 && !connected; ++round) {
      if (c.message) {
        const auto datagram = transport::testing::framedDatagram(
            wire::PacketType::control, 99, 0, wire::NativeControlMessage::make(c.message(p))->encode());
        for (int i = 0; i < 100; ++i) {
          for (const auto& s : sources) s->sendTo("127.0.0.2", p.port, datagram);
        }
        p.readByA();
      }
      // B answers what A sent last round and greets A; its messages reach
      // A's receive thread behind the flood, before A's GUI thread looks.
      const size_t relayed = p.relay.towardNear().size();
      p.h.b.state->deliverThreadEvents();
      p.h.b.state->broadcastControlMessage();
      p.h.b.state->transport().drainQueue();
      const auto deadline = std::chrono::steady_clock::now() + transport::testing::kWaitLimit;
      while (p.relay.towardNear().size() == relayed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      p.readByA();
      p.h.a.state->deliverThreadEvents();
      p.h.a.state->broadcastControlMessage();
      p.h.a.state->transport().drainQueue();
      connected = p.h.bothConnected();
    }
    p.h.runFor(1);
    EXPECT_TRUE(connected || p.h.bothConnected());
  }
}

// Without a local name the name announced is this machine's first
// advertised address: forged messages must not each make the GUI thread
// list the machine's interfaces again; a new list of interfaces is used.
TEST(StrangerDatagramsTest, WithoutALocalNameForgedMessagesDoNotEachScanTheInterfaces) {
  ControlHarness h;  // its row's peer at 127.0.0.3, on no interface's subnet
  h.m.interfaces->records = std::vector{ipv4Record("eth0", "192.168.1.10"), ipv4Record("eth1", "10.0.0.5")};
  h.state->refreshNetworkInterfaces();
  h.state->setLocalName("");
  h.peer.password = "guess";
  h.deliver(h.next());
  const int before = h.m.interfaces->addressQueries.load();
  for (int i = 0; i < 100; ++i) h.deliver(h.next());
  EXPECT_EQ(h.m.interfaces->addressQueries.load(), before);

  // A new list of interfaces is what is advertised from then on.
  const auto cached = h.state->advertisedLocalAddresses();
  h.m.interfaces->records = std::vector{ipv4Record("eth1", "10.0.0.5")};
  h.state->refreshNetworkInterfaces();
  EXPECT_NE(h.state->advertisedLocalAddresses(), cached);
  EXPECT_EQ(h.state->advertisedLocalAddresses(), (std::vector<std::string>{"10.0.0.5"}));
}

bool holdsUnsafe(std::string_view text) { return escapedUnsafeCharacters(text) != text; }

// Names and labels from the network reach the session log escaped and are
// never kept with controls, bidirectional controls or line separators.
TEST(StrangerDatagramsTest, PeerNamesAndLabelsAreEscapedInTheLogAndNeverStored) {
  struct Case {
    const char* what;
    bool fromPeer;  // signed as B (its password), from B's endpoint
    std::function<void(Fields&)> change;
    std::string logged;  // a line of A's session log must hold this
    std::optional<PeerChannelLabels> kept;  // what A keeps of the peer's labels
  } cases[] = {
      {"a plain unknown name (control)", false, [](Fields& f) { f.streamName = "Studio X"; },
       "Refused handshake from \"Studio X\": no matching Ardvex identity configured", std::nullopt},
      {"an unknown name with a right-to-left override and a line separator", false,
       [](Fields& f) { f.streamName = "Studio\u202EX\u2028Status \u2192 Connected"; },
       "Refused handshake from \"Studio\\u202EX\\u2028Status \u2192 Connected\": no matching", std::nullopt},
      {"an unknown name with terminal controls and a line break", false,
       [](Fields& f) { f.streamName = "X\x1B[2J\r\nforged"; }, "Refused handshake from \"X\\u001B[2J\\u000D\\u000Aforged\"",
       std::nullopt},
      {"the peer's labels with a right-to-left override and separators", true,
       [](Fields& f) { f.channelLabels = {{1, "Kick\u202Etxt"}, {2, "Lead\u2028Vox"}, {3, "Bass\u2029\u2066"}}; }, "",
       PeerChannelLabels{{1, "Kicktxt"}, {2, "Lead Vox"}, {3, "Bass "}}},
      {"the peer expecting a local name with an override", true,
       [](Fields& f) { f.expectedPeerName = "Studio\u202EA"; },
       "peer expects local Ardvex Name \"Studio\\u202EA\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayedLink p(false);
    p.connect();
    // Issued after everything B sent (its tick included), so that a new
    // nonce of B's is no replay.
    p.h.a.m.scheduler->advance(1s);
    p.h.runFor(2);
    p.h.a.m.scheduler->advance(1ms);
    p.h.a.m.newLines("Bridge");
    PeerSide sender;
    sender.encryption = false;
    sender.streamID = c.fromPeer ? p.peerStreamID() : 99;
    auto f = sender.fields(p.h.a.m.scheduler->wallClockMilliseconds());
    c.change(f);
    p.toA(c.fromPeer, transport::testing::framedDatagram(wire::PacketType::control, sender.streamID, 0,
                                                         wire::NativeControlMessage::make(f)->encode()));
    p.readByA();
    p.h.a.state->deliverThreadEvents();
    bool found = c.logged.empty();
    for (const auto& line : p.h.a.m.newLines("Bridge")) {
      EXPECT_FALSE(holdsUnsafe(line)) << line;
      found |= line.find(c.logged) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.logged;
    EXPECT_FALSE(holdsUnsafe(p.h.a.state->peerName()));
    EXPECT_FALSE(holdsUnsafe(p.h.a.state->statusText()));
    for (const auto& [id, labels] : p.h.a.state->runtimeTables().receiveChannelLabelsByConnectionID) {
      for (const auto& [channel, text] : labels) EXPECT_FALSE(holdsUnsafe(text)) << channel;
    }
    for (const auto& [channel, text] : p.h.a.state->receiveChannelLabels()) EXPECT_FALSE(holdsUnsafe(text)) << channel;
    if (c.kept) {
      EXPECT_EQ(p.h.a.state->runtimeTables().receiveChannelLabelsByConnectionID.at(p.h.a.rowID()), *c.kept);
    }
  }
}

}  // namespace
}  // namespace ardvex::app::test

// What a host on the same network can do to a transport without any key:
// send from sources the owner never added (heard-only sources), spoof
// source ports, forge plain datagrams. Each test is a regression for one way
// such a host once got further than it should.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/ArdvexTransmitFEC.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using wire::PacketType;
namespace Frame = wire::NativeSecureFrame;

// A parity datagram of a group of one member: parity alone rebuilds it, so
// whoever sends it decides every byte of the rebuilt datagram.
std::vector<uint8_t> parityRebuilding(const std::vector<uint8_t>& forged, uint32_t streamID, uint32_t groupID) {
  const wire::ArdvexTransmitFEC::Member member{{999, 0, 0}, forged};
  const auto packets = wire::ArdvexTransmitFEC::makeParityPackets(std::span(&member, 1), streamID, groupID, {1, 1});
  return framedDatagram(PacketType::fecParity, streamID, streamID, packets->at(0).encode());
}

std::vector<uint8_t> controlDatagram(std::optional<wire::ArdvexFECProfile> profile) {
  auto message = controlMessage(1);
  message.fecProfile = profile;
  return framedDatagram(PacketType::control, 1, 1, message.encode());
}

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> heartbeatRequest() {
  wire::NativeLatencyProbeMessage request;
  request.kind = wire::NativeLatencyProbeMessage::Kind::request;
  request.sentTimestamp = 1.0;
  return framedDatagram(PacketType::heartbeat, 11, 22, request.encode());
}

// Sends a plain control message from `from` (it passes every filter) and
// waits for it: everything `from` sent before has been handled.
void barrier(Peer& receiver, const UdpTestSocket& from) {
  const size_t before = receiver.events.read([&] { return receiver.events.controls.size(); });
  ASSERT_TRUE(from.sendTo(receiver.port, controlDatagram(NativeDirectTransport::kLocalFECProfile)));
  ASSERT_TRUE(receiver.events.waitFor([&] { return receiver.events.controls.size() > before; }));
}

// A STUN-shaped datagram from `from`, waited for: it reaches the owner
// whatever the source's security, so it marks that the source was heard.
void heardFrom(Peer& receiver, const UdpTestSocket& from) {
  const size_t before = receiver.events.read([&] { return receiver.events.stun.size(); });
  ASSERT_TRUE(from.sendTo(receiver.port, stunShaped(24)));
  ASSERT_TRUE(receiver.events.waitFor([&] { return receiver.events.stun.size() > before; }));
}

size_t connectionAnnouncements(Peer& peer) {
  return peer.events.read([&] { return peer.events.connectionEndpoints.size(); });
}

// Regression: the receive FEC was keyed by stream alone and a rebuilt
// datagram went out under the key of whichever datagram completed its
// group, so one plain parity datagram from a stranger became audio or a
// loss report "from" a secured peer once that peer's next sealed frame
// arrived. Now a group only combines pieces from one endpoint, a stranger
// rebuilds nothing, and what an added endpoint rebuilds is its own.
TEST(NativeDirectTransportStrangerTest, ForgedParityNeverSpeaksForASecuredPeer) {
  wire::NativeNACKMessage nack;
  nack.streamID = 5;
  nack.missingSequences = {1, 2, 3};
  const struct {
    const char* name;
    std::vector<uint8_t> forged;
    bool lossReport;
  } forgeries[] = {
      {"audio", plainAudioDatagram(5, 999, 5), false},
      {"loss report", framedDatagram(PacketType::nack, 5, 5, nack.encode()), true},
  };
  for (const auto& forgery : forgeries) {
    for (const bool added : {false, true}) {
      SCOPED_TRACE(std::string(forgery.name) + (added ? " from an added endpoint" : " from a stranger"));
      Peer a;
      Peer b;
      introduce(a, b);
      negotiateFEC(a, b);
      installSessions(a, b);
      UdpTestSocket forger;
      if (added) {
        addEndpoint(b, forger.port());
      }
      ASSERT_TRUE(forger.sendTo(b.port, parityRebuilding(forgery.forged, 5, 77)));
      barrier(b, forger);
      // The group waited out its hold; a's next sealed frame finds it due.
      b.clock.set(b.clock.now() + 0.01);
      a.transport.sendPreparedAudio(plainAudioDatagram(5, 1, 5));
      ASSERT_TRUE(b.events.waitFor([&] { return !b.events.packets.empty(); }));
      barrier(b, forger);
      b.events.read([&] {
        ASSERT_EQ(b.events.packets.size(), 1u);
        EXPECT_EQ(b.events.packets[0].packet.sequenceNumber(), 1u);
        EXPECT_EQ(b.events.packets[0].endpoint, a.key);
        for (const auto& [message, from] : b.events.nacks) EXPECT_NE(from, a.key);
        // A loss report an added endpoint rebuilds is its own to make.
        EXPECT_EQ(b.events.nacks.size(), added && forgery.lossReport ? 1u : 0u);
      });
    }
  }
}

// A stranger's own group rebuilds nothing; an added endpoint's group is
// rebuilt and delivered as that endpoint's, whoever's datagram found it due.
TEST(NativeDirectTransportStrangerTest, OnlyEndpointsRebuildAndOnlyTheirOwnGroups) {
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "added endpoint" : "stranger");
    Peer a;
    Peer b;
    introduce(a, b);
    negotiateFEC(a, b);
    UdpTestSocket source;
    if (added) {
      addEndpoint(b, source.port());
    }
    const auto lost = plainAudioDatagram(6, 999, 6);
    ASSERT_TRUE(source.sendTo(b.port, parityRebuilding(lost, 6, 1)));
    barrier(b, source);
    b.clock.set(b.clock.now() + 0.01);
    a.transport.sendPreparedAudio(plainAudioDatagram(5, 1, 5));  // another endpoint's datagram polls the hold
    ASSERT_TRUE(b.events.waitFor([&] { return !b.events.packets.empty(); }));
    barrier(b, source);
    b.events.read([&] {
      std::vector<std::string> delivered;
      for (const ReceivedPacket& p : b.events.packets) {
        delivered.push_back(std::to_string(p.packet.sequenceNumber()) + "@" + p.endpoint.value_or(""));
      }
      std::vector<std::string> expected = {"1@" + a.key};
      if (added) expected.push_back("999@" + source.key());
      std::sort(delivered.begin(), delivered.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(delivered, expected);
    });
  }
}

// Regression: plain audio carrying a secured peer's stream ID was delivered
// from anyone, and moved the stream to its sender. A stream whose endpoint
// requires encryption takes only sealed audio, and a stranger never takes
// a stream over from an endpoint.
TEST(NativeDirectTransportStrangerTest, PlainAudioNeverTakesOverASecuredStream) {
  Peer a;
  Peer b;
  introduce(a, b);
  installSessions(a, b);
  UdpTestSocket stranger;
  UdpTestSocket plainPeer;  // added, no security
  addEndpoint(b, plainPeer.port());

  a.transport.sendPreparedAudio(plainAudioDatagram(5, 1, 5));
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.packets.size() == 1; }));
  const struct {
    const UdpTestSocket* from;
    uint32_t stream;
    uint32_t sequence;
    bool delivered;
  } sends[] = {
      {&stranger, 5, 2, false},   // the secured peer's stream, plain
      {&plainPeer, 5, 3, false},  // even from an endpoint the owner added
      {&plainPeer, 6, 4, true},   // an unsecured stream: the added endpoint takes it
      {&stranger, 6, 5, false},   // a stranger never takes it from that endpoint
      {&stranger, 7, 6, true},    // nobody's stream: heard, but not taken over
  };
  for (const auto& send : sends) ASSERT_TRUE(send.from->sendTo(b.port, plainAudioDatagram(send.stream, send.sequence, send.stream)));
  barrier(b, stranger);
  barrier(b, plainPeer);
  b.events.read([&] {
    std::vector<uint32_t> delivered;
    for (const ReceivedPacket& p : b.events.packets) delivered.push_back(p.packet.sequenceNumber());
    std::vector<uint32_t> expected = {1};
    for (const auto& send : sends) {
      if (send.delivered) expected.push_back(send.sequence);
    }
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(b.events.audioEndpointChanges, (std::vector<std::string>{"5@" + a.key, "6@" + plainPeer.key()}));
  });
  // Sealed audio from the secured peer still takes its stream back.
  a.transport.sendPreparedAudio(plainAudioDatagram(6, 7, 6));
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.audioEndpointChanges.size() == 3; }));
  b.events.read([&] { EXPECT_EQ(b.events.audioEndpointChanges.back(), "6@" + a.key); });
}

// Regression: before an encrypted link's peer sent its first audio, no
// sender held its stream, and plain audio for it from anyone was played
// (and plain levels for it kept the link looking alive). A sealed-only
// stream takes sealed audio and levels alone, from the first packet on;
// other streams are untouched.
TEST(NativeDirectTransportStrangerTest, ASealedOnlyStreamTakesNoPlainAudioBeforeItsPeerSpeaks) {
  Peer a;
  Peer b;
  introduce(a, b);
  installSessions(a, b);
  b.transport.setSealedOnlyStreamIDs({5});
  b.transport.drainQueue();
  UdpTestSocket stranger;
  const struct {
    uint32_t stream;
    uint32_t sequence;
    bool delivered;
  } sends[] = {
      {5, 1, false},  // the encrypted link's stream, nobody's yet
      {7, 2, true},   // another stream: as before, heard
  };
  for (const auto& send : sends) ASSERT_TRUE(stranger.sendTo(b.port, plainAudioDatagram(send.stream, send.sequence, send.stream)));
  barrier(b, stranger);
  b.events.read([&] {
    ASSERT_EQ(b.events.packets.size(), 1u);
    EXPECT_EQ(b.events.packets[0].packet.sequenceNumber(), 2u);
  });
  for (const uint32_t stream : {5u, 7u}) {
    const wire::NativeLevelMessage level(stream, 1, 48000, std::vector<float>{0.5f});
    ASSERT_TRUE(stranger.sendTo(b.port, framedDatagram(wire::PacketType::level, stream, stream, level.encode())));
  }
  barrier(b, stranger);
  b.events.read([&] {
    ASSERT_EQ(b.events.levels.size(), 1u);
    EXPECT_EQ(b.events.levels[0].streamID, 7u);
  });
  // The peer's sealed audio takes the stream.
  a.transport.sendPreparedAudio(plainAudioDatagram(5, 3, 5));
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.packets.size() == 2; }));
  b.events.read([&] {
    EXPECT_EQ(b.events.packets[1].packet.sequenceNumber(), 3u);
    EXPECT_EQ(b.events.packets[1].endpoint, a.key);
  });
}

// Regression: one plain control message from any source switched FEC on or
// off for every link; then one from an endpoint's own address still did,
// and anyone can send one from there (a hundred a second without a profile
// cut a peer's parity from 453 to 9 per 3 s). No received control message
// settles it now: the owner does, for a message it authenticated.
TEST(NativeDirectTransportStrangerTest, NoReceivedControlMessageSettlesFEC) {
  Peer b;
  UdpTestSocket added;
  UdpTestSocket stranger;
  addEndpoint(b, added.port());
  const wire::ArdvexFECProfile local = NativeDirectTransport::kLocalFECProfile;
  for (const bool fecOn : {false, true}) {
    SCOPED_TRACE(fecOn ? "FEC settled on" : "FEC settled off");
    b.transport.settleFECProfile(fecOn ? std::optional(local) : std::nullopt);
    const struct {
      const UdpTestSocket* from;
      std::optional<wire::ArdvexFECProfile> profile;
    } sends[] = {{&added, std::nullopt}, {&added, wire::ArdvexFECProfile{4, 2}}, {&added, local},
                 {&stranger, std::nullopt}, {&stranger, local}};
    for (const auto& send : sends) {
      const size_t before = b.events.read([&] { return b.events.controls.size(); });
      ASSERT_TRUE(send.from->sendTo(b.port, controlDatagram(send.profile)));
      ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() > before; }));  // still delivered
      EXPECT_EQ(b.transport.negotiatedFECProfile().has_value(), fecOn);
    }
  }
}

// Regression: latency-probe requests from any source were answered without
// limit, and the echo budget was per address and port only, so spoofed
// sources could aim our replies at a third party (300 ports of one address
// drew 1,024 echoes in a second). Strangers get a few replies per second
// per source and per address; endpoints' probes are answered as before.
TEST(NativeDirectTransportStrangerTest, RepliesToStrangersAreBoundedPerSourceAndPerAddress) {
  constexpr size_t kEcho = 20;       // "ARDVEX-ECHO-" and eight digits
  constexpr size_t kHeartbeat = 57;  // header and a 21-byte probe response
  Peer b;
  UdpTestSocket added;
  addEndpoint(b, added.port());
  std::vector<std::unique_ptr<UdpTestSocket>> strangers;
  for (int i = 0; i < 6; ++i) strangers.push_back(std::make_unique<UdpTestSocket>());

  auto sentBytes = [&](const std::string& key) {
    b.transport.runMetricsTick();
    return b.events.read([&] {
      const auto& endpoints = b.events.metrics.back().endpoints;
      const auto entry = endpoints.find(key);
      return entry == endpoints.end() ? 0.0 : entry->second.txMbps;
    });
  };
  auto totalSent = [&] {
    b.transport.runMetricsTick();
    return b.events.read([&] { return b.events.metrics.back().txMbps; });
  };
  auto megabits = [](size_t bytes) { return NativeTrafficCounters::megabits(static_cast<int64_t>(bytes)); };

  // Heartbeats: ten from one stranger, ten from the added endpoint.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(strangers[0]->sendTo(b.port, heartbeatRequest()));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(added.sendTo(b.port, heartbeatRequest()));
  barrier(b, *strangers[0]);
  barrier(b, added);
  b.transport.runMetricsTick();
  b.events.read([&] {
    const auto& endpoints = b.events.metrics.back().endpoints;
    EXPECT_DOUBLE_EQ(endpoints.at(strangers[0]->key()).txMbps,
                     megabits(NativeDirectTransport::kProbeEchoesPerSecond * kHeartbeat));
    EXPECT_DOUBLE_EQ(endpoints.at(added.key()).txMbps, megabits(10 * kHeartbeat));
  });

  // A new second: six ports of one address, four echo requests each.
  b.clock.set(b.clock.now() + 1.0);
  for (const auto& stranger : strangers) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(stranger->sendTo(b.port, bytesOf("ARDVEX-PROBE-0000000" + std::to_string(i))));
    barrier(b, *stranger);
  }
  EXPECT_DOUBLE_EQ(totalSent(), megabits(NativeDirectTransport::kProbeRepliesPerAddressPerSecond * kEcho));
  // The added endpoint's address is the same, but its own budget is its own.
  ASSERT_TRUE(added.sendTo(b.port, bytesOf("ARDVEX-PROBE-00c0ffee")));
  barrier(b, added);
  EXPECT_DOUBLE_EQ(sentBytes(added.key()), megabits(kEcho));

  b.clock.set(b.clock.now() + 1.0);
  ASSERT_TRUE(strangers[5]->sendTo(b.port, heartbeatRequest()));
  barrier(b, *strangers[5]);
  EXPECT_DOUBLE_EQ(sentBytes(strangers[5]->key()), megabits(kHeartbeat));
}

// Regression: a flood from more source ports than the heard-only limit
// re-announced every source each time it came back after its eviction, and
// kept a metrics entry per source until the next tick. A source evicted is
// announced again only once it has stayed away for a while, and metrics
// are kept for at most the endpoints and the heard-only sources.
TEST(NativeDirectTransportStrangerTest, FloodOfSourcesIsAnnouncedOnceAndCountedWithinTheLimit) {
  Peer b;
  constexpr size_t kLimit = NativeDirectTransport::kHeardOnlySourceLimit;
  std::vector<std::unique_ptr<UdpTestSocket>> sources;
  for (size_t i = 0; i < kLimit + 6; ++i) sources.push_back(std::make_unique<UdpTestSocket>());
  for (int round = 0; round < 3; ++round) {
    for (const auto& source : sources) heardFrom(b, *source);
  }
  EXPECT_EQ(connectionAnnouncements(b), sources.size());
  b.transport.runMetricsTick();
  b.events.read([&] { EXPECT_EQ(b.events.metrics.back().endpoints.size(), kLimit); });

  // The first six were evicted again in the last round; one that stays
  // away long enough is announced when it returns.
  b.clock.set(b.clock.now() + NativeDirectTransport::kEvictedSourceQuietSeconds);
  heardFrom(b, *sources[0]);
  EXPECT_EQ(connectionAnnouncements(b), sources.size() + 1);
}

// Regression: a key the owner secured before its first datagram became a
// heard-only source when that datagram came, and 64 other sources then
// evicted it together with its mark, sessions and keys: plain audio from
// it was accepted and audio to it went out in the clear. A key with any
// security is never heard-only, and eviction never removes security.
TEST(NativeDirectTransportStrangerTest, SecuredKeyIsNeverHeardOnlyNorForgotten) {
  Peer b;
  UdpTestSocket secured;
  const wire::NativeSecureSession toSecured(keyFilledWith(0xA1), 0xA1);
  const wire::NativeSecureSession fromSecured(keyFilledWith(0xB2), 0xB2);
  b.transport.setEndpointEncryptionRequired(secured.key(), true);
  b.transport.setEndpointSessions("127.0.0.1", secured.port(), toSecured, {fromSecured});
  b.transport.drainQueue();
  heardFrom(b, secured);
  EXPECT_TRUE(b.transport.heardOnlySources().empty());

  std::vector<std::unique_ptr<UdpTestSocket>> others;
  for (size_t i = 0; i <= NativeDirectTransport::kHeardOnlySourceLimit; ++i) {
    others.push_back(std::make_unique<UdpTestSocket>());
    heardFrom(b, *others.back());
  }
  ASSERT_TRUE(secured.sendTo(b.port, plainAudioDatagram(3, 1, 3)));
  barrier(b, secured);
  b.events.read([&] { EXPECT_TRUE(b.events.packets.empty()); });
  EXPECT_TRUE(b.transport.requiresEncryption(secured.key()));
  EXPECT_EQ(b.transport.endpointSecurity(secured.key()).sendSessionID, 0xA1u);

  b.transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3), NativeDirectTransport::EndpointKeys{secured.key()});
  b.transport.sendLevelMessage(wire::NativeLevelMessage(3, 1, 48000, std::vector<float>{0.5f}),
                               NativeDirectTransport::EndpointKeys{secured.key()});
  for (int i = 0; i < 2; ++i) {
    const auto datagram = secured.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->at(0), Frame::kSessionFrameType);
  }
}

}  // namespace
}  // namespace ardvex::transport

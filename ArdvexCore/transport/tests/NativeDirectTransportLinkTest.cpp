#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexFECParityPacket.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/NativeClock.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using wire::NativeSecureSession;
namespace Frame = wire::NativeSecureFrame;

TEST(NativeDirectTransportLinkTest, SealedAudioTravelsBothWays) {
  Peer a;
  Peer b;
  introduce(a, b);
  installSessions(a, b);
  const auto fromA = plainAudioDatagram(3, 10, 3);
  const auto fromB = plainAudioDatagram(4, 20, 4);
  a.transport.sendPreparedAudio(fromA);
  b.transport.sendPreparedAudio(fromB);
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.packets.size() == 1; }));
  ASSERT_TRUE(a.events.waitFor([&] { return a.events.packets.size() == 1; }));
  b.events.read([&] {
    EXPECT_EQ(b.events.packets[0].packet, *wire::NativeAudioPacket::decode(std::span(fromA).subspan(36)));
    EXPECT_EQ(b.events.packets[0].endpoint, a.key);
  });
  a.events.read([&] { EXPECT_EQ(a.events.packets[0].packet.sequenceNumber(), 20u); });
  EXPECT_EQ(a.transport.sendSequence(0xA1), 1u);

  // Counted as sealed on both sides: 36 + 32 + 192 plain bytes + 33.
  a.transport.runMetricsTick();
  b.transport.runMetricsTick();
  const double sealedMbps = NativeTrafficCounters::megabits(static_cast<int64_t>(fromA.size() + 33));
  a.events.read([&] { EXPECT_DOUBLE_EQ(a.events.metrics.back().audioTxMbps, sealedMbps); });
  b.events.read([&] {
    EXPECT_DOUBLE_EQ(b.events.metrics.back().audioRxMbps, sealedMbps);
    EXPECT_DOUBLE_EQ(b.events.metrics.back().endpoints.at(a.key).audioRxMbps, sealedMbps);
  });
}

// The sending side keeps a keyed cipher per session and no longer compares
// key bytes per datagram: a send session replaced mid-stream by another key
// under the same id seals under the new key from the next datagram on, and
// so on back again. Each step's receiver is new (its receive thread has
// never opened under the id), so what it opens was sealed under its key;
// the sender keeps the earlier receivers and their sessions.
TEST(NativeDirectTransportLinkTest, ASendKeyReplacedMidStreamSealsUnderTheNewKey) {
  Peer a;
  const NativeSecureSession bToA(keyFilledWith(0xB2), 0xB2);
  const NativeSecureSession aToB[] = {NativeSecureSession(keyFilledWith(1), 0xA1),
                                      NativeSecureSession(keyFilledWith(2), 0xA1),
                                      NativeSecureSession(keyFilledWith(1), 0xA1)};
  uint32_t sequence = 0;
  std::vector<std::unique_ptr<Peer>> receivers;  // earlier ones stay, with their sessions
  for (size_t step = 0; step < std::size(aToB); ++step) {
    SCOPED_TRACE(step);
    Peer* b = receivers.emplace_back(std::make_unique<Peer>()).get();
    introduce(a, *b);
    a.transport.setEndpointSessions("127.0.0.1", b->port, aToB[step], {bToA});
    b->transport.setEndpointSessions("127.0.0.1", a.port, bToA, {NativeSecureSession(keyFilledWith(step == 1 ? 2 : 1), 0xA1)});
    a.transport.drainQueue();
    b->transport.drainQueue();
    for (int i = 0; i < 3; ++i) a.transport.sendPreparedAudio(plainAudioDatagram(3, ++sequence, 3));
    ASSERT_TRUE(b->events.waitFor([&] { return b->events.packets.size() == 3; }));
    EXPECT_EQ(b->transport.endpointSecurity(a.key).decryptFailures, 0);
  }
}

// Regression: an endpoint that must be encrypted gets nothing in the clear,
// not even before its sessions exist, and nothing when its counter is
// gone; the realtime path counts the drops and the metrics tick reports them.
TEST(NativeDirectTransportLinkTest, UnsealableAudioIsDroppedNeverSentPlain) {
  Peer a;
  UdpTestSocket far;
  a.transport.addRemoteCandidate("127.0.0.1", far.port());
  a.transport.setEndpointEncryptionRequired(far.key(), true);
  a.transport.drainQueue();
  a.transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));
  a.transport.sendLevelMessage(wire::NativeLevelMessage(3, 1, 48000, std::vector<float>{0.5f}));
  a.transport.sendControlMessage(controlMessage(3));  // the handshake still goes out
  const auto first = far.receive();
  ASSERT_TRUE(first);
  const auto view = wire::ArdvexPacketView::parse(*first);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->packetType, wire::PacketType::control);
  a.transport.runMetricsTick();
  EXPECT_TRUE(a.events.hasStatusContaining("Encrypted audio dropped: no session to seal with yet (1 datagrams)"));
  EXPECT_TRUE(a.events.hasStatusContaining("Encrypted packet dropped: no session to seal it for " + far.key()));
}

TEST(NativeDirectTransportLinkTest, PlainAudioFromAnEncryptedPeerIsRefused) {
  Peer a;
  Peer b;
  introduce(a, b);
  b.transport.setEndpointSessions("127.0.0.1", a.port, std::nullopt, {NativeSecureSession(keyFilledWith(1), 1)});
  b.transport.drainQueue();
  a.transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));  // a has no session: plain
  a.transport.sendControlMessage(controlMessage(3));
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() == 1; }));
  b.events.read([&] { EXPECT_TRUE(b.events.packets.empty()); });
}

TEST(NativeDirectTransportLinkTest, HeardOnlySourcesAreNoDefaultTarget) {
  Peer a;
  UdpTestSocket added;
  UdpTestSocket stranger;
  addEndpoint(a, added.port());
  ASSERT_TRUE(stranger.sendTo(a.port, plainAudioDatagram(1, 1, 1)));
  ASSERT_TRUE(a.events.waitFor([&] { return a.events.packets.size() == 1; }));
  ASSERT_EQ(a.transport.heardOnlySources(), std::vector<std::string>{stranger.key()});

  a.transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));
  a.transport.sendLevelMessage(wire::NativeLevelMessage(3, 1, 48000, std::vector<float>{0.5f}));
  wire::NativeNACKMessage nack;
  nack.streamID = 3;
  nack.missingSequences = {7};
  a.transport.sendNACKMessage(nack);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(added.receive());
  // Named explicitly, the stranger is served.
  a.transport.sendPreparedAudio(plainAudioDatagram(3, 2, 3), NativeDirectTransport::EndpointKeys{stranger.key()});
  const auto served = stranger.receive();
  ASSERT_TRUE(served);
  EXPECT_EQ(wire::ArdvexPacketView::parse(*served)->sequenceNumber, 2u);
  EXPECT_FALSE(stranger.receive(std::chrono::milliseconds(0)));
}

TEST(NativeDirectTransportLinkTest, LossReportsFromHeardOnlySourcesAreDropped) {
  Peer a;
  UdpTestSocket added;
  UdpTestSocket stranger;
  addEndpoint(a, added.port());
  wire::NativeNACKMessage nack;
  nack.streamID = 5;
  nack.missingSequences = {1, 2};
  const auto datagram = framedDatagram(wire::PacketType::nack, 5, 5, nack.encode());
  ASSERT_TRUE(stranger.sendTo(a.port, datagram));
  ASSERT_TRUE(added.sendTo(a.port, datagram));
  ASSERT_TRUE(a.events.waitFor([&] { return a.events.nacks.size() == 1; }));
  ASSERT_TRUE(stranger.sendTo(a.port, framedDatagram(wire::PacketType::control, 1, 1, controlMessage(1).encode())));
  ASSERT_TRUE(a.events.waitFor([&] { return a.events.controls.size() == 1; }));
  a.events.read([&] {
    ASSERT_EQ(a.events.nacks.size(), 1u);
    EXPECT_EQ(a.events.nacks[0].second, added.key());
    EXPECT_EQ(a.events.nacks[0].first, nack);
  });
}

TEST(NativeDirectTransportLinkTest, ParityRebuildsALostDatagramByteExact) {
  Peer a;
  Peer b;
  introduce(a, b);
  negotiateFEC(a, b);
  // The third audio datagram of the group never arrives. b knows the relay
  // as the peer it adds (a stranger's pieces rebuild nothing).
  LossyRelay relay(b.port, {2});
  addEndpoint(b, relay.port());
  const NativeDirectTransport::EndpointKeys viaRelay{relay.key()};
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t sequence = 0; sequence < 8; ++sequence) {
    sent.push_back(plainAudioDatagram(5, sequence, 5));
    a.transport.sendPreparedAudio(sent.back(), viaRelay);
  }
  // Seven members and three parity datagrams arrive; the group is
  // decodable but waits out the hold in case the datagram is only late. A
  // control message behind them through the relay shows they were handled.
  a.transport.sendControlMessage(controlMessage(1), viaRelay);
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() == 2; }));
  b.events.read([&] { EXPECT_EQ(b.events.packets.size(), 7u); });
  b.clock.set(b.clock.now() + wire::ArdvexReceiveFEC::recoveryHoldSeconds * 2);
  sent.push_back(plainAudioDatagram(5, 8, 5));
  a.transport.sendPreparedAudio(sent.back(), viaRelay);
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.packets.size() == 9; }));
  b.events.read([&] {
    std::vector<uint32_t> order;
    for (const ReceivedPacket& received : b.events.packets) order.push_back(received.packet.sequenceNumber());
    // The rebuilt datagram follows the one whose arrival found the hold over.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 3, 4, 5, 6, 7, 8, 2}));
    EXPECT_EQ(b.events.packets[8].packet, *wire::NativeAudioPacket::decode(std::span(sent[2]).subspan(36)));
  });
  // Audio bandwidth at both ends counts what crossed the link: the parity
  // for the audio too, and the lost datagram (rebuilt here) nowhere but
  // where it was sent.
  a.transport.runMetricsTick();
  b.transport.runMetricsTick();
  double sentMbps = 0;
  a.events.read([&] { sentMbps = a.events.metrics.back().audioTxMbps; });
  b.events.read([&] {
    EXPECT_DOUBLE_EQ(b.events.metrics.back().audioRxMbps,
                     sentMbps - NativeTrafficCounters::megabits(static_cast<int64_t>(sent[2].size())));
  });
}

// The receive thread reads its clock once for a frame it opens, and the
// receive FEC takes that reading: regression for a second read, made for
// every sealed audio and parity datagram and then thrown away.
TEST(NativeDirectTransportLinkTest, AnOpenedFrameReadsTheClockOnce) {
  Peer a;
  Peer b;
  introduce(a, b);
  negotiateFEC(a, b);
  installSessions(a, b);
  const uint64_t readsBefore = b.clock.reads();
  for (uint32_t sequence = 0; sequence < 16; ++sequence) {
    a.transport.sendPreparedAudio(plainAudioDatagram(5, sequence, 5, 2, 48, Codec::pcm24),
                                  NativeDirectTransport::EndpointKeys{b.key});
  }
  a.transport.sendControlMessage(controlMessage(1), NativeDirectTransport::EndpointKeys{b.key});  // behind the parity
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() == 2; }));
  ASSERT_EQ(b.events.read([&] { return b.events.packets.size(); }), 16u);
  // Two groups: 16 audio frames and 6 parity frames opened.
  EXPECT_LE(b.clock.reads() - readsBefore, 22u);
}

// Sealed v2 frames with FEC (8, 3) through a relay that loses two audio
// datagrams and one parity datagram of a group: both are rebuilt byte for
// byte, and delivered with the first datagram that arrives once the 5 ms
// recovery hold has passed, not before.
TEST(NativeDirectTransportLinkTest, SealedParityRebuildsLostDatagramsByteExactAndOnTime) {
  Peer a;
  Peer b;
  introduce(a, b);
  negotiateFEC(a, b);
  // Arrival order at the relay: members 0 to 7, then parity 0, 1 and 2.
  LossyRelay relay(b.port, {1, 4, 9});
  installSessions(a, b, relay.port(), relay.port());
  ASSERT_TRUE(b.transport.requiresEncryption(relay.key()));  // so nothing plain would be taken from it
  const NativeDirectTransport::EndpointKeys viaRelay{relay.key()};
  std::vector<std::vector<uint8_t>> sent;
  auto sendAudio = [&](uint32_t sequence) {
    sent.push_back(plainAudioDatagram(5, sequence, 5, 2, 48, Codec::pcm24));
    a.transport.sendPreparedAudio(sent.back(), viaRelay);
  };
  for (uint32_t sequence = 0; sequence < 8; ++sequence) sendAudio(sequence);
  a.transport.sendControlMessage(controlMessage(1), viaRelay);  // behind the group: all of it has been handled
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() == 2; }));
  EXPECT_EQ(b.events.read([&] { return b.events.packets.size(); }), 6u);

  // The group became decodable at the third parity datagram, at the clock's
  // current time: 4 ms later it still waits for the lost ones to come late.
  const double armedAt = b.clock.now();
  b.clock.set(armedAt + 0.004);
  sendAudio(8);
  // Delivered is not yet handled: the receive thread offers a datagram to
  // the parity after its callback, and a clock moved in between let the
  // hold end at 8. A control message behind it shows it was handled.
  a.transport.sendControlMessage(controlMessage(1), viaRelay);
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() == 3; }));
  ASSERT_EQ(b.events.read([&] { return b.events.packets.size(); }), 7u);
  b.clock.set(armedAt + wire::ArdvexReceiveFEC::recoveryHoldSeconds);
  sendAudio(9);
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.packets.size() == 10; }));
  b.events.read([&] {
    std::vector<uint32_t> order;
    for (const ReceivedPacket& received : b.events.packets) order.push_back(received.packet.sequenceNumber());
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 3, 5, 6, 7, 8, 9, 1, 4}));
    for (size_t i : {8u, 9u}) {
      const ReceivedPacket& rebuilt = b.events.packets[i];
      const std::vector<uint8_t>& original = sent[rebuilt.packet.sequenceNumber()];
      EXPECT_EQ(rebuilt.packet.encode(), std::vector<uint8_t>(original.begin() + 36, original.end()));
      EXPECT_EQ(rebuilt.endpoint, relay.key());
    }
  });
  EXPECT_EQ(b.transport.endpointSecurity(relay.key()).decryptFailures, 0);
}

TEST(NativeDirectTransportLinkTest, GroupsOfEightGetThreeParityDatagrams) {
  Peer a;
  Peer b;
  introduce(a, b);
  negotiateFEC(a, b, 16);
  UdpTestSocket far;
  const NativeDirectTransport::EndpointKeys toFar{far.key()};
  for (uint32_t sequence = 0; sequence < 16; ++sequence) {
    a.transport.sendPreparedAudio(plainAudioDatagram(3, sequence, 9, 16, 8), toFar);
  }
  std::vector<wire::ArdvexPacketView> parity;
  for (int i = 0; i < 16 + 6; ++i) {
    const auto datagram = far.receive();
    ASSERT_TRUE(datagram);
    const auto view = wire::ArdvexPacketView::parse(*datagram);
    ASSERT_TRUE(view);
    if (view->packetType == wire::PacketType::fecParity) {
      parity.push_back(*view);
      const auto packet = wire::ArdvexFECParityPacketView::parse(view->payload(*datagram));
      ASSERT_TRUE(packet);
      EXPECT_EQ(packet->parityIndex, (parity.size() - 1) % 3);
      EXPECT_EQ(packet->k, 8);
      EXPECT_EQ(packet->m, 3);
    }
    // Parity follows the eighth member of its group at once.
    if (i == 8 || i == 9 || i == 10) {
      EXPECT_EQ(view->packetType, wire::PacketType::fecParity) << i;
    }
  }
  ASSERT_EQ(parity.size(), 6u);
  for (size_t i = 0; i < parity.size(); ++i) {
    EXPECT_EQ(parity[i].sequenceNumber, i / 3);  // the group ID
    EXPECT_EQ(parity[i].sourceIndex, 3u);
    EXPECT_EQ(parity[i].destinationIndex, 9u);
    EXPECT_EQ(parity[i].sampleRate, 48000u);
  }
}

// What a peer built from the formats alone would compute for a group: each
// member is the whole plain datagram, header included, framed as a 16-bit
// big-endian length, the bytes and zero padding to the longest + 2; parity
// row r is the XOR over members c of P[r][c] * block c in GF(2^8) reduced by
// 0x11D, with the (8, 3) Cauchy rows written out below. Everything here is
// done by hand, none of it by the code under test, and the parity datagram's
// header and big-endian payload are read byte by byte.
TEST(NativeDirectTransportLinkTest, ParityIsTheCauchyCodeOverTheFramedPlainDatagrams) {
  const auto mulByShifting = [](uint8_t a, uint8_t b) {
    unsigned product = 0, x = a;
    for (; b != 0; b >>= 1) {
      if (b & 1) product ^= x;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(product);
  };
  const uint8_t rows[3][8] = {{0xAD, 0x9D, 0xDD, 0x98, 0x3D, 0xAA, 0x5D, 0x96},
                              {0x9D, 0xAD, 0x98, 0xDD, 0xAA, 0x3D, 0x96, 0x5D},
                              {0xDD, 0x98, 0xAD, 0x9D, 0x5D, 0x96, 0x3D, 0xAA}};
  const auto be32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  const auto le32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
  };

  Peer a;
  Peer b;
  introduce(a, b);
  negotiateFEC(a, b, 16);
  UdpTestSocket far;
  // Members cut from blocks at channel 10 + c and frame 4, of two lengths
  // (so that one is padded), the last with a status of its own, which the
  // parity datagrams repeat.
  std::vector<std::vector<uint8_t>> members;
  for (uint32_t c = 0; c < 8; ++c) {
    const std::vector<float> samples(16 * 8, 0.25f);
    wire::NativeAudioPacket::Fields fields;
    fields.streamID = 3;
    fields.sequenceNumber = 100 + c;
    fields.codec = Codec::pcm16;
    fields.sampleRate = 48000;
    fields.frameCount = 12;
    fields.frameOffset = 4;
    fields.channelOffset = 10 + c;
    fields.payloadChannelCount = c == 2 ? 8 : 16;
    fields.samples = samples;
    wire::ArdvexPacket datagram;
    datagram.packetType = wire::PacketType::audio;
    datagram.status = wire::PacketStatus(c == 7 ? 0x9A : 0x08);  // 0x9A: active, lastPart, partial, fec
    datagram.sourceIndex = 3;
    datagram.destinationIndex = 9;
    datagram.sampleRate = 48000;
    datagram.sequenceNumber = 100 + c;
    datagram.payload = wire::NativeAudioPacket(fields).encode();
    members.push_back(datagram.encode());
  }
  for (const auto& member : members) a.transport.sendPreparedAudio(member, NativeDirectTransport::EndpointKeys{far.key()});
  for (const auto& member : members) EXPECT_EQ(far.receive(), member);  // members travel as they are

  size_t longest = 0;
  for (const auto& member : members) longest = std::max(longest, member.size());
  const size_t blockBytes = longest + 2;
  for (size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(::testing::Message() << "parity " << r);
    std::vector<uint8_t> expectedBlock(blockBytes, 0);
    for (size_t c = 0; c < 8; ++c) {
      std::vector<uint8_t> block(blockBytes, 0);
      block[0] = static_cast<uint8_t>(members[c].size() >> 8);
      block[1] = static_cast<uint8_t>(members[c].size());
      std::copy(members[c].begin(), members[c].end(), block.begin() + 2);
      for (size_t i = 0; i < blockBytes; ++i) expectedBlock[i] ^= mulByShifting(rows[r][c], block[i]);
    }
    const auto datagram = far.receive();
    ASSERT_TRUE(datagram);
    const std::vector<uint8_t>& d = *datagram;
    const size_t payloadBytes = 13 + 8 * 8 + blockBytes;
    ASSERT_EQ(d.size(), 36 + payloadBytes);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "ARX1");
    EXPECT_EQ(d[4], 9);     // fecParity
    EXPECT_EQ(d[5], 0x9A);  // the last member's status
    EXPECT_EQ(d[6] | d[7] << 8, 0);
    EXPECT_EQ(le32(d, 16), 3u);      // the stream
    EXPECT_EQ(le32(d, 20), 9u);      // the last member's destination
    EXPECT_EQ(le32(d, 24), 48000u);  // and sample rate
    EXPECT_EQ(le32(d, 28), 0u);      // the stream's first group
    EXPECT_EQ(le32(d, 32), payloadBytes);

    EXPECT_EQ(be32(d, 36), 3u);  // stream ID, big-endian from here on
    EXPECT_EQ(be32(d, 40), 0u);  // group ID
    EXPECT_EQ(d[44], 8);
    EXPECT_EQ(d[45], 3);
    EXPECT_EQ(d[46], r);
    EXPECT_EQ(size_t{d[47]} << 8 | d[48], blockBytes);
    for (uint32_t c = 0; c < 8; ++c) {
      EXPECT_EQ(be32(d, 49 + 8 * c), 100 + c);                     // sequence
      EXPECT_EQ(d[53 + 8 * c] << 8 | d[54 + 8 * c], 10 + c) << c;  // channel offset
      EXPECT_EQ(d[55 + 8 * c] << 8 | d[56 + 8 * c], 4) << c;       // frame offset
    }
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 36 + 13 + 64, d.end()), expectedBlock);
  }
}

TEST(NativeDirectTransportLinkTest, ParityCountFollowsCodecAndChannelCount) {
  const struct {
    Codec codec;
    int channels;
    size_t paritySent;
  } cases[] = {
      {Codec::pcm24, 100, 0},  // wide PCM is never protected
      {Codec::opus, 100, 2},
      {Codec::pcm16, 64, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    Peer a;
    Peer b;
    introduce(a, b);
    negotiateFEC(a, b, c.channels);
    UdpTestSocket far;
    const NativeDirectTransport::EndpointKeys toFar{far.key()};
    for (uint32_t sequence = 0; sequence < 8; ++sequence) {
      // The channel count that decides is the announced one, not the packet's.
      a.transport.sendPreparedAudio(c.codec == Codec::opus ? opusAudioDatagram(3, sequence, 3)
                                                           : plainAudioDatagram(3, sequence, 3, 1, 8, c.codec),
                                    toFar);
    }
    a.transport.sendControlMessage(controlMessage(3, c.channels), toFar);
    size_t parity = 0;
    for (;;) {
      const auto datagram = far.receive();
      ASSERT_TRUE(datagram);
      const auto view = wire::ArdvexPacketView::parse(*datagram);
      if (view->packetType == wire::PacketType::control) break;
      if (view->packetType == wire::PacketType::fecParity) ++parity;
    }
    EXPECT_EQ(parity, c.paritySent);
  }
}

TEST(NativeDirectTransportLinkTest, OversizedDatagramJoinsNoGroup) {
  Peer a;
  Peer b;
  introduce(a, b);
  negotiateFEC(a, b, 2);
  UdpTestSocket far;
  const NativeDirectTransport::EndpointKeys toFar{far.key()};
  // 36 + 32 + 619 × 2 = 1306 bytes: one more than a member of eight may be.
  const auto oversized = plainAudioDatagram(3, 0, 3, 1, 619);
  ASSERT_EQ(oversized.size(), 1306u);
  for (uint32_t sequence = 0; sequence < 8; ++sequence) a.transport.sendPreparedAudio(oversized, toFar);
  a.transport.sendControlMessage(controlMessage(3, 2), toFar);
  for (;;) {
    const auto datagram = far.receive();
    ASSERT_TRUE(datagram);
    const auto type = wire::ArdvexPacketView::parse(*datagram)->packetType;
    if (type == wire::PacketType::control) break;
    EXPECT_EQ(type, wire::PacketType::audio);
  }
}

TEST(NativeDirectTransportLinkTest, AudioSourceChangesAreReported) {
  Peer b;
  UdpTestSocket first;
  UdpTestSocket second;
  addEndpoint(b, first.port());
  addEndpoint(b, second.port());
  for (UdpTestSocket* from : {&first, &second, &second, &first}) {
    const size_t before = b.events.read([&] { return b.events.packets.size(); });
    ASSERT_TRUE(from->sendTo(b.port, plainAudioDatagram(7, 1, 7)));
    ASSERT_TRUE(b.events.waitFor([&] { return b.events.packets.size() > before; }));
  }
  b.events.read([&] {
    EXPECT_EQ(b.events.audioEndpointChanges,
              (std::vector<std::string>{"7@" + first.key(), "7@" + second.key(), "7@" + first.key()}));
  });
}

TEST(NativeDirectTransportLinkTest, DispatchFiltersByDestinationRateAndStatus) {
  Peer b;
  UdpTestSocket peer;
  auto send = [&](const std::vector<uint8_t>& datagram) { ASSERT_TRUE(peer.sendTo(b.port, datagram)); };
  auto barrier = [&] {
    const size_t before = b.events.read([&] { return b.events.controls.size(); });
    send(framedDatagram(wire::PacketType::control, 1, 1, controlMessage(1).encode()));
    ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() > before; }));
  };
  send(plainAudioDatagram(3, 1, 0));   // destination 0
  send(plainAudioDatagram(3, 2, 40));  // not accepted
  for (uint32_t i = 0; i < 10; ++i) send(plainAudioDatagram(3, 3 + i, 3, 2, 48, Codec::pcm16, 44100));
  auto reserved = plainAudioDatagram(3, 20, 3);
  reserved[5] = 0x20;
  send(reserved);
  send(reserved);
  wire::NativeLevelMessage level(6, 1, 48000, std::vector<float>{0.5f});
  send(framedDatagram(wire::PacketType::level, 5, 6, level.encode()));  // source differs from the payload's stream
  send(framedDatagram(wire::PacketType::level, 6, 6, level.encode()));
  barrier();
  b.events.read([&] {
    EXPECT_TRUE(b.events.packets.empty());
    ASSERT_EQ(b.events.levels.size(), 1u);
    EXPECT_EQ(b.events.levels[0], level);
  });
  b.transport.runMetricsTick();
  b.events.read([&] { EXPECT_DOUBLE_EQ(b.events.metrics.back().audioRxMbps, 0.0); });
  auto countContaining = [&](const std::string& text) {
    return b.events.read([&] {
      return std::count_if(b.events.statuses.begin(), b.events.statuses.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  };
  EXPECT_EQ(countContaining("Native UDP dropped audio packet: sample rate header mismatch from stream 3"), 1);
  EXPECT_EQ(countContaining("status bit 0x20"), 1);
  EXPECT_EQ(countContaining("from stream 3"), 2);
}

TEST(NativeDirectTransportLinkTest, ThePeersOfferSettlesWhetherFECIsUsed) {
  Peer b;
  const struct {
    std::optional<wire::ArdvexFECProfile> offer;
    bool used;
  } steps[] = {{wire::ArdvexFECProfile{8, 3}, true},
               {wire::ArdvexFECProfile{4, 2}, false},
               {wire::ArdvexFECProfile{8, 3}, true},
               {std::nullopt, false}};
  for (const auto& step : steps) {
    b.transport.settleFECProfile(step.offer);
    EXPECT_EQ(b.transport.negotiatedFECProfile(),
              step.used ? std::optional(NativeDirectTransport::kLocalFECProfile) : std::nullopt);
  }
}

TEST(NativeDirectTransportLinkTest, LatencyProbeIsAnsweredWithSwappedIndices) {
  Peer a;
  UdpTestSocket peer;
  wire::NativeLatencyProbeMessage request;
  request.kind = wire::NativeLatencyProbeMessage::Kind::request;
  request.sentTimestamp = 123.25;
  ASSERT_TRUE(peer.sendTo(a.port, framedDatagram(wire::PacketType::heartbeat, 11, 22, request.encode())));
  const auto reply = peer.receive();
  ASSERT_TRUE(reply);
  const auto view = wire::ArdvexPacketView::parse(*reply);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->packetType, wire::PacketType::heartbeat);
  EXPECT_EQ(view->sourceIndex, 22u);
  EXPECT_EQ(view->destinationIndex, 11u);
  const auto response = wire::NativeLatencyProbeMessage::decode(view->payload(*reply));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->kind, wire::NativeLatencyProbeMessage::Kind::response);
  EXPECT_EQ(response->sentTimestamp, 123.25);

  // The answer comes back to the asker through its callback.
  Peer b;
  introduce(a, b);
  b.transport.sendLatencyProbe(9, NativeDirectTransport::EndpointKeys{a.key}, 42.5);
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.probeResponses.size() == 1; }));
  b.events.read([&] { EXPECT_EQ(b.events.probeResponses[0], (std::pair<uint32_t, double>{9, 42.5})); });
}

// A round trip starts when the request leaves, not when its owner stamped
// it: a request held on the queue behind other work reports, beside the
// stamp it carried (the owner's key to match it), the moment it went, after
// that work; a response to a request this side never sent reports its
// echoed time as both.
TEST(NativeDirectTransportLinkTest, ALatencyProbeResponseSaysWhenItsRequestLeft) {
  Peer a;
  Peer b;
  introduce(a, b);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  b.transport.onMetrics = [&entered, released, first = true](const NativeTransportMetrics&) mutable {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  std::thread busy([&] { b.transport.runMetricsTick(); });
  entered.get_future().wait();
  const double stamped = wire::NativeClock::monotonicSeconds();
  b.transport.sendLatencyProbe(9, NativeDirectTransport::EndpointKeys{a.key}, stamped);
  const double releasedAt = wire::NativeClock::monotonicSeconds();
  release.set_value();
  busy.join();
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.probeResponses.size() == 1; }));
  b.events.read([&] {
    EXPECT_EQ(b.events.probeResponses[0], (std::pair<uint32_t, double>{9, stamped}));
    EXPECT_GE(b.events.probeDepartures[0], releasedAt);
  });

  UdpTestSocket stranger;
  wire::NativeLatencyProbeMessage response;
  response.kind = wire::NativeLatencyProbeMessage::Kind::response;
  response.sentTimestamp = stamped;
  ASSERT_TRUE(stranger.sendTo(b.port, framedDatagram(wire::PacketType::heartbeat, 11, 9, response.encode())));
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.probeResponses.size() == 2; }));
  b.events.read([&] { EXPECT_EQ(b.events.probeDepartures[1], stamped); });
}

}  // namespace
}  // namespace ardvex::transport

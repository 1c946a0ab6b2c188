#include "ArdvexCore/wire/ArdvexReceiveFEC.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/ArdvexTransmitFEC.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::wire {
namespace {

using Bytes = std::vector<uint8_t>;
using GroupKey = ArdvexReceiveFEC::GroupKey;
using WireKey = ArdvexReceiveFEC::WireKey;

// One sent group: its member datagrams as they went out and its parity
// payloads, made by the sender's own encoder.
struct SentGroup {
  uint32_t streamID = 0;
  uint32_t groupID = 0;
  std::vector<ArdvexFECMemberID> ids;
  std::vector<Bytes> datagrams;
  std::vector<Bytes> parity;
};

Bytes audioDatagram(uint32_t streamID, uint32_t sequence, size_t payloadBytes, std::mt19937& rng) {
  ArdvexPacket packet;
  packet.packetType = PacketType::audio;
  packet.status = {PacketStatus::fec, PacketStatus::partial, PacketStatus::lastPart};
  packet.sourceIndex = streamID;
  packet.destinationIndex = 1;
  packet.sampleRate = 48000;
  packet.sequenceNumber = sequence;
  packet.payload.resize(payloadBytes);
  for (auto& b : packet.payload) b = static_cast<uint8_t>(rng());
  return packet.encode();
}

SentGroup sendGroup(uint32_t streamID, uint32_t groupID, uint32_t firstSequence, std::vector<size_t> payloadSizes,
                    ArdvexFECProfile profile, std::mt19937& rng) {
  SentGroup g;
  g.streamID = streamID;
  g.groupID = groupID;
  std::vector<ArdvexTransmitFEC::Member> members;
  for (size_t i = 0; i < payloadSizes.size(); ++i) {
    g.ids.push_back({firstSequence + static_cast<uint32_t>(i), 0, 0});
    g.datagrams.push_back(audioDatagram(streamID, firstSequence + static_cast<uint32_t>(i), payloadSizes[i], rng));
  }
  for (size_t i = 0; i < g.ids.size(); ++i) members.push_back({g.ids[i], g.datagrams[i]});
  auto packets = ArdvexTransmitFEC::makeParityPackets(members, streamID, groupID, profile);
  EXPECT_TRUE(packets);
  for (const auto& p : *packets) g.parity.push_back(p.encode());
  return g;
}

ArdvexFECParityPacketView view(const Bytes& payload) { return *ArdvexFECParityPacketView::parse(payload); }

struct Owned {
  uint32_t streamID;
  ArdvexFECMemberID id;
  Bytes bytes;
  bool operator==(const Owned&) const = default;
};

std::vector<Owned> owned(const ArdvexReceiveFEC::Result& result) {
  std::vector<Owned> out;
  for (const auto& r : result) out.push_back({r.streamID, r.id, Bytes(r.bytes.begin(), r.bytes.end())});
  return out;
}

class ArdvexReceiveFECTest : public ::testing::Test {
 protected:
  std::vector<Owned> wire(const SentGroup& g, size_t i, double now) {
    return owned(fec.ingestWire(g.streamID, g.ids[i], g.datagrams[i], now));
  }
  std::vector<Owned> parity(const SentGroup& g, size_t r, double now) {
    return owned(fec.ingestParity(view(g.parity[r]), now));
  }
  // An unrelated datagram, only to give the armed poll a chance.
  std::vector<Owned> tick(double now) {
    static const Bytes other = {1, 2, 3};
    return owned(fec.ingestWire(999, {tickSequence++, 0, 0}, other, now));
  }
  Owned expected(const SentGroup& g, size_t i) { return {g.streamID, g.ids[i], g.datagrams[i]}; }

  std::mt19937 rng{42};
  ArdvexReceiveFEC fec{512, 64};
  uint32_t tickSequence = 0;
};

// Pieces filed under different sources never combine: a group takes the
// members and parity of its own source only, and what it rebuilds carries
// that source, whichever source's datagram found it due.
TEST_F(ArdvexReceiveFECTest, GroupsCombinePiecesOfTheirOwnSourceOnly) {
  auto g = sendGroup(7, 1, 100, {40, 90, 60}, {3, 2}, rng);
  const double t = 2.0;
  const struct {
    const char* name;
    uint64_t wireSource;   // of members A and C
    uint64_t paritySource;
    bool rebuilt;
  } cases[] = {
      {"one source", 5, 5, true},
      {"members from one, parity from another", 5, 6, false},
      {"members from the default source, parity from another", 0, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArdvexReceiveFEC fresh{512, 64};
    fresh.ingestWire(g.streamID, g.ids[0], g.datagrams[0], t, c.wireSource);
    fresh.ingestWire(g.streamID, g.ids[2], g.datagrams[2], t, c.wireSource);
    fresh.ingestParity(view(g.parity[0]), t, c.paritySource);
    EXPECT_EQ(fresh.isArmed({7, 1, c.paritySource}), c.rebuilt);
    // Another source's datagram polls the hold.
    const auto out = fresh.ingestWire(999, {1, 0, 0}, Bytes{1, 2, 3}, t + 0.01, 77);
    ASSERT_EQ(out.size(), c.rebuilt ? 1u : 0u);
    if (c.rebuilt) {
      EXPECT_EQ(out[0].source, c.paritySource);
      EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.end()), g.datagrams[1]);
    }
  }
}

// Group (3, 2): A and C arrive, then parity 0 at t. Recovery waits 5 ms.
TEST_F(ArdvexReceiveFECTest, RebuildsALostMemberAfterTheHoldOff) {
  auto g = sendGroup(7, 1, 100, {40, 90, 60}, {3, 2}, rng);
  const double t = 1.0;  // 1.005 - 1.0 is a hair below 0.005 in doubles
  EXPECT_TRUE(wire(g, 0, t - 0.002).empty());
  EXPECT_TRUE(wire(g, 2, t - 0.001).empty());
  EXPECT_TRUE(parity(g, 0, t).empty());
  EXPECT_TRUE(fec.isArmed({7, 1}));
  EXPECT_TRUE(tick(t + 0.004).empty());
  EXPECT_TRUE(fec.isArmed({7, 1}));
  EXPECT_EQ(tick(t + 0.005), std::vector<Owned>{expected(g, 1)});
  EXPECT_FALSE(fec.isArmed({7, 1}));
  EXPECT_TRUE(fec.isReconstructed({7, 1}));
  // Rebuilt once only: more parity, the member itself, time passing.
  EXPECT_TRUE(parity(g, 1, t + 0.006).empty());
  EXPECT_TRUE(wire(g, 1, t + 0.007).empty());
  EXPECT_TRUE(tick(t + 1).empty());
}

TEST_F(ArdvexReceiveFECTest, GroupWhoseMembersAllArriveIsNeverRebuilt) {
  // Arrival orders: P = parity 0, digits = members.
  const char* orders[] = {"012P", "P012", "0P12", "20P1", "01P2"};
  uint32_t groupID = 0;
  for (const char* order : orders) {
    SCOPED_TRACE(order);
    ++groupID;
    auto g = sendGroup(3, groupID, groupID * 10, {10, 20, 30}, {3, 2}, rng);
    double now = groupID;
    for (const char* c = order; *c; ++c) {
      auto out = *c == 'P' ? parity(g, 0, now) : wire(g, static_cast<size_t>(*c - '0'), now);
      EXPECT_TRUE(out.empty());
      now += 0.001;
    }
    EXPECT_TRUE(fec.isReconstructed({3, groupID}));
    EXPECT_FALSE(fec.isArmed({3, groupID}));
    EXPECT_TRUE(parity(g, 1, now + 0.1).empty());
    EXPECT_TRUE(tick(now + 0.2).empty());
  }
}

TEST_F(ArdvexReceiveFECTest, LateMemberWithinTheHoldOffEndsTheWait) {
  auto g = sendGroup(7, 1, 100, {40, 90, 60}, {3, 2}, rng);
  wire(g, 0, 10.0);
  wire(g, 2, 10.0);
  parity(g, 0, 10.0);
  ASSERT_TRUE(fec.isArmed({7, 1}));
  EXPECT_TRUE(wire(g, 1, 10.003).empty());
  EXPECT_TRUE(fec.isReconstructed({7, 1}));
  EXPECT_FALSE(fec.isArmed({7, 1}));
  EXPECT_TRUE(tick(10.01).empty());
}

TEST_F(ArdvexReceiveFECTest, RepeatedWireReplacesItsBytesInPlace) {
  auto g = sendGroup(7, 1, 100, {40, 90}, {2, 1}, rng);
  // A first arrives with the wrong bytes, then with the right ones: only the
  // replacement makes the rebuilt B correct.
  Bytes wrong = g.datagrams[0];
  wrong[40] ^= 0xFF;
  fec.ingestWire(7, g.ids[0], wrong, 0.0);
  const size_t position = fec.wireRingPosition();
  fec.ingestWire(7, g.ids[0], g.datagrams[0], 0.0);
  EXPECT_EQ(fec.wireRingPosition(), position);
  EXPECT_EQ(fec.wireCount(), 1u);
  parity(g, 0, 0.0);
  EXPECT_EQ(tick(0.005), std::vector<Owned>{expected(g, 1)});
}

TEST_F(ArdvexReceiveFECTest, RingPushesOutTheOldestWire) {
  // Group (2, 1) whose member A is the first wire ever stored.
  auto g = sendGroup(7, 1, 0, {40, 90}, {2, 1}, rng);
  wire(g, 0, 0.0);
  const Bytes filler = {9};
  // Fillers of four streams, each short of the members after which a
  // stream without parity is no longer kept.
  auto fillerStream = [](uint32_t s) { return 8 + s / 128; };
  for (uint32_t s = 1; s < 512; ++s) fec.ingestWire(fillerStream(s), {s, 0, 0}, filler, 0.0);
  EXPECT_EQ(fec.wireCount(), 512u);
  EXPECT_EQ(fec.wireRingPosition(), 0u);
  EXPECT_TRUE(fec.holdsWire({7, g.ids[0]}));
  fec.ingestWire(fillerStream(512), {512, 0, 0}, filler, 0.0);  // the 513th distinct wire
  EXPECT_FALSE(fec.holdsWire({7, g.ids[0]}));
  EXPECT_TRUE(fec.holdsWire({8, {1, 0, 0}}));
  EXPECT_EQ(fec.wireCount(), 512u);
  EXPECT_EQ(fec.wireRingPosition(), 1u);
  // With A gone, B and the parity rebuild A.
  wire(g, 1, 1.0);
  EXPECT_TRUE(parity(g, 0, 1.0).empty());
  EXPECT_EQ(tick(1.005), std::vector<Owned>{expected(g, 0)});
}

// A stream that brings no parity (a sender's PCM beyond 64 channels) has
// its members kept only until membersWithoutParity of them came without
// one: nothing could be rebuilt from the rest. Its next parity packet
// starts keeping them again; a stream with parity beside it is kept
// throughout.
TEST_F(ArdvexReceiveFECTest, MembersOfAStreamWithoutParityAreNotKept) {
  constexpr uint32_t kLimit = ArdvexReceiveFEC::membersWithoutParity;
  const Bytes filler = {9};
  double now = 0;
  uint32_t withParity = 0;
  // Stream 6 closes a (2, 1) group, member B lost, with parity after every
  // two members of stream 5.
  auto groupOfStream6 = [&] {
    auto g = sendGroup(6, withParity, withParity * 2, {40, 90}, {2, 1}, rng);
    ++withParity;
    EXPECT_TRUE(wire(g, 0, now).empty());
    EXPECT_TRUE(parity(g, 0, now).empty());
    EXPECT_EQ(tick(now + 0.005), std::vector<Owned>{expected(g, 1)});
  };
  for (uint32_t s = 0; s < kLimit + 10; ++s) {
    fec.ingestWire(5, {s, 0, 0}, filler, now);
    EXPECT_EQ(fec.holdsWire({5, {s, 0, 0}}), s < kLimit) << s;
    if (s % 2 == 1) groupOfStream6();
    now += 0.01;
  }
  EXPECT_EQ(fec.unfiledWireCount(), 10u);
  // Stream 5's own parity: from then on its members are kept, and lost ones
  // rebuilt.
  auto g = sendGroup(5, 1, 10000, {40, 90, 60}, {3, 2}, rng);
  EXPECT_TRUE(parity(g, 0, now).empty());
  EXPECT_TRUE(wire(g, 0, now).empty());
  EXPECT_TRUE(wire(g, 2, now).empty());
  EXPECT_EQ(tick(now + 0.005), std::vector<Owned>{expected(g, 1)});
  EXPECT_EQ(fec.unfiledWireCount(), 10u);
}

TEST_F(ArdvexReceiveFECTest, MalformedParityIsCountedAndOtherwiseIgnored) {
  // An armed group whose hold-off ends with the malformed packet: the poll's
  // result still comes back.
  auto armed = sendGroup(7, 1, 100, {40, 90, 60}, {3, 2}, rng);
  wire(armed, 0, 0.0);
  wire(armed, 2, 0.0);
  parity(armed, 0, 0.0);

  const Bytes good = sendGroup(7, 2, 200, {10, 20}, {2, 2}, rng).parity[1];
  struct Case {
    const char* name;
    ArdvexFECParityPacketView packet;
  } cases[] = {
      {"k 0", [&] { auto v = view(good); v.k = 0; v.manifestBytes = {}; return v; }()},
      {"m 0", [&] { auto v = view(good); v.m = 0; v.parityIndex = 0; return v; }()},
      {"parityIndex = m", [&] { auto v = view(good); v.parityIndex = 2; return v; }()},
      {"manifest shorter than k", [&] { auto v = view(good); v.manifestBytes = v.manifestBytes.first(8); return v; }()},
      {"manifest longer than k", [&] { auto v = view(good); v.k = 1; return v; }()},
  };
  uint64_t count = fec.parityPacketCount();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const double now = 0.001 * static_cast<double>(i + 1);
    auto out = owned(fec.ingestParity(cases[i].packet, now));
    EXPECT_EQ(fec.parityPacketCount(), ++count);
    EXPECT_FALSE(fec.holdsGroup({7, 2}));
    // The last one comes at 5 ms and brings the armed member with it.
    if (i + 1 < std::size(cases)) {
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(out, std::vector<Owned>{expected(armed, 1)});
    }
  }
  EXPECT_EQ(fec.groupCount(), 1u);
}

TEST_F(ArdvexReceiveFECTest, GroupLimitEvictsTheLeastRecentlyTouchedGroup) {
  std::vector<SentGroup> groups;
  for (uint32_t id = 0; id < 65; ++id) groups.push_back(sendGroup(4, id, id * 10, {30, 31, 32}, {3, 2}, rng));
  // Group 1 is armed (two members and parity 0); group 0 then gets a newer
  // parity block, so group 1 is the one whose newest parity is oldest.
  wire(groups[1], 0, 0.0);
  wire(groups[1], 1, 0.0);
  parity(groups[0], 0, 0.0);
  parity(groups[1], 0, 0.0);
  ASSERT_TRUE(fec.isArmed({4, 1}));
  parity(groups[0], 1, 0.0);
  ASSERT_FALSE(fec.isArmed({4, 0}));
  for (uint32_t id = 2; id < 64; ++id) parity(groups[id], 0, 0.0);
  EXPECT_EQ(fec.groupCount(), 64u);
  EXPECT_TRUE(fec.holdsGroup({4, 1}));

  parity(groups[64], 0, 0.001);  // the 65th group
  EXPECT_EQ(fec.groupCount(), 64u);
  EXPECT_FALSE(fec.holdsGroup({4, 1}));
  EXPECT_FALSE(fec.isArmed({4, 1}));
  EXPECT_TRUE(fec.holdsGroup({4, 0}));
  EXPECT_TRUE(fec.holdsGroup({4, 64}));
  // Its armed state and member links went with it: nothing is rebuilt.
  EXPECT_TRUE(tick(1.0).empty());
  EXPECT_TRUE(wire(groups[1], 0, 1.0).empty());
  EXPECT_TRUE(tick(2.0).empty());
}

// A whole group keeps no more parity, but each block that still comes
// counts as its touch: the group limit evicts the same group as before.
TEST_F(ArdvexReceiveFECTest, ParityOfAWholeGroupStillCountsAsItsTouch) {
  std::vector<SentGroup> groups;
  for (uint32_t id = 0; id < 65; ++id) groups.push_back(sendGroup(4, id, id * 10, {30, 31, 32}, {3, 2}, rng));
  for (size_t i = 0; i < 3; ++i) wire(groups[0], i, 0.0);
  parity(groups[0], 0, 0.0);
  ASSERT_TRUE(fec.isReconstructed({4, 0}));
  for (uint32_t id = 1; id < 64; ++id) parity(groups[id], 0, 0.0);
  EXPECT_TRUE(parity(groups[0], 1, 0.0).empty());
  EXPECT_EQ(fec.parityPacketCount(), 65u);

  parity(groups[64], 0, 0.0);  // the 65th group
  EXPECT_TRUE(fec.holdsGroup({4, 0}));
  EXPECT_TRUE(fec.isReconstructed({4, 0}));
  EXPECT_FALSE(fec.holdsGroup({4, 1}));
}

// A member listed by two groups of its stream arms both; a group of another
// stream that lists the same member ID is not its group.
TEST_F(ArdvexReceiveFECTest, MemberWakesEveryGroupOfItsStreamThatListsIt) {
  const Bytes shared = audioDatagram(7, 50, 30, rng);
  const Bytes a = audioDatagram(7, 51, 40, rng);
  const Bytes b = audioDatagram(7, 52, 50, rng);
  const ArdvexFECMemberID x{50, 0, 0};
  const ArdvexFECMemberID ida{51, 0, 0};
  const ArdvexFECMemberID idb{52, 0, 0};
  const std::vector<ArdvexTransmitFEC::Member> first = {{x, shared}, {ida, a}};
  const std::vector<ArdvexTransmitFEC::Member> second = {{idb, b}, {x, shared}};
  const Bytes p1 = (*ArdvexTransmitFEC::makeParityPackets(first, 7, 1, {2, 1}))[0].encode();
  const Bytes p2 = (*ArdvexTransmitFEC::makeParityPackets(second, 7, 2, {2, 1}))[0].encode();
  const Bytes p3 = (*ArdvexTransmitFEC::makeParityPackets(first, 8, 3, {2, 1}))[0].encode();
  fec.ingestParity(view(p1), 0.0);
  fec.ingestParity(view(p2), 0.0);
  fec.ingestParity(view(p3), 0.0);
  EXPECT_EQ(fec.groupCount(), 3u);
  EXPECT_TRUE(owned(fec.ingestWire(7, x, shared, 0.001)).empty());
  EXPECT_TRUE(fec.isArmed({7, 1}));
  EXPECT_TRUE(fec.isArmed({7, 2}));
  EXPECT_FALSE(fec.isArmed({8, 3}));
  auto out = tick(0.006);
  std::sort(out.begin(), out.end(), [](const Owned& l, const Owned& r) { return l.id.sequence < r.id.sequence; });
  EXPECT_EQ(out, (std::vector<Owned>{{7, ida, a}, {7, idb, b}}));
  EXPECT_FALSE(fec.isReconstructed({8, 3}));
}

TEST_F(ArdvexReceiveFECTest, StoredWireTooLongForTheBlockCountsAsMissing) {
  auto g = sendGroup(7, 1, 100, {10, 20}, {2, 2}, rng);
  // Another datagram under A's member ID, longer than the group's blocks.
  const Bytes impostor(g.datagrams[1].size() + 10, 0xAB);
  fec.ingestWire(7, g.ids[0], impostor, 0.0);
  parity(g, 0, 0.0);
  parity(g, 1, 0.0);
  ASSERT_TRUE(fec.isArmed({7, 1}));
  EXPECT_EQ(tick(0.005), (std::vector<Owned>{expected(g, 0), expected(g, 1)}));
}

TEST_F(ArdvexReceiveFECTest, ParityOfTheWrongLengthKeepsTheGroupArmed) {
  auto g = sendGroup(7, 1, 100, {10, 20}, {2, 2}, rng);
  parity(g, 1, 0.0);  // creates the group: blockBytes from this packet
  wire(g, 0, 0.0);
  // Parity 0 of another group shape (blockBytes 52) under the same key.
  auto other = sendGroup(7, 1, 100, {10, 50}, {2, 2}, rng);
  auto bad = view(other.parity[0]);
  fec.ingestParity(bad, 0.001);
  ASSERT_TRUE(fec.isArmed({7, 1}));
  // Parity 0 comes first in the decoder input, so decoding fails and waits.
  EXPECT_TRUE(tick(0.01).empty());
  EXPECT_TRUE(fec.isArmed({7, 1}));
  // The right parity 0 replaces the bad one; the armed group now decodes.
  EXPECT_EQ(parity(g, 0, 0.02), std::vector<Owned>{expected(g, 1)});
}

TEST_F(ArdvexReceiveFECTest, ResultsStayValidWhileRebuiltDatagramsAreFedBack) {
  auto g1 = sendGroup(7, 1, 100, {40, 90, 60}, {3, 1}, rng);
  auto g2 = sendGroup(7, 2, 200, {45, 95, 65}, {3, 1}, rng);
  wire(g1, 0, 0.0);
  wire(g1, 1, 0.0);
  parity(g1, 0, 0.0);
  wire(g2, 1, 0.003);
  wire(g2, 2, 0.003);
  parity(g2, 0, 0.003);

  auto first = fec.ingestWire(9, {1, 0, 0}, Bytes{1}, 0.005);
  ASSERT_EQ(first.size(), 1u);
  const Bytes firstCopy(first[0].bytes.begin(), first[0].bytes.end());
  EXPECT_EQ(firstCopy, g1.datagrams[2]);
  {
    // Feeding the rebuilt datagram back in (as dispatch does) while the
    // first result is alive; this call also rebuilds group 2.
    auto nested = fec.ingestWire(first[0].streamID, first[0].id, first[0].bytes, 0.008);
    EXPECT_EQ(owned(nested), std::vector<Owned>{expected(g2, 0)});
    EXPECT_TRUE(std::ranges::equal(first[0].bytes, firstCopy));
  }
  EXPECT_TRUE(std::ranges::equal(first[0].bytes, firstCopy));
  EXPECT_TRUE(fec.holdsWire({7, g1.ids[2]}));
}

// Random loss over many (8, 3) groups of one stream, datagrams 1 ms apart:
// every lost member comes back byte for byte exactly when the group kept k
// of its k + m pieces, and nothing else ever comes back.
TEST_F(ArdvexReceiveFECTest, RandomLossRebuildsExactlyWhatTheCodeAllows) {
  std::bernoulli_distribution lose(0.2);
  // Audio payloads from empty up to the largest a member of (8, 3) may carry.
  std::uniform_int_distribution<size_t> size(0, 1305 - ArdvexPacket::headerSize);
  std::vector<Owned> expectedOut;
  std::vector<Owned> actual;
  double now = 0;
  for (uint32_t id = 0; id < 300; ++id) {
    std::vector<size_t> sizes(8);
    for (auto& s : sizes) s = size(rng);
    auto g = sendGroup(11, id, id * 8, sizes, ArdvexFECProfile::defaultProfile, rng);
    int kept = 0;
    std::vector<size_t> lost;
    for (size_t i = 0; i < 8; ++i) {
      now += 0.001;
      if (lose(rng)) {
        lost.push_back(i);
        continue;
      }
      ++kept;
      for (auto& r : wire(g, i, now)) actual.push_back(r);
    }
    for (size_t r = 0; r < 3; ++r) {
      now += 0.001;
      if (lose(rng)) continue;
      ++kept;
      for (auto& o : parity(g, r, now)) actual.push_back(o);
    }
    if (kept >= 8) {
      for (size_t i : lost) expectedOut.push_back(expected(g, i));
    }
  }
  for (auto& o : tick(now + 1)) actual.push_back(o);
  EXPECT_GT(expectedOut.size(), 100u);  // the loss rate gives the code real work
  EXPECT_EQ(actual.size(), expectedOut.size());
  EXPECT_EQ(actual, expectedOut);
}

TEST_F(ArdvexReceiveFECTest, SteadyStateAllocatesNothing) {
  // Prepare every group first; the receiver then sees only wires and parity.
  std::vector<SentGroup> groups;
  for (uint32_t id = 0; id < 200; ++id) {
    groups.push_back(sendGroup(5, id, id * 8, {1305 - 36, 200, 300, 400, 500, 600, 700, 800},
                               ArdvexFECProfile::defaultProfile, rng));
  }
  std::vector<ArdvexFECParityPacketView> views;
  for (const auto& g : groups) {
    for (const auto& p : g.parity) views.push_back(view(p));
  }
  size_t rebuilt = 0;
  double now = 0;
  test::AllocationCounter counter;
  for (uint32_t id = 0; id < groups.size(); ++id) {
    const auto& g = groups[id];
    for (size_t i = 0; i < 8; ++i) {
      now += 0.001;
      if (i == id % 8 || i == (id + 3) % 8) continue;  // two members lost per group
      rebuilt += fec.ingestWire(5, g.ids[i], g.datagrams[i], now).size();
    }
    for (size_t r = 0; r < 3; ++r) {
      now += 0.001;
      rebuilt += fec.ingestParity(views[id * 3 + r], now).size();
    }
  }
  rebuilt += fec.ingestWire(6, {0, 0, 0}, groups[0].datagrams[0], now + 1).size();  // the last group's poll
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(rebuilt, 2 * groups.size());
}

// Regression: the decoder rebuilt its code, allocating the matrix on the
// receive thread, every time the group shape changed, as it does between a
// stream whose parity count is capped to 2 and one that keeps 3.
TEST_F(ArdvexReceiveFECTest, StreamsOfDifferentShapesAllocateNothing) {
  std::vector<SentGroup> groups;
  for (uint32_t id = 0; id < 40; ++id) {
    const ArdvexFECProfile profile = id % 2 ? ArdvexFECProfile{8, 2} : ArdvexFECProfile{8, 3};
    groups.push_back(sendGroup(20 + id % 2, id, id * 8, {100, 1200, 300, 400, 500, 600, 700, 800}, profile, rng));
  }
  std::vector<std::vector<ArdvexFECParityPacketView>> views;
  for (const auto& g : groups) {
    views.emplace_back();
    for (const auto& p : g.parity) views.back().push_back(view(p));
  }
  size_t rebuilt = 0;
  double now = 0;
  test::AllocationCounter counter;
  for (size_t id = 0; id < groups.size(); ++id) {
    const auto& g = groups[id];
    for (size_t i = 0; i < 8; ++i) {
      now += 0.001;
      if (i == 1) continue;  // the 1200-byte member is lost
      rebuilt += fec.ingestWire(g.streamID, g.ids[i], g.datagrams[i], now).size();
    }
    for (const auto& v : views[id]) {
      now += 0.001;
      rebuilt += fec.ingestParity(v, now).size();
    }
  }
  rebuilt += fec.ingestWire(6, {0, 0, 0}, groups[0].datagrams[0], now + 1).size();  // the last group's poll
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(rebuilt, groups.size());
}

}  // namespace
}  // namespace ardvex::wire

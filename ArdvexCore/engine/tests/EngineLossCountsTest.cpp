// The receiver's loss figures against what happened, through two real
// transports: a relay between them that loses, delays, reorders and
// duplicates datagrams by a seeded impairment model, with parity and loss
// requests both ways as the programs run them. Every audio datagram the
// sender sends is followed by the frame it was first sealed in: lost at the
// relay, or passed on and still not delivered by the receiver's transport
// (its replay window refuses a frame too far behind the newest), or
// delivered; and a lost one repaired before its sequence played, after, or
// never. The receiver's counts are compared with that, datagram for
// datagram.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "testsupport/ImpairmentModel.h"

namespace ardvex::engine {
namespace {

struct CountedLoopback {
  // What the link did to the sender's audio datagrams (first sends only: a
  // replay lost again is no new loss).
  struct Truth {
    int64_t datagrams = 0;
    int64_t dropped = 0;          // by the relay
    int64_t refused = 0;          // passed on, and never delivered by the receiving transport
    int64_t repairedInTime = 0;   // of both, rebuilt or replayed before their sequence played
    int64_t repairedLate = 0;     // came again after their sequence played
    int64_t neverDelivered = 0;   // lost for good
    int64_t lost() const { return dropped + refused; }
  };
  struct Outcome {
    Truth truth;
    ReceiveLossCounts counts;
    std::vector<PCMReceiveStreamDiagnostics> seconds;  // the receiver's records, one a second
    int64_t concealedFrames = 0;
    // The "event=receive-loss" lines' lost datagrams, summed, and how many
    // lines did not read as the counts' line should.
    int64_t linesLost = 0;
    int64_t malformedLines = 0;
  };
  using Key = std::tuple<uint32_t, int64_t, int64_t>;  // sequence, channel offset, frame offset

  explicit CountedLoopback(int64_t packetFrames)
      : road({.packetFrames = packetFrames, .periodFrames = 120, .receiveBufferMs = 100, .channels = 8},
             {.fec = true, .lossRequests = true, .peerRTTSeconds = 0.01}) {
    road.relay.onFromSender = [this](std::span<const uint8_t> sealed, bool lost) {
      auto audio = audioOf(sealed);
      if (!audio) return;
      std::lock_guard guard(lock);
      Followed& f = followed[{audio->sequenceNumber(), audio->channelOffset(), audio->frameOffset()}];
      if (f.sends++ == 0) {
        f.lostFirst = lost;
        f.firstSeal = *audio->sealSequence();
      }
    };
    // Judged before the engine takes the packet: a packet that completes
    // its sequence may have it played at once.
    road.receiverGlue.onPacketArriving = [this](const wire::NativeAudioPacket& p) {
      const std::optional<uint32_t> last = road.receiver->lastPlayedSequence(p.streamID());
      const bool played = last && static_cast<uint32_t>(p.sequenceNumber() - *last) - 1u >= 0x7FFFFFFEu;
      std::lock_guard guard(lock);
      Followed& f = followed[{p.sequenceNumber(), p.channelOffset(), p.frameOffset()}];
      if (p.sealSequence() && *p.sealSequence() == f.firstSeal) f.originalDelivered = true;
      if (!f.delivered) {
        f.delivered = true;
        f.late = played;
      }
    };
    road.receiver->onDiagnostics = [this](const PCMAudioDiagnostics& d) {
      std::lock_guard guard(lock);
      concealed += d.concealedFramesPerSecond;
      for (const PCMReceiveStreamDiagnostics& s : d.receiveStreams) seconds.push_back(s);
    };
  }

  static std::optional<wire::NativeAudioPacket> audioOf(std::span<const uint8_t> sealed) {
    static const wire::NativeSecureSession session = LoopbackEngineRoad::senderSession();
    const auto opened = wire::NativeSecureFrame::openSessionFrame(sealed, session);
    if (!opened) return std::nullopt;
    const auto view = wire::ArdvexPacketView::parse(opened->plaintext);
    if (!view || view->packetType != wire::PacketType::audio) return std::nullopt;
    auto audio = wire::NativeAudioPacket::decode(opened->plaintext, view->payloadRange.lower, view->payloadRange.upper);
    if (audio) audio->setSealSequence(opened->sequence);
    return audio;
  }

  // 0.3 s of a clean link (the stream fills and plays), `periods` through
  // the impairment, then a quarter second clean again: every loss has been
  // repaired or played without by the end.
  Outcome run(const test::LinkImpairment& impairment, uint64_t seed, int64_t periods) {
    Outcome o;
    const std::string log = loggedDuring([&] { runLink(impairment, seed, periods, o); });
    const std::string head = "event=receive-loss stream=" + std::to_string(LoopbackEngineRoad::kStreamID) + " expected=";
    for (size_t at = log.find("event=receive-loss "); at != std::string::npos;
         at = log.find("event=receive-loss ", at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      long long expected = 0, lost = 0, repaired = 0, unrepaired = 0, lateRepaired = 0, late = 0;
      char tail = 0;
      if (line.rfind(head, 0) != 0 ||
          std::sscanf(line.c_str() + head.size(), "%lld lost=%lld repaired=%lld unrepaired=%lld lateRepaired=%lld late=%lld%c",
                      &expected, &lost, &repaired, &unrepaired, &lateRepaired, &late, &tail) != 6) {
        ++o.malformedLines;
        continue;
      }
      o.linesLost += lost;
    }
    return o;
  }
  void runLink(const test::LinkImpairment& impairment, uint64_t seed, int64_t periods, Outcome& o) {
    road.run(120);
    road.receiverPeer.diagnosticsTick();
    {
      std::lock_guard guard(lock);
      seconds.clear();
      concealed = 0;
    }
    road.relay.setImpairment(impairment, seed, 120.0 / 48000.0);
    road.run(periods);
    road.relay.setImpairment(std::nullopt);
    road.run(100);
    road.receiverPeer.diagnosticsTick();
    std::lock_guard guard(lock);
    o.seconds = seconds;
    o.concealedFrames = concealed;
    o.counts = road.receiver->receiveLossCounts(LoopbackEngineRoad::kStreamID).value_or(ReceiveLossCounts{});
    for (const auto& [key, f] : followed) {
      if (f.sends == 0) continue;
      ++o.truth.datagrams;
      if (f.lostFirst) {
        ++o.truth.dropped;
      } else if (!f.originalDelivered) {
        ++o.truth.refused;
      } else {
        continue;
      }
      if (!f.delivered) {
        ++o.truth.neverDelivered;
      } else if (f.late) {
        ++o.truth.repairedLate;
      } else {
        ++o.truth.repairedInTime;
      }
    }
  }

  struct Followed {
    int64_t sends = 0;
    bool lostFirst = false;
    uint64_t firstSeal = 0;
    bool originalDelivered = false;
    bool delivered = false;
    bool late = false;
  };
  LoopbackEngineRoad road;
  std::mutex lock;
  std::map<Key, Followed> followed;
  std::vector<PCMReceiveStreamDiagnostics> seconds;
  int64_t concealed = 0;
};

struct LinkCase {
  const char* name;
  int64_t packetFrames;
  test::LinkImpairment impairment;
};

std::string describe(const CountedLoopback::Outcome& o) {
  char text[400];
  std::snprintf(text, sizeof text,
                "link: %lld datagrams, %lld dropped, %lld refused (%lld repaired in time, %lld late, %lld never); receiver: "
                "expected %lld, lost %lld, repaired %lld, unrepaired %lld, late-repaired %lld, late %lld; "
                "%lld frames concealed",
                static_cast<long long>(o.truth.datagrams), static_cast<long long>(o.truth.dropped),
                static_cast<long long>(o.truth.refused),
                static_cast<long long>(o.truth.repairedInTime), static_cast<long long>(o.truth.repairedLate),
                static_cast<long long>(o.truth.neverDelivered), static_cast<long long>(o.counts.expected),
                static_cast<long long>(o.counts.lost), static_cast<long long>(o.counts.repaired),
                static_cast<long long>(o.counts.unrepaired), static_cast<long long>(o.counts.lateRepaired),
                static_cast<long long>(o.counts.late), static_cast<long long>(o.concealedFrames));
  return text;
}

// The counts as they happened: lost what did not come as sent (dropped, or
// refused by the receiving transport), of that repaired what came back
// before its sequence played and unrepaired what it played without, late
// repaired what came back after; lost = repaired + unrepaired.
void expectCountsAsTheyHappened(const CountedLoopback::Outcome& o) {
  EXPECT_EQ(o.counts.lost, o.truth.lost());
  EXPECT_EQ(o.counts.repaired, o.truth.repairedInTime);
  EXPECT_EQ(o.counts.unrepaired, o.truth.repairedLate + o.truth.neverDelivered);
  EXPECT_EQ(o.counts.lateRepaired, o.truth.repairedLate);
  EXPECT_EQ(o.counts.lost, o.counts.repaired + o.counts.unrepaired);
  // Every datagram sent is expected once its sequence played.
  EXPECT_LE(o.counts.expected, o.truth.datagrams);
  EXPECT_GT(o.counts.expected, o.truth.datagrams * 9 / 10);
  if (o.counts.unrepaired == 0) {
    EXPECT_EQ(o.concealedFrames, 0);
  }
  // The seconds' lines tell the same losses.
  EXPECT_EQ(o.malformedLines, 0);
  EXPECT_EQ(o.linesLost, o.counts.lost);
  ASSERT_FALSE(o.seconds.empty());
  for (const PCMReceiveStreamDiagnostics& s : o.seconds) {
    EXPECT_NEAR(s.lossPercent, s.fractionLostInterval * 100, 1e-9);
    if (o.counts.lost == 0) {
      EXPECT_EQ(s.lossPercent, 0.0);
    }
  }
}

// The jitter figure is what the link varied, within a millisecond of the
// sender's own pacing: a repair's wait (a datagram rebuilt from parity is
// handed in when its group's parity came, a replay a round trip after it
// was asked for) is none of it. Taken, 5 % of bursty loss on a link that
// varied nothing read as 20 to 26 ms of jitter, and +-10 ms as 27 to 33.
void expectJitterOfTheLinkAlone(const CountedLoopback::Outcome& o, double variationMs) {
  for (const PCMReceiveStreamDiagnostics& s : o.seconds) EXPECT_LE(s.jitterMs, variationMs + 1.0);
}

double variationMs(const test::LinkImpairment& impairment) {
  return 2 * impairment.jitterMs + (impairment.reorderFraction > 0 ? impairment.reorderDelayMs : 0);
}

CountedLoopback::Outcome runCase(const LinkCase& c) {
  CountedLoopback road(c.packetFrames);
  const CountedLoopback::Outcome o = road.run(c.impairment, 11, 800);
  std::printf("[ counts   ] %-40s %s\n", c.name, describe(o).c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty(c.name, describe(o));
  return o;
}

// A link that loses nothing but delays, varies, reorders and duplicates:
// nothing is lost, in the counts and in every second's figures (the
// interval loss read datagrams still on their way at a tick as lost: 0.2 to
// 1.75 % over a relay that dropped nothing).
TEST(EngineLossCountsTest, ALinkThatDropsNothingReportsNothingLost) {
  const LinkCase cases[] = {
      {"1 % reordered by 6 ms", 120, {.reorderFraction = 0.01, .reorderDelayMs = 6}},
      {"delay varying +-5 ms", 120, {.delayMs = 5, .jitterMs = 5}},
      {"delay varying +-10 ms", 120, {.delayMs = 10, .jitterMs = 10}},
      {"10 ms packets, delay varying +-5 ms", 480, {.delayMs = 5, .jitterMs = 5}},
      {"2 % duplicated, delay varying +-5 ms", 120, {.delayMs = 5, .jitterMs = 5, .duplicateFraction = 0.02}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CountedLoopback::Outcome o = runCase(c);
    SCOPED_TRACE(describe(o));
    ASSERT_EQ(o.truth.lost(), 0);
    EXPECT_EQ(o.counts.lost, 0);
    expectCountsAsTheyHappened(o);
    expectJitterOfTheLinkAlone(o, variationMs(c.impairment));
  }
}

// A link that loses: the receiver counts as lost what the link dropped
// (parity and replays hid it: 0.00 % at 10 % loss), datagram for datagram.
TEST(EngineLossCountsTest, WhatTheLinkDroppedIsCountedLostRepairedOrUnrepaired) {
  const LinkCase cases[] = {
      {"1 % loss", 120, {.lossFraction = 0.01}},
      {"5 % bursty loss", 120, {.burstLossFraction = 0.05, .burstLength = 3}},
      {"10 % loss", 120, {.lossFraction = 0.10}},
      {"10 ms packets, 5 % loss", 480, {.lossFraction = 0.05}},
      {"5 % loss, delay varying +-5 ms", 120, {.delayMs = 5, .jitterMs = 5, .lossFraction = 0.05}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CountedLoopback::Outcome o = runCase(c);
    SCOPED_TRACE(describe(o));
    ASSERT_GT(o.truth.dropped, 10);
    EXPECT_EQ(o.truth.refused, 0);
    expectCountsAsTheyHappened(o);
    expectJitterOfTheLinkAlone(o, variationMs(c.impairment));
  }
}

// Frames held back past the receiving transport's replay window (the 2048
// frames behind the newest: some 1.1 s of 8 channels with parity at 2.5 ms
// packets) are refused like replays, and those are lost to the receiver as
// surely as dropped ones; counted so, with what repaired them.
TEST(EngineLossCountsTest, WhatTheReceivingTransportRefusedIsCountedLostToo) {
  const LinkCase cases[] = {
      {"1 % held 1.5 s", 120, {.reorderFraction = 0.01, .reorderDelayMs = 1500}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CountedLoopback::Outcome o = runCase(c);
    SCOPED_TRACE(describe(o));
    ASSERT_EQ(o.truth.dropped, 0);
    ASSERT_GT(o.truth.refused, 0);
    expectCountsAsTheyHappened(o);
    // What was held that long reaches no figure: refused, or stale behind
    // its sequence's playout.
    expectJitterOfTheLinkAlone(o, 0);
  }
}

}  // namespace
}  // namespace ardvex::engine

// The receiver's loss figures against what happened, through two real
// transports: a relay between them that loses, delays, reorders and
// duplicates datagrams by a seeded impairment model, with parity and loss
// requests both ways as the programs run them, or with neither. Every audio datagram the
// sender sends is followed by the frame it was first sealed in: lost at the
// relay, or passed on and still not delivered by the receiver's transport
// (its replay window refuses a frame too far behind the newest), or
// delivered; and a lost one repaired before its sequence played, after, or
// never. The receiver's counts are compared with that, datagram for
// datagram.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "ArdvexCore/policies/FileLogger.h"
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
    int64_t lateOriginals = 0;    // came as sent, first after their sequence played
    int64_t datagramsPlayed = 0;  // of the sequences up to the last played
    int64_t lost() const { return dropped + refused; }
  };
  // The "event=receive-loss" lines, followed second by second against the
  // receiver's counts at that second.
  struct Lines {
    ReceiveLossCounts sum;      // of every field, over the lines
    ReceiveLossCounts highest;  // the counts' highest of each field at a second
    int64_t malformed = 0;      // did not read as the counts' line should
    int64_t negative = 0;       // told a negative count
    // Seconds after which the lines' losses (lost, repaired, unrepaired,
    // late-repaired) did not add up to the highest counts the stream had
    // had by then: below is a loss untold, above one it never had (a
    // datagram taken back and told again).
    int64_t secondsOff = 0;
    std::string firstOff;
    // Seconds that ended with the lost count below its highest: a loss
    // taken back in that second or before and not paid off by new ones.
    int64_t secondsTakenBack = 0;
  };
  struct Outcome {
    Truth truth;
    ReceiveLossCounts counts;
    std::vector<PCMReceiveStreamDiagnostics> seconds;  // the receiver's records, one a second
    int64_t concealedFrames = 0;
    Lines lines;
  };
  using Key = std::tuple<uint32_t, int64_t, int64_t>;  // sequence, channel offset, frame offset

  explicit CountedLoopback(int64_t packetFrames, bool repairs = true)
      : road({.packetFrames = packetFrames, .periodFrames = 120, .receiveBufferMs = 100, .channels = 8},
             {.fec = repairs, .lossRequests = repairs, .peerRTTSeconds = 0.01}) {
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
      followLines();
      std::lock_guard guard(lock);
      concealed += d.concealedFramesPerSecond;
      for (const PCMReceiveStreamDiagnostics& s : d.receiveStreams) seconds.push_back(s);
    };
  }

  // Called on the road's thread after each of the receiver's ticks, which
  // logged its lines before: they are the ones the log gained since.
  void followLines() {
    const std::string text = FileLogger::shared().linesSince(nextLine);
    const ReceiveLossCounts now = road.receiver->receiveLossCounts(LoopbackEngineRoad::kStreamID).value_or(ReceiveLossCounts{});
    std::lock_guard guard(lock);
    const std::string head = "event=receive-loss stream=" + std::to_string(LoopbackEngineRoad::kStreamID) + " expected=";
    for (size_t at = text.find("event=receive-loss "); at != std::string::npos;
         at = text.find("event=receive-loss ", at + 1)) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      long long expected = 0, lost = 0, repaired = 0, unrepaired = 0, lateRepaired = 0, late = 0;
      char tail = 0;
      if (line.rfind(head, 0) != 0 ||
          std::sscanf(line.c_str() + head.size(), "%lld lost=%lld repaired=%lld unrepaired=%lld lateRepaired=%lld late=%lld%c",
                      &expected, &lost, &repaired, &unrepaired, &lateRepaired, &late, &tail) != 6) {
        ++lines.malformed;
        continue;
      }
      const ReceiveLossCounts c{expected, lost, repaired, unrepaired, lateRepaired, late};
      if (std::min({c.expected, c.lost, c.repaired, c.unrepaired, c.lateRepaired, c.late}) < 0) ++lines.negative;
      lines.sum += c;
    }
    ReceiveLossCounts& h = lines.highest;
    if (now.lost < h.lost) ++lines.secondsTakenBack;
    h = {std::max(h.expected, now.expected),     std::max(h.lost, now.lost),
         std::max(h.repaired, now.repaired),     std::max(h.unrepaired, now.unrepaired),
         std::max(h.lateRepaired, now.lateRepaired), std::max(h.late, now.late)};
    const ReceiveLossCounts& s = lines.sum;
    if (s.lost != h.lost || s.repaired != h.repaired || s.unrepaired != h.unrepaired ||
        s.lateRepaired != h.lateRepaired) {
      if (lines.secondsOff++ == 0) {
        char said[200];
        std::snprintf(said, sizeof said, "lines lost %lld repaired %lld unrepaired %lld late-repaired %lld; highest %lld %lld %lld %lld",
                      static_cast<long long>(s.lost), static_cast<long long>(s.repaired),
                      static_cast<long long>(s.unrepaired), static_cast<long long>(s.lateRepaired),
                      static_cast<long long>(h.lost), static_cast<long long>(h.repaired),
                      static_cast<long long>(h.unrepaired), static_cast<long long>(h.lateRepaired));
        lines.firstOff = said;
      }
    }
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

  // A link's impairment for so many receiver periods.
  struct Phase {
    test::LinkImpairment impairment;
    int64_t periods = 0;
  };
  // 0.3 s of a clean link (the stream fills and plays), the phases in turn,
  // then a quarter second clean again: every loss has been repaired or
  // played without by the end.
  Outcome run(std::span<const Phase> phases, uint64_t seed) {
    Outcome o;
    FileLogger::shared().linesSince(nextLine);  // what came before is another road's
    runLink(phases, seed, o);
    return o;
  }
  void runLink(std::span<const Phase> phases, uint64_t seed, Outcome& o) {
    road.run(120);
    road.receiverPeer.diagnosticsTick();
    {
      std::lock_guard guard(lock);
      seconds.clear();
      concealed = 0;
    }
    for (const Phase& phase : phases) {
      road.relay.setImpairment(phase.impairment, seed++, 120.0 / 48000.0);
      road.run(phase.periods);
    }
    road.relay.setImpairment(std::nullopt);
    road.run(100);
    road.receiverPeer.diagnosticsTick();
    std::lock_guard guard(lock);
    o.seconds = seconds;
    o.concealedFrames = concealed;
    o.counts = road.receiver->receiveLossCounts(LoopbackEngineRoad::kStreamID).value_or(ReceiveLossCounts{});
    o.lines = lines;
    const std::optional<uint32_t> lastPlayed = road.receiver->lastPlayedSequence(LoopbackEngineRoad::kStreamID);
    for (const auto& [key, f] : followed) {
      if (f.sends == 0) continue;
      ++o.truth.datagrams;
      if (lastPlayed && std::get<0>(key) <= *lastPlayed) ++o.truth.datagramsPlayed;
      if (!f.lostFirst && f.originalDelivered && f.late) ++o.truth.lateOriginals;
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
  uint64_t nextLine = 0;
  Lines lines;
};

struct LinkCase {
  const char* name;
  int64_t packetFrames;
  test::LinkImpairment impairment;
  bool repairs = true;  // parity and loss requests, or neither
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

// Each second's line tells what the counts gained since the lines last
// told them, never a negative count: a datagram counted lost in one second
// and taken back when its original came in a later one is taken from what
// the following seconds count of its kind (it read "lost=-1 repaired=-1
// late=1" under +-5 ms of jitter). So after every second the lines add up
// to the highest counts the stream has had, and to its counts once nothing
// taken back is left to pay off (as at the end of every case here).
void expectLinesTellTheCounts(const CountedLoopback::Outcome& o) {
  SCOPED_TRACE(o.lines.firstOff);
  EXPECT_EQ(o.lines.malformed, 0);
  EXPECT_EQ(o.lines.negative, 0);
  EXPECT_EQ(o.lines.secondsOff, 0);
  EXPECT_EQ(o.lines.sum.lost, o.counts.lost);
  EXPECT_EQ(o.lines.sum.repaired, o.counts.repaired);
  EXPECT_EQ(o.lines.sum.unrepaired, o.counts.unrepaired);
  EXPECT_EQ(o.lines.sum.lateRepaired, o.counts.lateRepaired);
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
  expectLinesTellTheCounts(o);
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

// Two seconds of the case's impairment and, where given, one of `then`.
CountedLoopback::Outcome runCase(const LinkCase& c, const std::optional<test::LinkImpairment>& then = std::nullopt) {
  CountedLoopback road(c.packetFrames, c.repairs);
  std::vector<CountedLoopback::Phase> phases{{c.impairment, 800}};
  if (then) phases.push_back({*then, 400});
  const CountedLoopback::Outcome o = road.run(phases, 11);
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

// A datagram held past its sequence's playout (not past the receiving
// transport's window) is counted lost when its sequence plays, repaired by
// parity or a replay, and taken back as late when it comes, often in a
// later second than the one that counted it: that second read "lost=-1
// repaired=-1 late=1". A second of loss follows, whose repairs pay off what
// was taken back, so that the seconds end adding up to the counts.
TEST(EngineLossCountsTest, ALossTakenBackInALaterSecondReadsNoNegativeLine) {
  const LinkCase held{"1 % held 300 ms", 120, {.reorderFraction = 0.01, .reorderDelayMs = 300}};
  const CountedLoopback::Outcome o = runCase(held, test::LinkImpairment{.lossFraction = 0.05});
  SCOPED_TRACE(describe(o));
  ASSERT_GT(o.lines.secondsTakenBack, 0) << "no loss was taken back in a later second";
  expectCountsAsTheyHappened(o);
}

// With nothing to repair (no parity, no loss requests) every datagram that
// did not come as sent is lost and unrepaired, and one that came after its
// sequence played is late: a second of 5 % loss follows each case. Held
// 300 ms in the stream's first second, an original read as the sender
// starting over: expected 4,618 of 4,260 sent, lost 414 of 56 dropped.
TEST(EngineLossCountsTest, WithoutRepairsALateOriginalIsLateNotLost) {
  const LinkCase cases[] = {
      {"1 % loss, no repairs", 120, {.lossFraction = 0.01}, false},
      {"1 % held 300 ms, no repairs", 120, {.reorderFraction = 0.01, .reorderDelayMs = 300}, false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CountedLoopback::Outcome o = runCase(c, test::LinkImpairment{.lossFraction = 0.05});
    SCOPED_TRACE(describe(o));
    ASSERT_GT(o.truth.dropped, 10);
    EXPECT_EQ(o.truth.refused, 0);
    expectCountsAsTheyHappened(o);
    EXPECT_EQ(o.counts.expected, o.truth.datagramsPlayed);
    EXPECT_EQ(o.counts.repaired, 0);
    EXPECT_EQ(o.counts.late, o.truth.lateOriginals);
    if (c.impairment.reorderFraction > 0) {
      EXPECT_GT(o.truth.lateOriginals, 10);
    }
  }
}

}  // namespace
}  // namespace ardvex::engine

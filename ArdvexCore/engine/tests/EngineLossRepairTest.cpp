// Loss repair end to end: two engines on the stepped road, a seeded 2 %
// datagram loss between them, the receiver's loss requests handed to the
// sender as its owner would hand a peer's, and the replays back over the
// same lossy road.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"

namespace ardvex::engine {
namespace {

// The sender as the receiver knows it, and the receiver as the sender's
// session names it (the session helper's endpoint).
const std::string kSenderKey = "10.0.0.1:32102";
const std::string kReceiverKey = "10.0.0.2:32102";

struct LossyRoad : TwoEngineRoad {
  struct Figures {
    int64_t datagrams = 0;
    int64_t lost = 0;
    int64_t repaired = 0;       // lost datagrams that a replay brought after all
    double slowestRepair = 0;   // seconds from the loss to the replay's arrival
    int64_t requests = 0;
    int64_t misaddressed = 0;   // sends to any endpoint but the session's
    int64_t concealedFrames = 0;
    // Played frames that no received sequence supplied, over the run: a
    // sequence waiting for its replay at a tick is supplied in the next
    // second, so seconds are not judged alone.
    int64_t unassembledFrames = 0;
    int64_t mostReplaysInASecond = 0;
  };

  LossyRoad(Options o, double lossFraction, bool repair) : TwoEngineRoad(o), random(20261212), loss(lossFraction) {
    sender->sendPreparedAudio = [this](std::span<const uint8_t> bytes, const std::optional<std::string>& endpoint) {
      if (endpoint != kReceiverKey) ++figures.misaddressed;
      const auto view = wire::ArdvexPacketView::parse(bytes);
      ASSERT_TRUE(view);
      auto audio = wire::NativeAudioPacket::decode(bytes, view->payloadRange.lower, view->payloadRange.upper);
      ASSERT_TRUE(audio);
      const std::pair<uint32_t, int64_t> key{audio->sequenceNumber(), audio->channelOffset()};
      ++figures.datagrams;
      if (std::bernoulli_distribution(loss)(random)) {
        // A lost replay of a datagram that arrived, or of one already lost,
        // is no new loss.
        if (!delivered.contains(key) && lostAt.emplace(key, clock.function()()).second) ++figures.lost;
        return;
      }
      delivered.insert(key);
      if (const auto it = lostAt.find(key); it != lostAt.end()) {
        ++figures.repaired;
        figures.slowestRepair = std::max(figures.slowestRepair, clock.function()() - it->second);
        lostAt.erase(it);
      }
      receiver->receivePacket(std::move(*audio));
    };
    if (repair) {
      // What the transport and the owner do with a request: its encoding
      // carries the lowest 128 sequences, and it names where it came from.
      receiver->sendNACK = [this](const wire::NativeNACKMessage& message, const std::optional<std::string>& endpoint) {
        ++figures.requests;
        EXPECT_EQ(endpoint, kSenderKey);
        const size_t carried = std::min<size_t>(message.missingSequences.size(), 128);
        sender->handleNACK(message.streamID, std::span<const uint32_t>(message.missingSequences.data(), carried),
                           std::string_view(kReceiverKey));
        // The sender's outbound worker, woken by the replays, sends them now
        // (a stepped road's sender has none of its own).
        if (!options.paced) senderPeer.pump();
      };
    }
    sender->onDiagnostics = [this](const PCMAudioDiagnostics& d) {
      figures.mostReplaysInASecond = std::max(figures.mostReplaysInASecond, d.retransmittedWiresPerSecond);
    };
    receiver->onDiagnostics = [this](const PCMAudioDiagnostics& d) {
      figures.concealedFrames += d.concealedFramesPerSecond;
      // The first record sees every channel for the first time (no deltas).
      if (d.assembledFramesPerSecond > 0 || played > 0) {
        played += d.playedFramesPerSecond;
        assembled += d.assembledFramesPerSecond;
        figures.unassembledFrames = std::max<int64_t>(played - assembled, 0);
      }
    };
    start();
    receiver->onAudioEndpointChangedForStream(4242, kSenderKey);
    receiver->updatePeerRTT(kSenderKey, 0.01);
  }

  // The last 100 periods lose nothing: no repair is left under way.
  Figures runFor(int64_t periods) {
    run(periods - 100);
    loss = 0;
    run(100);
    receiverPeer.diagnosticsTick();  // the last part-second
    return figures;
  }

  std::mt19937 random;
  double loss;
  int64_t played = 0;
  int64_t assembled = 0;
  std::map<std::pair<uint32_t, int64_t>, double> lostAt;
  std::set<std::pair<uint32_t, int64_t>> delivered;
  Figures figures;
};

TEST(EngineLossRepairTest, LostDatagramsAreRequestedAndReplayedInTime) {
  TwoEngineRoad::Options o;
  // 2.5 ms packets of 16 PCM24 channels: each datagram carries whole
  // channels, so a lost one leaves a gap in its channel group's sequences
  // (the loss bookkeeping's unit).
  o.packetFrames = 120;
  o.periodFrames = 120;
  o.receiveBufferMs = 100;
  o.sync = true;
  o.recordFrames = 48000 * 5;
  const int64_t periods = 4 * 400;  // 4 s

  LossyRoad repaired(o, 0.02, true);
  const LossyRoad::Figures with = repaired.runFor(periods);
  LossyRoad plain(o, 0.02, false);
  const LossyRoad::Figures without = plain.runFor(periods);

  SCOPED_TRACE(::testing::Message() << "datagrams " << with.datagrams << ", lost " << with.lost << ", repaired "
                                    << with.repaired << ", slowest " << with.slowestRepair * 1000 << " ms, requests "
                                    << with.requests << ", concealed " << with.concealedFrames << " against "
                                    << without.concealedFrames << ", unassembled " << with.unassembledFrames
                                    << " against " << without.unassembledFrames << ", replays/s "
                                    << with.mostReplaysInASecond);
  // The seeded loss is about 2 % of what was sent.
  ASSERT_GT(with.lost, with.datagrams / 100);
  ASSERT_LT(with.lost, with.datagrams * 3 / 100);
  EXPECT_GT(with.requests, 0);
  EXPECT_EQ(with.misaddressed, 0);
  // Nearly every lost datagram came again (the last ones may still be in
  // flight), each well inside the 100 ms budget.
  EXPECT_GE(with.repaired * 100, with.lost * 97);
  EXPECT_LT(with.slowestRepair, 0.1);
  // Half of the session's expected datagrams a second at most.
  const int64_t expected = CoreAudioPCMBridge::expectedDatagramsPerSecond(CoreAudioPCMBridge::normalizedSession(
      session("tx", o.codec, o.packetFrames, 48000, TwoEngineRoad::kChannels, 4242)));
  EXPECT_LE(with.mostReplaysInASecond, std::max<int64_t>(expected / 2, 10));
  // Without requests a lost datagram leaves its sequence incomplete and the
  // playout makes up for it; with them, hardly ever.
  EXPECT_EQ(without.requests, 0);
  EXPECT_GT(without.unassembledFrames, 0);
  EXPECT_LT(with.unassembledFrames * 5, without.unassembledFrames);
  EXPECT_LE(with.concealedFrames * 5, without.concealedFrames);
}

// The same at 128 channels: a 2.5 ms sequence goes out as 43 datagrams
// of three channels each, and a request comes a few sequences after the
// loss. Regression: the sender kept its last 256 datagrams whatever their
// count a sequence, six sequences (15 ms) here, so every request found
// nothing to replay and no loss at 128 channels was ever repaired (two
// programs in a soak: "nack-replay requestedSeqs=1 replayed=0" each time).
TEST(EngineLossRepairTest, LossesAtManyChannelsAreReplayedToo) {
  TwoEngineRoad::Options o;
  o.packetFrames = 120;
  o.periodFrames = 120;
  o.receiveBufferMs = 100;
  o.sync = true;
  o.channels = 128;
  o.recordFrames = 48000 * 3;
  const int64_t periods = 2 * 400;  // 2 s

  // A sequence of 43 datagrams is replayed whole, within half the
  // datagram rate: a loss this rare stays inside that budget.
  LossyRoad repaired(o, 0.002, true);
  const LossyRoad::Figures with = repaired.runFor(periods);
  SCOPED_TRACE(::testing::Message() << "datagrams " << with.datagrams << ", lost " << with.lost << ", repaired "
                                    << with.repaired << ", slowest " << with.slowestRepair * 1000 << " ms, requests "
                                    << with.requests);
  ASSERT_GT(with.lost, 20);
  EXPECT_GT(with.requests, 0);
  EXPECT_GE(with.repaired * 100, with.lost * 97);
  EXPECT_LT(with.slowestRepair, 0.1);
}

// ---- A burst of requests against a small send pool.

using EngineLossRepairPoolTest = EngineTransmitFixture;

// After a stall the receiver asks for every sequence it missed at once. 16
// channels of PCM 24 at 5 ms send 16 datagrams a packet time, 3200 a
// second: a request for 128 sequences asks for 2048, and the session may
// replay 1600 in a tick (half its datagrams a second). With nothing else
// queued the pool answers the whole budget; with live audio of three
// capture blocks still waiting in the queue (a worker late after a stall)
// it answers what it can spare and refuses the rest, and the next block
// still finds its slots. Regressions: replays were made while the pool had
// any slot and then on the heap (a stall of two programs: 608 heap
// datagrams on the receive thread), and live audio captured after the burst
// found the pool empty too; then, kept to the slots the pool had beyond a
// block's worth, a stall's answer at 8 channels refused 48 of 112 datagrams
// that would have been in time.
TEST_F(EngineLossRepairPoolTest, ABurstOfRequestsLeavesLiveAudioItsSendPoolSlots) {
  constexpr uint32_t kChannels = 16;
  constexpr int64_t kPacketFrames = 240;
  constexpr int64_t kDatagramsPerPacket = 16;  // one channel each (720 bytes)
  constexpr uint32_t kBlock = 2880;            // the longest capture block: 12 packet times
  constexpr int64_t kBlockDatagrams = 12 * kDatagramsPerPacket;
  constexpr int64_t kBudget = 1600;
  const std::string receiver = "10.0.0.2:32102";
  for (const int heldBlocks : {0, 3}) {
    SCOPED_TRACE(std::to_string(heldBlocks) + " capture blocks waiting in the queue");
    // A session of its own each: the replay budget is counted per session.
    const std::string name = "tx" + std::to_string(heldBlocks);
    const uint32_t stream = 77 + static_cast<uint32_t>(heldBlocks);
    sent.clear();
    peer->installSessions({session(name, Codec::pcm24, kPacketFrames, 48000, kChannels, stream)});
    const uint64_t fallbacksBefore = bridge->transmitCounters().sendPoolFallbackCount;
    uint32_t block = 0;
    const auto captureBlock = [&] {
      capture(kChannels, kBlock, [block](uint32_t c, uint32_t f) {
        return 0.001f * static_cast<float>((c * 37 + f * 11 + block * 5) % 900) - 0.45f;
      });
      ++block;
    };
    for (int i = 0; i < 11; ++i) {
      captureBlock();
      pumpAndRelease();
    }
    using Key = std::tuple<uint32_t, int64_t, int64_t>;
    std::map<Key, std::vector<uint8_t>> first;
    std::set<uint32_t> numbers;
    for (const SentDatagram& d : sent) {
      first.emplace(Key{d.audio.sequenceNumber(), d.audio.channelOffset(), d.audio.frameOffset()}, d.bytes);
      numbers.insert(d.audio.sequenceNumber());
    }
    const std::vector<uint32_t> sequences(numbers.begin(), numbers.end());
    const uint32_t newest = sequences.back();
    // The newest 128 sent (one request as the transport carries it): more
    // than the budget, and still retained beside the blocks held below.
    const std::vector<uint32_t> missed(sequences.end() - 128, sequences.end());
    ASSERT_GT(static_cast<int64_t>(missed.size()) * kDatagramsPerPacket, kBudget);
    // From here on every datagram sent is live audio or a replay; a held
    // block's first packet time goes at once, the rest wait.
    const size_t before = sent.size();
    for (int i = 0; i < heldBlocks; ++i) {
      captureBlock();
      peer->pump();  // packetised, not yet released
    }
    const std::string log = loggedDuring([&] {
      bridge->handleNACK(stream, std::span<const uint32_t>(missed), std::string_view(receiver));
      peer->reportNACKReplays();
    });
    EXPECT_EQ(bridge->transmitCounters().sendPoolFallbackCount, fallbacksBefore) << "after the burst";

    // The next block is packetised while the replays still wait in the queue.
    captureBlock();
    peer->pump();
    EXPECT_EQ(bridge->transmitCounters().sendPoolFallbackCount, fallbacksBefore) << "after the next block";
    clock.advance(1.0);
    peer->pump();

    int64_t replays = 0;
    int64_t live = 0;
    for (size_t i = before; i < sent.size(); ++i) {
      const SentDatagram& d = sent[i];
      if (d.audio.sequenceNumber() > newest) {
        ++live;
        continue;
      }
      ++replays;
      const auto original = first.find(Key{d.audio.sequenceNumber(), d.audio.channelOffset(), d.audio.frameOffset()});
      ASSERT_NE(original, first.end());
      EXPECT_EQ(withoutDepartureClock(d.bytes), withoutDepartureClock(original->second))
          << "sequence " << d.audio.sequenceNumber();
    }
    EXPECT_EQ(live, (heldBlocks + 1) * kBlockDatagrams);
    const std::string firstAnswer =
        "event=nack-replay session=" + name + " stream=" + std::to_string(stream) + " requestedSeqs=128 replayed=";
    if (heldBlocks == 0) {
      // The budget, not the pool, ends the answer.
      EXPECT_EQ(replays, kBudget);
      EXPECT_NE(log.find(firstAnswer + std::to_string(kBudget) + " "), std::string::npos) << log;
      EXPECT_EQ(log.find("poolRefused=0 "), log.find("poolRefused=")) << log;
      EXPECT_NE(log.find("capHit=true"), std::string::npos) << log;
    } else {
      // The pool ends it, and says so.
      EXPECT_GT(replays, 0);
      EXPECT_LT(replays, kBudget);
      EXPECT_NE(log.find(firstAnswer + std::to_string(replays) + " "), std::string::npos) << log;
      EXPECT_NE(log.find(" poolRefused=" + std::to_string(128 * kDatagramsPerPacket - replays) + " "), std::string::npos)
          << log;
      EXPECT_EQ(log.find("capHit"), std::string::npos) << log;
    }
  }
}

// ---- Through two transports.

// The road over two real transports (loopback), losses drawn at the relay
// from the sender's datagrams in seeded runs of up to four, the receiver's
// loss requests carried back by the transports, with or without parity.
// Every audio datagram the relay loses is followed: rebuilt from parity
// (delivered before any replay of it passed the relay), repaired by a
// replay, delivered only after its sequence had played (late), or never
// delivered. What a listener misses is what the late and unrepaired
// datagrams carried, and what the receiver concealed.
struct LossyLoopback {
  struct Outcome {
    int64_t datagrams = 0;  // audio datagrams the sender sent first
    int64_t lost = 0;       // of those, lost at the relay
    int64_t byParity = 0;   // rebuilt in time
    int64_t byResend = 0;   // replayed in time
    int64_t late = 0;       // delivered after their sequence played
    int64_t unrepaired = 0;
    // Of each channel, the frames the late and unrepaired datagrams carried,
    // and of all the datagrams followed: what a listener missed. The
    // receiver's own count leaves out a channel that no datagram of a
    // sequence brought (at 2.5 ms a lost datagram is three whole channels).
    int64_t lostChannelFrames = 0;
    int64_t sentChannelFrames = 0;
    int64_t concealedFrames = 0;  // the receiver's, all seconds summed
    int64_t playedFrames = 0;
    int64_t replayed = 0;   // datagrams the sender sent again
    int64_t mostReplayedInASecond = 0;
  };
  using Key = std::tuple<uint32_t, int64_t, int64_t>;  // sequence, channel offset, frame offset

  LossyLoopback(int64_t packetFrames, bool fec, double loss, uint32_t seed)
      : road({.packetFrames = packetFrames, .periodFrames = 120, .receiveBufferMs = 100, .channels = 8},
             {.fec = fec, .lossRequests = true, .peerRTTSeconds = 0.01}),
        pattern{.lossFraction = loss, .burstLength = 4, .seed = seed} {
    road.relay.onFromSender = [this](std::span<const uint8_t> sealed, bool lost) {
      const auto audio = audioOf(sealed);
      if (!audio) return;
      std::lock_guard guard(lock);
      Followed& f = followed[{audio->sequenceNumber(), audio->channelOffset(), audio->frameOffset()}];
      if (f.sends++ == 0) {
        f.firstSentAt = period;
        f.lostFirst = lost;
        f.channelFrames = audio->payloadChannelCount() * audio->payloadFrameCount();
      } else if (!lost && !f.replayPassedAt) {
        f.replayPassedAt = period;
      }
    };
    // Judged before the engine takes the packet: a packet that completes
    // its sequence may have it played at once.
    road.receiverGlue.onPacketArriving = [this](const wire::NativeAudioPacket& p) {
      const std::optional<uint32_t> last = road.receiver->lastPlayedSequence(p.streamID());
      const bool played = last && static_cast<uint32_t>(p.sequenceNumber() - *last) - 1u >= 0x7FFFFFFEu;
      std::lock_guard guard(lock);
      Followed& f = followed[{p.sequenceNumber(), p.channelOffset(), p.frameOffset()}];
      if (!f.deliveredAt) {
        f.deliveredAt = period;
        f.late = played;
      }
    };
    road.receiver->onDiagnostics = [this](const PCMAudioDiagnostics& d) {
      concealed += d.concealedFramesPerSecond;
      played += d.playedFramesPerSecond;
    };
    road.sender->onDiagnostics = [this](const PCMAudioDiagnostics& d) {
      replayed += d.retransmittedWiresPerSecond;
      mostReplayed = std::max(mostReplayed, d.retransmittedWiresPerSecond);
    };
    const auto hop = road.between;
    road.between = [this, hop] {
      {
        std::lock_guard guard(lock);
        ++period;
      }
      hop();
    };
  }

  static std::optional<wire::NativeAudioPacket> audioOf(std::span<const uint8_t> sealed) {
    static const wire::NativeSecureSession session = LoopbackEngineRoad::senderSession();
    const auto opened = wire::NativeSecureFrame::openSessionFrame(sealed, session);
    if (!opened) return std::nullopt;
    const auto view = wire::ArdvexPacketView::parse(opened->plaintext);
    if (!view || view->packetType != wire::PacketType::audio) return std::nullopt;
    return wire::NativeAudioPacket::decode(opened->plaintext, view->payloadRange.lower, view->payloadRange.upper);
  }

  // 0.3 s without loss first: the stream fills and starts, and a
  // diagnostics record of the receiver takes its channels' counts (a
  // record says what changed since the one before). Then `periods` with
  // loss, and a quarter second without for the repairs still under way.
  Outcome run(int64_t periods) {
    road.run(120);
    road.receiverPeer.diagnosticsTick();
    {
      std::lock_guard guard(lock);
      lossFrom = period;
      concealed = played = replayed = mostReplayed = 0;
    }
    road.relay.setPattern(pattern);
    road.run(periods);
    {
      std::lock_guard guard(lock);
      lossUntil = period;
    }
    road.relay.setPattern({});
    road.run(100);
    road.receiverPeer.diagnosticsTick();
    road.senderPeer.diagnosticsTick();
    std::lock_guard guard(lock);
    Outcome o;
    o.concealedFrames = concealed;
    o.playedFrames = played;
    o.replayed = replayed;
    o.mostReplayedInASecond = mostReplayed;
    for (const auto& [key, f] : followed) {
      if (f.sends == 0 || f.firstSentAt <= lossFrom || f.firstSentAt > lossUntil) continue;
      ++o.datagrams;
      o.sentChannelFrames += f.channelFrames;
      if (!f.lostFirst) continue;
      ++o.lost;
      if (!f.deliveredAt) {
        ++o.unrepaired;
        o.lostChannelFrames += f.channelFrames;
      } else if (f.late) {
        ++o.late;
        o.lostChannelFrames += f.channelFrames;
      } else if (f.replayPassedAt && *f.replayPassedAt <= *f.deliveredAt) {
        ++o.byResend;
      } else {
        ++o.byParity;
      }
    }
    return o;
  }

  struct Followed {
    int64_t sends = 0;
    int64_t firstSentAt = 0;
    bool lostFirst = false;
    bool late = false;
    int64_t channelFrames = 0;
    std::optional<int64_t> replayPassedAt;
    std::optional<int64_t> deliveredAt;
  };
  LoopbackEngineRoad road;
  LoopbackRelay::Pattern pattern;
  std::mutex lock;
  int64_t period = 0;
  int64_t lossFrom = 0;
  int64_t lossUntil = 0;
  std::map<Key, Followed> followed;
  int64_t concealed = 0;
  int64_t played = 0;
  int64_t replayed = 0;
  int64_t mostReplayed = 0;
};

// 8 channels of PCM 24 with a 100 ms receive buffer. At 2.5 ms a datagram
// carries three whole channels and a loss is a gap in their sequence
// numbers; at 5 ms and longer each channel's frames are cut over two or
// more datagrams and a loss leaves its sequence in part. Parity (8, 3)
// rebuilds what a group can lose three of; loss requests bring the rest.
struct LossGoal {
  const char* name;
  int64_t packetFrames;
  bool fec;
  double loss;
  // Of the frames played, the most that may be concealed (the receiver's
  // count, and the frames of the datagrams missed).
  double mostConcealedFraction;
};

constexpr std::array<uint32_t, 5> kLossSeeds{3, 7, 19, 23, 41};

void expectGoal(const LossGoal& goal) {
  for (const uint32_t seed : kLossSeeds) {
    const std::string name = std::string(goal.name) + ", seed " + std::to_string(seed);
    SCOPED_TRACE(name);
    LossyLoopback road(goal.packetFrames, goal.fec, goal.loss, seed);
    const LossyLoopback::Outcome o = road.run(800);  // 2 s
    char figures[400];
    std::snprintf(figures, sizeof figures,
                  "%lld datagrams, %lld lost: %lld by parity, %lld by resend, %lld late, %lld unrepaired; "
                  "%lld of %lld channel-frames missed; %lld of %lld frames concealed; %lld resent (at most %lld a "
                  "second)",
                  static_cast<long long>(o.datagrams), static_cast<long long>(o.lost),
                  static_cast<long long>(o.byParity), static_cast<long long>(o.byResend),
                  static_cast<long long>(o.late), static_cast<long long>(o.unrepaired),
                  static_cast<long long>(o.lostChannelFrames), static_cast<long long>(o.sentChannelFrames),
                  static_cast<long long>(o.concealedFrames), static_cast<long long>(o.playedFrames),
                  static_cast<long long>(o.replayed), static_cast<long long>(o.mostReplayedInASecond));
    std::printf("[ loss     ] %-32s %s\n", name.c_str(), figures);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, figures);
    SCOPED_TRACE(figures);
    // The pattern lost something to repair (runs of up to four make its
    // share vary), and the road played throughout.
    ASSERT_GT(static_cast<double>(o.lost), static_cast<double>(o.datagrams) * goal.loss / 4);
    ASSERT_GT(o.playedFrames, 48000);
    if (!goal.fec) {
      EXPECT_EQ(o.byParity, 0);
    }
    EXPECT_LE(static_cast<double>(o.concealedFrames),
              goal.mostConcealedFraction * static_cast<double>(o.playedFrames));
    EXPECT_LE(static_cast<double>(o.lostChannelFrames),
              goal.mostConcealedFraction * static_cast<double>(o.sentChannelFrames));
    if (goal.mostConcealedFraction == 0) {
      // Nothing heard missing means every loss came back before it played.
      EXPECT_EQ(o.late, 0);
      EXPECT_EQ(o.unrepaired, 0);
    }
  }
}

// At 1 % nothing is concealed, at any packet time, with or without parity.
TEST(EngineLossRepairTest, OnePercentLossIsRepairedBeforePlayoutOnEverySeed) {
  for (const LossGoal& g : {LossGoal{"2.5 ms, no parity, 1 %", 120, false, 0.01, 0},
                            LossGoal{"5 ms, no parity, 1 %", 240, false, 0.01, 0},
                            LossGoal{"10 ms, no parity, 1 %", 480, false, 0.01, 0},
                            LossGoal{"20 ms, no parity, 1 %", 960, false, 0.01, 0}}) {
    expectGoal(g);
  }
}

TEST(EngineLossRepairTest, OnePercentLossWithParityIsRepairedBeforePlayoutOnEverySeed) {
  for (const LossGoal& g : {LossGoal{"2.5 ms, parity, 1 %", 120, true, 0.01, 0},
                            LossGoal{"5 ms, parity, 1 %", 240, true, 0.01, 0},
                            LossGoal{"10 ms, parity, 1 %", 480, true, 0.01, 0},
                            LossGoal{"20 ms, parity, 1 %", 960, true, 0.01, 0}}) {
    expectGoal(g);
  }
}

// At 5 % parity and requests together leave nothing concealed; requests
// alone conceal at most 1 % of the frames.
TEST(EngineLossRepairTest, FivePercentLossWithParityIsRepairedBeforePlayoutOnEverySeed) {
  for (const LossGoal& g : {LossGoal{"2.5 ms, parity, 5 %", 120, true, 0.05, 0},
                            LossGoal{"5 ms, parity, 5 %", 240, true, 0.05, 0},
                            LossGoal{"10 ms, parity, 5 %", 480, true, 0.05, 0},
                            LossGoal{"20 ms, parity, 5 %", 960, true, 0.05, 0}}) {
    expectGoal(g);
  }
}

TEST(EngineLossRepairTest, FivePercentLossWithoutParityConcealsAtMostOnePercent) {
  for (const LossGoal& g : {LossGoal{"2.5 ms, no parity, 5 %", 120, false, 0.05, 0.01},
                            LossGoal{"5 ms, no parity, 5 %", 240, false, 0.05, 0.01},
                            LossGoal{"10 ms, no parity, 5 %", 480, false, 0.05, 0.01}}) {
    expectGoal(g);
  }
}

}  // namespace
}  // namespace ardvex::engine

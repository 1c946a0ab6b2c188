// Loss repair end to end: two engines on the stepped road, a seeded 2 %
// datagram loss between them, the receiver's loss requests handed to the
// sender as its owner would hand a peer's, and the replays back over the
// same lossy road.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
  // A quarter of the session's expected datagrams a second at most.
  const int64_t expected = CoreAudioPCMBridge::expectedDatagramsPerSecond(CoreAudioPCMBridge::normalizedSession(
      session("tx", o.codec, o.packetFrames, 48000, TwoEngineRoad::kChannels, 4242)));
  EXPECT_LE(with.mostReplaysInASecond, std::max<int64_t>(25 * expected / 100, 10));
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

  // A sequence of 43 datagrams is replayed whole, within a quarter of the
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
// channels of PCM 24 at 2.5 ms send 6 datagrams a packet time: a request
// for 128 sequences asks for 768, and the session may replay 600 in a tick. With nothing else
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
  constexpr uint32_t kBlock = 2880;  // the longest capture block
  constexpr int64_t kBlockDatagrams = 24 * 6;
  constexpr int64_t kBudget = 600;
  const std::string receiver = "10.0.0.2:32102";
  for (const int heldBlocks : {0, 3}) {
    SCOPED_TRACE(std::to_string(heldBlocks) + " capture blocks waiting in the queue");
    // A session of its own each: the replay budget is counted per session.
    const std::string name = "tx" + std::to_string(heldBlocks);
    const uint32_t stream = 77 + static_cast<uint32_t>(heldBlocks);
    sent.clear();
    peer->installSessions({session(name, Codec::pcm24, 120, 48000, kChannels, stream)});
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
    ASSERT_GT(static_cast<int64_t>(missed.size()) * 6, kBudget);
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
      EXPECT_EQ(d.bytes, original->second) << "sequence " << d.audio.sequenceNumber();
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
      EXPECT_NE(log.find(" poolRefused=" + std::to_string(128 * 6 - replays) + " "), std::string::npos) << log;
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
// replay, or never delivered.
struct LossyLoopback {
  struct Outcome {
    int64_t datagrams = 0;  // audio datagrams the sender sent first
    int64_t lost = 0;       // of those, lost at the relay
    int64_t byParity = 0;
    int64_t byResend = 0;
    int64_t unrepaired = 0;
    int64_t concealedFrames = 0;  // the receiver's, all seconds summed
  };
  using Key = std::tuple<uint32_t, int64_t, int64_t>;  // sequence, channel offset, frame offset

  LossyLoopback(int64_t packetFrames, bool fec, double loss)
      : road({.packetFrames = packetFrames, .periodFrames = 120, .receiveBufferMs = 100, .channels = 8},
             {.fec = fec, .lossRequests = true, .peerRTTSeconds = 0.01}) {
    road.relay.setPattern({.lossFraction = loss, .burstLength = 4, .seed = 19});
    road.relay.onFromSender = [this](std::span<const uint8_t> sealed, bool lost) {
      const auto key = audioKey(sealed);
      if (!key) return;
      std::lock_guard guard(lock);
      Followed& f = followed[*key];
      if (f.sends++ == 0) {
        f.firstSentAt = period;
        f.lostFirst = lost;
      } else if (!lost && !f.replayPassedAt) {
        f.replayPassedAt = period;
      }
    };
    road.receiverGlue.onPacketDelivered = [this](const wire::NativeAudioPacket& p) {
      std::lock_guard guard(lock);
      Followed& f = followed[{p.sequenceNumber(), p.channelOffset(), p.frameOffset()}];
      if (!f.deliveredAt) f.deliveredAt = period;
    };
    road.receiver->onDiagnostics = [this](const PCMAudioDiagnostics& d) { concealed += d.concealedFramesPerSecond; };
    const auto hop = road.between;
    road.between = [this, hop] {
      {
        std::lock_guard guard(lock);
        ++period;
      }
      hop();
    };
  }

  static std::optional<Key> audioKey(std::span<const uint8_t> sealed) {
    static const wire::NativeSecureSession session = LoopbackEngineRoad::senderSession();
    const auto opened = wire::NativeSecureFrame::openSessionFrame(sealed, session);
    if (!opened) return std::nullopt;
    const auto view = wire::ArdvexPacketView::parse(opened->plaintext);
    if (!view || view->packetType != wire::PacketType::audio) return std::nullopt;
    const auto audio =
        wire::NativeAudioPacket::decode(opened->plaintext, view->payloadRange.lower, view->payloadRange.upper);
    if (!audio) return std::nullopt;
    return Key{audio->sequenceNumber(), audio->channelOffset(), audio->frameOffset()};
  }

  Outcome run(int64_t periods) {
    road.run(periods);
    road.receiverPeer.diagnosticsTick();
    // What went out in the last 100 ms may still be under repair.
    const int64_t settled = period - 40;
    std::lock_guard guard(lock);
    Outcome o;
    o.concealedFrames = concealed;
    for (const auto& [key, f] : followed) {
      if (f.sends == 0 || f.firstSentAt > settled) continue;
      ++o.datagrams;
      if (!f.lostFirst) continue;
      ++o.lost;
      if (!f.deliveredAt) {
        ++o.unrepaired;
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
    std::optional<int64_t> replayPassedAt;
    std::optional<int64_t> deliveredAt;
  };
  LoopbackEngineRoad road;
  std::mutex lock;
  int64_t period = 0;
  std::map<Key, Followed> followed;
  int64_t concealed = 0;
};

struct LossCase {
  const char* name;
  int64_t packetFrames;
  bool fec;
  double loss;
  double mostUnrepaired;           // of what was lost
  std::optional<int64_t> mostConcealedFrames;
};

void expectRepair(const LossCase& c) {
  SCOPED_TRACE(c.name);
  LossyLoopback road(c.packetFrames, c.fec, c.loss);
  const LossyLoopback::Outcome o = road.run(800);  // 2 s
  const std::string figures = std::to_string(o.datagrams) + " datagrams, " + std::to_string(o.lost) + " lost: " +
                              std::to_string(o.byParity) + " by parity, " + std::to_string(o.byResend) +
                              " by resend, " + std::to_string(o.unrepaired) + " unrepaired; " +
                              std::to_string(o.concealedFrames) + " frames concealed";
  ::testing::Test::RecordProperty(c.name, figures);
  SCOPED_TRACE(figures);
  ASSERT_GT(static_cast<double>(o.lost), static_cast<double>(o.datagrams) * c.loss / 2);  // the pattern lost what it should
  if (!c.fec) {
    EXPECT_EQ(o.byParity, 0);
  }
  EXPECT_GT(o.byResend, 0);
  EXPECT_LE(static_cast<double>(o.unrepaired), c.mostUnrepaired * static_cast<double>(o.lost));
  if (c.mostConcealedFrames) {
    EXPECT_LE(o.concealedFrames, *c.mostConcealedFrames);
  }
}

// 8 channels of PCM24 in 10 ms packets: each channel's frames are cut
// over two datagrams, and a lost one leaves its sequence in part (no gap in
// any channel's numbering). With parity the transports rebuild what a group
// of eight can lose three of and loss requests bring the rest; without,
// loss requests bring everything within the sender's replay budget (a
// quarter of its datagram rate, and each request replays the whole
// sequence: at 5 % that budget runs out). Figures in the test's record.
TEST(EngineLossRepairTest, SplitPacketsAreRepairedThroughTwoTransports) {
  for (const LossCase& c : {LossCase{"10 ms, no parity, 1 %", 480, false, 0.01, 0.02, 0},
                            LossCase{"10 ms, no parity, 5 %", 480, false, 0.05, 0.75, std::nullopt},
                            LossCase{"10 ms, parity, 1 %", 480, true, 0.01, 0.0, 0},
                            LossCase{"10 ms, parity, 5 %", 480, true, 0.05, 0.02, 0}}) {
    expectRepair(c);
  }
}

// The same at 20 ms (three datagrams a channel) and at 2.5 ms, where a
// datagram carries three whole channels and a loss is a gap in their
// sequence numbers.
TEST(EngineLossRepairTest, LongAndShortPacketsAreRepairedThroughTwoTransports) {
  for (const LossCase& c : {LossCase{"20 ms, parity, 5 %", 960, true, 0.05, 0.05, std::nullopt},
                            LossCase{"2.5 ms, no parity, 5 %", 120, false, 0.05, 0.02, 0}}) {
    expectRepair(c);
  }
}

}  // namespace
}  // namespace ardvex::engine

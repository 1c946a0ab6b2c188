// Loss repair end to end: two engines on the stepped road, a seeded 2 %
// datagram loss between them, the receiver's loss requests handed to the
// sender as its owner would hand a peer's, and the replays back over the
// same lossy road.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"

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
    int64_t unassembledFrames = 0;  // played frames that no received sequence supplied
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
      if (d.assembledFramesPerSecond > 0) {
        figures.unassembledFrames += std::max<int64_t>(d.playedFramesPerSecond - d.assembledFramesPerSecond, 0);
      }
    };
    start();
    receiver->onAudioEndpointChangedForStream(4242, kSenderKey);
    receiver->updatePeerRTT(kSenderKey, 0.01);
  }

  Figures runFor(int64_t periods) {
    run(periods);
    receiverPeer.diagnosticsTick();  // the last part-second
    return figures;
  }

  std::mt19937 random;
  double loss;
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

}  // namespace
}  // namespace ardvex::engine

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "ArdvexCore/engine/RealtimeReclaimer.h"
#include "ArdvexCore/engine/SendBufferPool.h"
#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

using OutboundBucketsTest = EngineTransmitFixture;

TEST_F(OutboundBucketsTest, CapturedBlocksAreCutIntoEachBucketsPacketSize) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    uint32_t captureFrames;
    TransmitSendBucket bucket;
    int64_t chunks;
    int64_t chunkFrames;
  };
  const std::vector<Case> cases = {
      {"20 ms bucket fed 2.5 ms blocks", 960, 120, TransmitSendBucket::send20, 1, 120},
      {"2.5 ms bucket fed a 10 ms block", 120, 480, TransmitSendBucket::send2_5, 4, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->installSessions({session("a", Codec::pcm24, c.packetFrames, 48000, 2)});
    capture(2, c.captureFrames, [](uint32_t, uint32_t) { return 0.0f; });
    peer->fanOut();
    EXPECT_EQ(peer->bucketReadable(c.bucket), c.chunks);
    EXPECT_EQ(peer->bucketFrontFrames(c.bucket), c.chunkFrames);
    peer->pump();
    peer->installSessions({});
  }
}

// The packet times one capture block brings leave paced, the first at
// once, and all of them before the last quarter of the block: on one graph
// the receiver's next call comes with the next capture, and whatever is
// still queued then waits a period more there. Regression: spaced a packet
// duration apart, the last of a period's burst fell due just before the
// next capture (the third 10 ms packet time of a 1024-frame period at 20 of
// its 21.3 ms, the second 2.5 ms one of a 128-frame period at 2.5 of its
// 2.67), and two programs on one graph played 30 ms later than a packet, a
// period and their margin.
TEST_F(OutboundBucketsTest, ABlocksPacketTimesAllLeaveBeforeTheNextCapture) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    uint32_t captureFrames;
  };
  const std::vector<Case> cases = {
      {"10 ms packets, 1024-frame periods", 480, 1024},
      {"2.5 ms packets, 128-frame periods", 120, 128},
      {"2.5 ms packets, 2048-frame periods", 120, 2048},
      {"10 ms packets, 256-frame periods", 480, 256},
  };
  constexpr double kStep = 0.0001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->installSessions({session("a", Codec::pcm24, c.packetFrames, 48000, 2)});
    sent.clear();
    const double block = static_cast<double>(c.captureFrames) / 48000;
    const auto steps = static_cast<int>(std::floor(block / kStep));
    std::optional<uint32_t> lastSequence;
    int bursts = 0;
    for (int b = 0; b < 40; ++b) {
      const double capturedAt = clock.function()();
      capture(2, c.captureFrames, [](uint32_t, uint32_t) { return 0.25f; });
      std::vector<double> leftAt;  // each new packet time's first datagram
      for (int i = 0; i < steps; ++i) {
        const size_t before = sent.size();
        peer->pump();
        for (size_t d = before; d < sent.size(); ++d) {
          const uint32_t sequence = sent[d].audio.sequenceNumber();
          if (lastSequence && sequence == *lastSequence) continue;
          if (lastSequence) {
            EXPECT_EQ(sequence, *lastSequence + 1) << "block " << b;
          }
          lastSequence = sequence;
          leftAt.push_back(clock.function()() - capturedAt);
        }
        clock.advance(kStep);
      }
      EXPECT_EQ(peer->pendingSends(), 0u) << "block " << b << ": held past the next capture";
      if (leftAt.empty()) continue;
      EXPECT_EQ(leftAt.front(), 0.0) << "block " << b;
      EXPECT_LT(leftAt.back(), 0.75 * block) << "block " << b;
      // Still paced: the burst leaves at as many instants as it has packet
      // times, up to the eight the schedule may run ahead.
      size_t instants = 1;
      for (size_t k = 1; k < leftAt.size(); ++k) instants += leftAt[k] > leftAt[k - 1] ? 1 : 0;
      EXPECT_EQ(instants, std::min<size_t>(leftAt.size(), 8)) << "block " << b;
      if (leftAt.size() > 1) ++bursts;
    }
    EXPECT_EQ(bursts > 0, c.captureFrames > c.packetFrames);
    peer->installSessions({});
  }
}

TEST_F(OutboundBucketsTest, ABacklogBeyondEightBlocksIsSkippedAndCounted) {
  peer->installSessions({session("a", Codec::pcm24, 120, 48000, 2)});
  for (int i = 0; i < 10; ++i) capture(2, 120, [](uint32_t, uint32_t) { return 0.0f; });
  peer->fanOut();
  EXPECT_EQ(bridge->transmitCounters().outboundOverflowCount, 2u);
  EXPECT_EQ(peer->bucketReadable(TransmitSendBucket::send2_5), 8);
}

TEST_F(OutboundBucketsTest, WithoutPatchedChannelsCaptureIsDiscardedAndNothingIsSent) {
  auto s = session("a", Codec::pcm24, 120, 48000, 0);
  peer->installSessions({s});
  for (int i = 0; i < 3; ++i) capture(2, 120, [](uint32_t, uint32_t) { return 0.5f; });
  pumpAndRelease();
  EXPECT_EQ(peer->captureRing().readableCount(), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(bridge->transmitCounters().fanoutChunksProduced, 0u);
}

// A cycle without input leaves its capture block's old samples in place and
// marks every channel invalid: what goes out for it is silence, also
// through blocks of the ring that held audio before (the ring is walked
// round three times).
TEST_F(OutboundBucketsTest, CyclesWithoutInputSendSilenceThroughBlocksThatHeldAudio) {
  peer->installSessions({session("a", Codec::pcm24, 120, 48000, 2)});
  const int64_t laps = 3 * peer->captureRing().capacity();
  for (int64_t i = 0; i < laps; ++i) {
    capture(2, 120, [](uint32_t, uint32_t) { return 0.5f; });
    pumpAndRelease();
  }
  ASSERT_FALSE(sent.empty());
  sent.clear();
  audio::AudioBufferList empty;
  for (int64_t i = 0; i < laps; ++i) {
    bridge->handleCaptureInput(&empty, 120);
    pumpAndRelease();
  }
  ASSERT_FALSE(sent.empty());
  for (const SentDatagram& d : sent) {
    for (const float x : d.audio.audioSamples().samples()) ASSERT_EQ(x, 0.0f);
  }
}

TEST_F(OutboundBucketsTest, RingsAreAsWideAsTheHighestPatchedCaptureChannel) {
  auto s = session("a", Codec::pcm24, 120, 48000, 0);
  s.sendMap = std::vector<int>(40, 0);
  s.sendMap[0] = 40;
  peer->installSessions({s});
  EXPECT_EQ(bridge->outboundBucketChannelWidth(), 48);
  s.sendMap[0] = 100;
  peer->installSessions({s});
  EXPECT_EQ(bridge->outboundBucketChannelWidth(), 112);
  capture(100, 120, [](uint32_t c, uint32_t) { return c == 99 ? 0.25f : 0.0f; });
  pumpAndRelease();
  ASSERT_EQ(sent.size(), 1u);
  // The re-patched channel fades in from silence over 96 frames.
  EXPECT_LT(sent[0].audio.audioSamples()[0], 0.01f);
  EXPECT_FLOAT_EQ(sent[0].audio.audioSamples()[96], 0.25f);
}

TEST(RealtimeReclaimerTest, AnObjectStaysUntilTheReaderThatMayHoldItLeaves) {
  RealtimeReclaimer reclaimer;
  struct Flagged {
    bool* freed;
    ~Flagged() { *freed = true; }
  };
  bool freedA = false;
  bool freedB = false;
  {
    RealtimeReclaimer::ReadSection reader(reclaimer, 3);
    reclaimer.retire(std::make_unique<Flagged>(&freedA));
    reclaimer.collect();
    EXPECT_FALSE(freedA);
  }
  // A reader that enters after the swap cannot see the old object.
  RealtimeReclaimer::ReadSection later(reclaimer, 3);
  reclaimer.collect();
  EXPECT_TRUE(freedA);
  reclaimer.retire(std::make_unique<Flagged>(&freedB));
  EXPECT_FALSE(freedB);
  EXPECT_EQ(reclaimer.pendingCount(), 1u);
}

TEST(SendBufferPoolTest, SlotsReturnWhenTheLastHandleGoesAndTheFallbackIsCounted) {
  SendBufferPool pool(2, 16);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  PreparedDatagram a = pool.makeDatagram(bytes);
  PreparedDatagram twice = a.share();
  PreparedDatagram b = pool.makeDatagram(bytes);
  EXPECT_EQ(pool.availableCount(), 0);
  PreparedDatagram c = pool.makeDatagram(bytes);  // no slot left
  PreparedDatagram large = pool.makeDatagram(std::vector<uint8_t>(17, 9));
  EXPECT_FALSE(c.isPooled());
  EXPECT_FALSE(large.isPooled());
  EXPECT_EQ(pool.fallbackAllocationCount(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(c.bytes().begin(), c.bytes().end()), bytes);
  a.reset();
  EXPECT_EQ(pool.availableCount(), 0);  // the shared handle still holds it
  EXPECT_EQ(twice.bytes()[2], 3);
  twice.reset();
  EXPECT_EQ(pool.availableCount(), 1);
}

// Growing keeps the datagrams already out valid and gives their slots back
// to the grown pool; a smaller size leaves it as it is.
TEST(SendBufferPoolTest, GrowingKeepsLiveHandlesAndNeverShrinks) {
  SendBufferPool pool(2, 16);
  const std::vector<uint8_t> bytes = {4, 5, 6};
  PreparedDatagram a = pool.makeDatagram(bytes);
  PreparedDatagram b = pool.makeDatagram(bytes);
  pool.reserve(5);
  EXPECT_EQ(pool.slotCount(), 5);
  EXPECT_EQ(pool.availableCount(), 3);
  std::vector<PreparedDatagram> more;
  for (int i = 0; i < 3; ++i) more.push_back(pool.makeDatagram(bytes));
  for (const PreparedDatagram& d : more) EXPECT_TRUE(d.isPooled());
  EXPECT_EQ(pool.fallbackAllocationCount(), 0u);
  EXPECT_EQ(std::vector<uint8_t>(a.bytes().begin(), a.bytes().end()), bytes);
  a.reset();
  b.reset();
  more.clear();
  EXPECT_EQ(pool.availableCount(), 5);
  pool.reserve(3);
  EXPECT_EQ(pool.slotCount(), 5);
  EXPECT_EQ(pool.availableCount(), 5);
}

// In steady state neither the capture path nor the outbound cycle touches
// the heap, with a resampled and a plain session running side by side.
TEST_F(OutboundBucketsTest, SteadyStateAllocatesNothingOnTheCaptureAndOutboundPaths) {
  peer->installSessions({session("plain", Codec::pcm24, 120, 48000, 8), session("voice", Codec::voice, 480, 48000, 2),
                         session("resampled", Codec::pcm16, 441, 44100, 4)});
  audio::AudioBufferListStorage input(audio::AudioBufferLayout::interleaved(8), 120);
  input.setFrameCount(120);
  uint64_t frame = 0;
  const auto cycle = [&] {
    for (uint32_t c = 0; c < 8; ++c) {
      for (uint32_t f = 0; f < 120; ++f) input.sample(c, f) = 0.3f * std::sin(0.05f * static_cast<float>(frame + f));
    }
    frame += 120;
    bridge->handleCaptureInput(input.list(), 120);
    peer->pump();
    clock.advance(0.0025);
  };
  // Warm-up: retain stores fill to their capacity, queues reach their size.
  for (int i = 0; i < 2000; ++i) cycle();
  size_t released = 0;
  bridge->sendPreparedAudio = [&released](std::span<const uint8_t>, const std::optional<std::string>&) { ++released; };
  bridge->sendLevels = [](const wire::NativeLevelMessage&, const std::optional<std::string>&) {};
  {
    test::AllocationCounter counter;
    for (int i = 0; i < 400; ++i) cycle();
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(counter.freeCount(), 0u);
    EXPECT_GT(released, 400u);
  }
  // The same through the form the application installs: a flush's audio
  // and levels in one call.
  size_t combined = 0;
  size_t levels = 0;
  bridge->sendPreparedAudioAndLevels = [&](std::span<const PreparedAudioSend> batch,
                                           std::span<const PreparedLevelSend> levelBatch) {
    combined += batch.size();
    levels += levelBatch.size();
  };
  test::AllocationCounter counter;
  for (int i = 0; i < 400; ++i) cycle();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.freeCount(), 0u);
  EXPECT_GT(combined, 400u);
  EXPECT_GE(levels, 400u);
}

// The real threads: a paced device, the outbound worker woken by capture,
// datagrams handed over in batches.
// 128 channels in 2048-frame device periods: each capture brings 17 packet
// times of 43 datagrams, queued at once and released over the next period.
// Capture and outbound cycles still touch no heap: every datagram finds a
// slot in the pool grown for the session.
TEST_F(OutboundBucketsTest, ManyChannelsInLongPeriodsAllocateNothingOnTheCaptureAndOutboundPaths) {
  constexpr uint32_t kPeriod = 2048;
  peer->installSessions({session("wide", Codec::pcm24, 120, 48000, 128)});
  audio::AudioBufferListStorage input(audio::AudioBufferLayout::interleaved(128), kPeriod);
  input.setFrameCount(kPeriod);
  for (uint32_t c = 0; c < 128; ++c) {
    for (uint32_t f = 0; f < kPeriod; ++f) input.sample(c, f) = 0.3f * std::sin(0.05f * static_cast<float>(f + c));
  }
  size_t released = 0;
  bridge->sendPreparedAudio = [&released](std::span<const uint8_t>, const std::optional<std::string>&) { ++released; };
  bridge->sendLevels = [](const wire::NativeLevelMessage&, const std::optional<std::string>&) {};
  const auto cycle = [&] {
    bridge->handleCaptureInput(input.list(), kPeriod);
    peer->pump();
    clock.advance(static_cast<double>(kPeriod) / 48000.0);
  };
  for (int i = 0; i < 50; ++i) cycle();  // the retain store fills
  test::AllocationCounter counter;
  for (int i = 0; i < 70; ++i) cycle();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(bridge->transmitCounters().sendPoolFallbackCount, 0u);
  EXPECT_GE(released, 69u * kPeriod / 120u * 43u);
}

TEST(OutboundPacedTest, APacedDeviceDrivesDatagramsThroughTheBatchCallback) {
  auto config = steppedDuplex(2, 128);
  config.clock = audio::FakeAudioClock::paced;
  RegisteredDevice device(config);
  auto bridge = CoreAudioPCMBridge::create();
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  std::mutex mutex;
  std::condition_variable arrived;
  size_t datagrams = 0;
  size_t batches = 0;
  bridge->sendPreparedAudio = [](std::span<const uint8_t>, const std::optional<std::string>&) {
    ADD_FAILURE() << "the batch form is installed";
  };
  bridge->sendPreparedAudioBatch = [&](std::span<const PreparedAudioSend> batch) {
    std::lock_guard guard(mutex);
    for (const auto& d : batch) EXPECT_TRUE(wire::ArdvexPacket::parse(d.datagram).has_value());
    datagrams += batch.size();
    ++batches;
    arrived.notify_all();
  };
  bridge->start(device.id());
  peer.installSessions({session("a", Codec::pcm24, 120, 48000, 2)});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return datagrams >= 50; }));
  }
  bridge->stop();
  EXPECT_EQ(device->ioProcCount(), 0u);
  std::lock_guard guard(mutex);
  EXPECT_LE(batches, datagrams);
}

}  // namespace
}  // namespace ardvex::engine

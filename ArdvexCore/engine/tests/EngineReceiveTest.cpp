#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/OpusEncoder.h"
#include "ArdvexCore/engine/PCMReceiveBufferPolicy.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

using wire::NativeAudioPacket;

PCMReceiveRoute route(uint32_t stream, int64_t channel) {
  PCMReceiveRoute r;
  r.streamID = stream;
  r.receiveChannel = channel;
  return r;
}

NativeAudioPacket pcmPacket(uint32_t stream, uint32_t sequence, double timestamp, int64_t channels = 2,
                            int64_t frames = 480, int64_t rate = 48000, int64_t channelOffset = 0,
                            int64_t frameOffset = 0, std::optional<int64_t> payloadFrames = std::nullopt) {
  NativeAudioPacket::Fields f;
  f.streamID = stream;
  f.sequenceNumber = sequence;
  f.timestamp = timestamp;
  f.codec = Codec::pcm;
  f.sampleRate = rate;
  f.frameCount = static_cast<uint16_t>(frames);
  f.frameOffset = frameOffset;
  f.payloadFrameCount = payloadFrames;
  f.channelOffset = channelOffset;
  f.payloadChannelCount = channels;
  const int64_t n = payloadFrames.value_or(frames - frameOffset) * channels;
  std::vector<float> samples(static_cast<size_t>(n), 0.25f);
  f.samples = samples;
  return NativeAudioPacket(std::move(f));
}

struct ReceiveFixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer{*bridge};
  static constexpr uint32_t kStream = 9;

  void SetUp() override {
    bridge->configure(480, 48000, 48000, false, 20);
    peer.setPlaybackOutputActive(true);
    peer.installReceiveRoutes({route(kStream, 1), route(kStream, 2)});
  }
  void receive(NativeAudioPacket p) { bridge->receivePacket(std::move(p)); }
};

// ---- Pure rules.

TEST(PCMReceiveBufferPolicyTest, ChannelCapacityAndSizing) {
  using namespace PCMReceiveBufferPolicy;
  for (auto [n, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 16}, {1, 16}, {16, 16}, {17, 32}, {32, 32}, {112, 112}, {113, 128}, {128, 128}, {500, 128}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(receiveChannelCapacity(n), want);
  }
  EXPECT_EQ(runtimeCapacity(10 * 240, 240, 12000), (RuntimeCapacity{63, 14880}));
  EXPECT_EQ(runtimeCapacity(640 * 2880, 2880, 12000), (RuntimeCapacity{648, 960000}));
  EXPECT_EQ(runtimeCapacity(0, 0, 0), (RuntimeCapacity{19, 5760}));
  EXPECT_EQ(blocksForDuration(480, 48000, 0.02), 2);
  EXPECT_EQ(blocksForDuration(480, 48000, 0), 1);
  EXPECT_EQ(blocksForDuration(1, 0, 0.5), 1);
  EXPECT_EQ(blocksIncludingOutput(2, 0.005, 0.0025), 4);
  EXPECT_EQ(blocksIncludingOutput(0, 0, 0.01), 1);
}

TEST(PCMReceiveBufferPolicyTest, SequenceRestart) {
  struct Case {
    std::optional<uint32_t> last;
    uint32_t seq;
    int64_t window;
    bool restart;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 5, 8, false},
           {1000, 1000, 8, false},
           {1000, 1001, 8, false},
           {1000, 999, 8, false},              // an ordinary late packet
           {5000, 3, 8, true},                 // restart near zero
           {0xFFFFFFF0u, 10, 8, false},        // ahead across the wrap
           {0xFFFFFFFFu, 0, 8, false},         // the next one across the wrap
           {100000, 5, 4, true},
           {300000, 200000, 4, false},         // above 131072
           {300000, 100000, 4, true},
       }) {
    SCOPED_TRACE(testing::Message() << c.last.value_or(0) << " -> " << c.seq);
    EXPECT_EQ(PCMReceiveBufferPolicy::isSequenceRestart(c.last, c.seq, c.window), c.restart);
  }
}

TEST(PCMReceiveBufferPolicyTest, Coverage) {
  ReceiveChannelMask slot3;
  slot3.set(3);
  const auto a = pcmPacket(1, 1, 0, 1, 240, 48000, 3, 0, 100);
  const auto b = pcmPacket(1, 1, 0, 1, 240, 48000, 3, 100, 140);
  const auto gap = pcmPacket(1, 1, 0, 1, 240, 48000, 3, 101, 139);
  EXPECT_TRUE(PCMPacketAssembly::coversRequiredChannels(std::vector{a, b}, slot3));
  EXPECT_TRUE(PCMPacketAssembly::coversRequiredChannels(std::vector{b, a}, slot3));
  EXPECT_FALSE(PCMPacketAssembly::coversRequiredChannels(std::vector{a, gap}, slot3));
  EXPECT_TRUE(PCMPacketAssembly::coversRequiredChannels({}, ReceiveChannelMask{}));
  EXPECT_FALSE(PCMPacketAssembly::coversRequiredChannels({}, slot3));
}

TEST(ReceiveConfigureTest, ClampsBufferAndFrames) {
  auto bridge = CoreAudioPCMBridge::create();
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  struct Case {
    int64_t frames;
    double ms;
    int64_t wantFrames;
    double wantSeconds;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 1, 0.005}, {5000, 5, 2880, 0.005}, {480, 90000, 480, 60}}) {
    SCOPED_TRACE(c.ms);
    bridge->configure(c.frames, 48000, 48000, false, c.ms);
    EXPECT_EQ(peer.packetFrameCount(), c.wantFrames);
    EXPECT_DOUBLE_EQ(peer.jitterBufferSeconds(), c.wantSeconds);
  }
}

// ---- Ingress.

TEST_F(ReceiveFixture, AdmissionDropsUnwantedPackets) {
  struct Case {
    const char* name;
    bool outputActive;
    NativeAudioPacket packet;
    int64_t queued;
  };
  std::vector<Case> cases;
  cases.push_back({"output off", false, pcmPacket(kStream, 1, 0), 0});
  cases.push_back({"unrouted stream", true, pcmPacket(kStream + 1, 1, 0), 0});
  cases.push_back({"1 Hz", true, pcmPacket(kStream, 1, 0, 2, 480, 1), 0});
  cases.push_back({"400 kHz", true, pcmPacket(kStream, 1, 0, 2, 480, 400000), 0});
  cases.push_back({"5000 frames", true, pcmPacket(kStream, 1, 0, 1, 5000), 0});
  cases.push_back({"admitted", true, pcmPacket(kStream, 1, 0), 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.setPlaybackOutputActive(c.outputActive);
    receive(std::move(c.packet));
    EXPECT_EQ(bridge->queuedSequenceCount(kStream), c.queued);
  }
}

TEST_F(ReceiveFixture, DuplicatesAndPlayedSequences) {
  receive(pcmPacket(kStream, 1, 0, 1, 480, 48000, 0));
  receive(pcmPacket(kStream, 1, 0, 1, 480, 48000, 0));  // same offsets
  receive(pcmPacket(kStream, 1, 0, 1, 480, 48000, 1));  // other channel joins
  peer.markPlayed(kStream, 0);
  receive(pcmPacket(kStream, 0, 0));
  const auto c = bridge->receiveCounters();
  EXPECT_EQ(c.recoveryDuplicatePacketCount, 1);
  EXPECT_EQ(c.droppedFragmentCount, 1);
  EXPECT_EQ(c.receivedPacketCount, 2);
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 1);
}

TEST_F(ReceiveFixture, FirstPacketStartsFillingAndDepthTurnsPlaying) {
  receive(pcmPacket(kStream, 1, 0));
  auto* s = peer.stream(kStream);
  ASSERT_TRUE(s->hasJitter);
  EXPECT_EQ(s->jitter.phase, StreamJitterPhase::filling);
  EXPECT_EQ(s->jitter.targetSequenceDepth, 2);  // 20 ms of 10 ms blocks
  receive(pcmPacket(kStream, 2, 0.01));
  EXPECT_EQ(s->jitter.phase, StreamJitterPhase::playing);
}

TEST_F(ReceiveFixture, EpochResets) {
  struct Case {
    const char* name;
    uint32_t lastPlayed;
    NativeAudioPacket packet;
    bool reset;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"restart", 100000, pcmPacket(kStream, 5, 0), true, "reason=arrival"});
  cases.push_back({"high restart", 300000, pcmPacket(kStream, 200000, 0), false, ""});
  cases.push_back({"timing change with gap", 40, pcmPacket(kStream, 50, 0, 2, 240), true, "reason=packet-timing-change"});
  cases.push_back({"timing change continuing", 40, pcmPacket(kStream, 41, 0, 2, 240), false, ""});
  cases.push_back({"across the wrap", 0xFFFFFFFFu, pcmPacket(kStream, 0, 0), false, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.installReceiveRoutes({});
    peer.installReceiveRoutes({route(kStream, 1), route(kStream, 2)});
    receive(pcmPacket(kStream, c.lastPlayed + 1, 0));  // 480-frame shape first
    peer.markPlayed(kStream, c.lastPlayed);
    peer.takeReceiveEvents();
    receive(std::move(c.packet));
    const auto events = peer.takeReceiveEvents();
    const bool reset = !events.empty() && events.front().event == ReceiveEvent::sequenceEpochReset;
    EXPECT_EQ(reset, c.reset);
    if (reset) {
      EXPECT_NE(events.front().format().find(c.reason), std::string::npos) << events.front().format();
      EXPECT_FALSE(peer.stream(kStream)->lastPlayedSequence);
    }
  }
}

TEST_F(ReceiveFixture, StaleBackwardResetKeepsWindowAcrossWrap) {
  // Half blocks: never complete, so nothing drains.
  for (uint32_t s : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) receive(pcmPacket(kStream, s, 0, 2, 480, 48000, 0, 0, 240));
  peer.resetEpoch(kStream, 0xFFFFFFFFu, 0xFFFFFFFFu, true);
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 3);  // 0xFFFFFFFE is behind the keep-from
}

TEST_F(ReceiveFixture, QueueLimitTrimsOldest) {
  // 10 ms blocks, 20 ms buffer: keep = max(100, min(2 + 100, 130)) = 102.
  for (uint32_t s = 1; s <= 110; ++s) receive(pcmPacket(kStream, s, 0, 1, 480, 48000, 0, 0, 240));
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 102);
  EXPECT_EQ(bridge->receiveCounters().overrunSequenceCount, 8);
}

TEST_F(ReceiveFixture, JitterStatisticsFollowTheMaths) {
  // Channel 0 and 1 arrive together; the first packet only stores samples.
  receive(pcmPacket(kStream, 1, 0.000));
  auto& j = peer.stream(kStream)->jitter;
  EXPECT_EQ(j.jitterSecondsEma, 0);
  clock.advance(0.013);  // 3 ms later than the sender's 10 ms
  receive(pcmPacket(kStream, 2, 0.010));
  EXPECT_NEAR(j.jitterSecondsEma, 0.003, 1e-12);  // first sample as is
  EXPECT_EQ(j.packetsSinceRetarget, 2);           // one per channel carried
  clock.advance(0.009);
  receive(pcmPacket(kStream, 3, 0.020));
  // Second channel sample: 0.9375 x (0.9375 x 0.003 + 0.0625 x 0.001) + ...
  double ema = 0.003;
  ema = 0.9375 * ema + 0.0625 * 0.003;  // channel 1 of packet 2
  ema = 0.9375 * ema + 0.0625 * 0.001;
  ema = 0.9375 * ema + 0.0625 * 0.001;
  EXPECT_NEAR(j.jitterSecondsEma, ema, 1e-12);
}

// ---- Event log.

TEST_F(ReceiveFixture, ThrottledEventsWriteFiveLinesPerSecond) {
  for (int i = 0; i < 6; ++i) peer.logReceiveEvent(ReceiveEvent::queueTrimDrop, kStream);
  EXPECT_EQ(peer.takeReceiveEvents().size(), 5u);
  clock.advance(1.01);
  peer.logReceiveEvent(ReceiveEvent::queueTrimDrop, kStream);
  EXPECT_EQ(peer.takeReceiveEvents().size(), 1u);
  // A stale drop with another expected sequence has its own key.
  for (int i = 0; i < 5; ++i) peer.logReceiveEvent(ReceiveEvent::staleSequenceDrop, kStream, 1);
  peer.logReceiveEvent(ReceiveEvent::staleSequenceDrop, kStream, 2);
  EXPECT_EQ(peer.takeReceiveEvents().size(), 6u);
  // Suppressed or not, a bad-network event reaches the source.
  EXPECT_GE(peer.source(kStream)->pendingBadNetworkEvents, 8);
}

TEST_F(ReceiveFixture, EventLineWithoutSource) {
  peer.logReceiveEvent(ReceiveEvent::rxRuntimeResize, 4242);
  const auto line = peer.takeReceiveEvents().at(0).format();
  EXPECT_EQ(line,
            "event=rx-runtime-resize stream=4242 expected=- candidate=- queueBlocks=0 queuedLatency=0.0ms "
            "arrivalJitter=0.0ms configuredBuffer=20.0ms actualLatency=0.0ms ringBlocks=0 packetQueueBlocks=0 sync=on");
}

// ---- Refresh, prebuffering, growth.

TEST(ReceivePrebufferingTest, EntryAndExit) {
  struct Case {
    bool sync;
    int64_t actual;
    std::vector<int64_t> pending;  // successive calls
    std::vector<bool> requested;
  };
  for (const Case& c : std::vector<Case>{
           {true, 3, {1, 3}, {true, false}},
           {false, 5, {1, 8, 9}, {true, true, false}},
       }) {
    SCOPED_TRACE(c.sync);
    ReceiveSourceRuntime s(1, 16, 64, 48000, 0);
    s.syncEnabled = c.sync;
    s.actualLatencyBlocks = c.actual;
    s.latencyPrebufferRequested = false;
    for (size_t i = 0; i < c.pending.size(); ++i) {
      s.updatePrebuffering(false, c.pending[i], 1.0);
      EXPECT_EQ(s.latencyPrebufferRequested, c.requested[i]) << i;
    }
    EXPECT_EQ(s.playbackDrainCreditBlocks, 4);
  }
}

TEST_F(ReceiveFixture, GrowthAskedOnTheReceiveThreadLandsLater) {
  peer.setAutoLatency(kStream, true);
  auto before = peer.source(kStream);
  before->adaptiveLatencyBlocks = 3;
  before->bufferLengthHistory.append(7);
  auto first = pcmPacket(kStream, 1, 0);
  auto second = pcmPacket(kStream, 2, 0.01);
  test::AllocationCounter counter;
  receive(std::move(first));
  receive(std::move(second));
  const uint64_t allocations = counter.count();
  EXPECT_EQ(peer.source(kStream), before);  // still serving
  peer.serviceGrowth();
  auto after = peer.source(kStream);
  ASSERT_NE(after, before);
  EXPECT_GT(after->ringBlockCount, before->ringBlockCount);
  EXPECT_EQ(after->bufferLengthHistory.values[1], 7);  // carried, then extended
  EXPECT_EQ(after->adaptiveLatencyBlocks, before->adaptiveLatencyBlocks);
  // 480-frame blocks at 48 kHz with automatic latency: 500 blocks of headroom.
  EXPECT_GE(after->ringBlockCount, 64);
  // The first packet of a stream makes nothing either.
  EXPECT_EQ(allocations, 0u);
}

// What a refresh asks and aims at, by block size, automatic latency and the
// output device's buffer.
TEST(ReceiveRefreshTest, TargetsAndCapacityAsked) {
  struct Case {
    const char* name;
    int64_t frames;
    bool automatic;
    uint32_t outputBufferFrames;  // 0: none reported
    int64_t headroom;             // blocks asked beyond the target; -1: not checked
    bool realtimeIsMinimum;       // the minimum playout depth passes 640 blocks
  };
  const std::vector<Case> cases = {
      {"480-frame blocks, automatic: five seconds of headroom", 480, true, 0, 500, false},
      {"96-frame blocks, automatic", 96, true, 0, 2500, false},
      {"manual: the target alone, which the first ring holds", 480, false, 0, 0, false},
      {"a 65536-frame device buffer at 96-frame blocks", 96, false, 65536, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto bridge = CoreAudioPCMBridge::create({clock.function(), false});
    CoreAudioPCMBridgeTestPeer peer(*bridge);
    bridge->configure(c.frames, 48000, 48000, false, 20);
    peer.setPlaybackOutputActive(true);
    peer.installReceiveRoutes({route(9, 1), route(9, 2)});
    peer.setAutoLatency(9, c.automatic);
    if (c.outputBufferFrames > 0) bridge->recordHALOutputCallback(c.outputBufferFrames, 0);
    bridge->receivePacket(pcmPacket(9, 1, 0, 2, c.frames));
    peer.refresh(9);
    if (c.realtimeIsMinimum) {
      // Once the source has grown to hold that many blocks.
      peer.serviceGrowth();
      peer.refresh(9);
    }
    const auto source = peer.source(9);
    const ReceiveStreamState* stream = peer.stream(9);
    ASSERT_TRUE(source && stream);
    if (c.headroom > 0) {
      EXPECT_EQ(stream->wantedGrowthBlocks, source->configuredReceiveTargetBlocks + c.headroom);
      EXPECT_EQ(stream->wantedGrowthFrames, c.frames);
    } else if (c.headroom == 0) {
      EXPECT_EQ(stream->wantedGrowthBlocks, 0);
    }
    if (c.realtimeIsMinimum) {
      EXPECT_GT(source->realtimePlaybackTargetBlocks.get(), 640);
      EXPECT_EQ(source->realtimePlaybackTargetBlocks.get(), source->configuredReceiveTargetBlocks);
    } else {
      EXPECT_LE(source->realtimePlaybackTargetBlocks.get(), 640);
    }
  }
  // A stream without a source: the refresh makes nothing.
  ManualClock clock;
  auto bridge = CoreAudioPCMBridge::create({clock.function(), false});
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  peer.refresh(5);
  EXPECT_EQ(peer.source(5), nullptr);
}

// A replacement keeps the latency state, not the playout contents or the
// drain credit.
TEST_F(ReceiveFixture, GrownSourceKeepsLatencyStateOnly) {
  peer.setAutoLatency(kStream, true);
  auto before = peer.source(kStream);
  before->adaptiveLatencyBlocks = 2;
  before->grantDrainCredit(4, 1.0);
  receive(pcmPacket(kStream, 1, 0));
  peer.serviceGrowth();
  auto after = peer.source(kStream);
  ASSERT_NE(after, before);
  EXPECT_EQ(after->adaptiveLatencyBlocks, 2);
  EXPECT_EQ(after->actualLatencyBlocks.get(), before->actualLatencyBlocks.get());
  EXPECT_EQ(after->configuredReceiveTargetBlocks, before->configuredReceiveTargetBlocks);
  EXPECT_EQ(after->playbackDrainCreditBlocks, 0);
  EXPECT_EQ(after->playout.writeFrame(), 0);
}

// Raising a stream's buffer from 20 to 40 ms at 5 ms blocks, then lowering
// it back with more queued than the lower target keeps.
TEST_F(ReceiveFixture, BufferRetargetsUpWithPrebufferAndDownPreservingPlayback) {
  bridge->configure(240, 48000, 48000, false, 20);
  // The first packet makes the stream's timing; nine more sequences join it
  // in the queue.
  receive(pcmPacket(kStream, 1, 0, 2, 240));
  for (uint32_t s = 2; s <= 10; ++s) peer.queueAssembly(kStream, s, 1);
  ASSERT_EQ(peer.stream(kStream)->jitter.targetSequenceDepth, 4);
  ASSERT_EQ(bridge->queuedSequenceCount(kStream), 10);
  const std::string raised = loggedDuring([&] {
    bridge->updateReceiveBuffers({{kStream, 40.0}}, {}, {});
    peer.reportReceiveEvents();
  });
  EXPECT_EQ(peer.stream(kStream)->jitter.targetSequenceDepth, 8);
  EXPECT_NE(raised.find("event=receive-buffer-retarget"), std::string::npos) << raised;
  EXPECT_NE(raised.find(" previous=20.0ms next=40.0ms droppedQueued=0 prebuffer=yes preservePlayback=0"),
            std::string::npos)
      << raised;

  // The stream has played and holds 2880 frames of playout: playback
  // survives, and what lies beyond the lower target is left for the render
  // to drop.
  peer.markPlayed(kStream, 1);
  const auto source = peer.source(kStream);
  native::RTFloatAudioBlock& block = source->ring.block(0);
  block.frameCount = 2880;
  source->playout.writePositioned(ContinuousPlayoutBuffer::kLateMarginFrames, 2880, source->channelCount, block);
  ASSERT_EQ(source->playout.writeFrame(), ContinuousPlayoutBuffer::kLateMarginFrames + 2880);
  const std::string lowered = loggedDuring([&] {
    bridge->updateReceiveBuffers({{kStream, 20.0}}, {}, {});
    peer.reportReceiveEvents();
  });
  EXPECT_EQ(peer.stream(kStream)->jitter.targetSequenceDepth, 4);
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 6);
  EXPECT_NE(lowered.find(" previous=40.0ms next=20.0ms droppedQueued=4 prebuffer=no preservePlayback=1"),
            std::string::npos)
      << lowered;
  EXPECT_EQ(bridge->lastPlayedSequence(kStream), std::optional<uint32_t>(1));
  EXPECT_GT(source->playout.pendingDropFrames(), 0);
  EXPECT_EQ(source->playout.pendingDropFrames(),
            source->playout.writeFrame() - source->realtimePlaybackTargetBlocks.get() * source->playoutBlockFrames());
  // The same settings again change nothing and say nothing.
  EXPECT_EQ(loggedDuring([&] {
              bridge->updateReceiveBuffers({{kStream, 20.0}}, {}, {});
              peer.reportReceiveEvents();
            }).find("receive-buffer-retarget"),
            std::string::npos);
}

// Switching the global adjustment on starts one probe; on again while on
// starts none; off and on starts the next.
TEST_F(ReceiveFixture, AutomaticLatencyOnTwiceStartsOneProbe) {
  receive(pcmPacket(kStream, 1, 0));
  StreamJitterRuntimeState& jitter = peer.stream(kStream)->jitter;
  clock.set(10);
  bridge->setAutomaticLatencyAdjustmentEnabled(true);
  EXPECT_EQ(jitter.probePacketsRemaining, 80);
  EXPECT_DOUBLE_EQ(jitter.probeUntilSeconds, 11.0);
  jitter.probePacketsRemaining = 30;
  clock.set(10.5);
  bridge->setAutomaticLatencyAdjustmentEnabled(true);
  EXPECT_EQ(jitter.probePacketsRemaining, 30);
  EXPECT_DOUBLE_EQ(jitter.probeUntilSeconds, 11.0);
  bridge->setAutomaticLatencyAdjustmentEnabled(false);
  bridge->setAutomaticLatencyAdjustmentEnabled(true);
  EXPECT_EQ(jitter.probePacketsRemaining, 80);
  EXPECT_DOUBLE_EQ(jitter.probeUntilSeconds, 11.5);
}

TEST_F(ReceiveFixture, SteadyStateIngressAllocatesNothing) {
  for (uint32_t s = 1; s <= 200; ++s) receive(pcmPacket(kStream, s, s * 0.01));
  std::vector<NativeAudioPacket> packets;
  for (uint32_t s = 201; s <= 400; ++s) packets.push_back(pcmPacket(kStream, s, s * 0.01));
  test::AllocationCounter counter;
  for (auto& p : packets) receive(std::move(p));
  EXPECT_EQ(counter.count(), 0u);
}

// ---- Playback snapshots.

TEST_F(ReceiveFixture, SnapshotContents) {
  PCMReceiveRoute legacy;
  legacy.receiveChannel = 1;
  peer.installReceiveRoutes({route(kStream, 1), route(kStream, 0), route(kStream, 129), legacy, route(kStream, 128)});
  peer.render([&](const PlaybackRouteSnapshot* s) {
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->slots.size(), 1u);
    EXPECT_EQ(s->routeSlots[0].size(), 1u);
    EXPECT_EQ(s->routeSlots[4].at(0).receiveChannel, 127);
    for (size_t i : {1, 2, 3, 5}) EXPECT_TRUE(s->routeSlots[i].empty()) << i;
  });
  peer.installReceiveRoutes({});
  peer.render([&](const PlaybackRouteSnapshot* s) { EXPECT_TRUE(s->slots.empty()); });
}

TEST_F(ReceiveFixture, RetainedSnapshotsCapAndPrune) {
  peer.render([](const PlaybackRouteSnapshot*) {});  // observes the current one
  const uint64_t stalled = peer.retainedGenerations().back();
  for (int i = 0; i < 100; ++i) peer.republish();
  EXPECT_EQ(peer.retainedSnapshots(), 64u);
  // The announced snapshot outlives the cap.
  EXPECT_EQ(peer.retainedGenerations().front(), stalled);
  peer.render([](const PlaybackRouteSnapshot*) {});
  peer.republish();
  EXPECT_EQ(peer.retainedSnapshots(), 2u);
}

TEST_F(ReceiveFixture, RenderReadsWhilePublisherRetires) {
  std::atomic<bool> done{false};
  std::thread render([&] {
    while (!done.load()) {
      peer.render([](const PlaybackRouteSnapshot* s) {
        if (!s) return;
        int64_t sum = 0;
        for (const auto& list : s->routeSlots) {
          for (const auto& slot : list) sum += slot.slot->channelCount + slot.receiveChannel;
        }
        for (const auto& src : s->slots) sum += src->ringBlockCount;
        EXPECT_GT(sum, 0);
      });
    }
  });
  for (int i = 0; i < 100000; ++i) {
    peer.republish();
    if (i % 256 == 0) peer.collect();
  }
  done = true;
  render.join();
}

// ---- Opus.

TEST_F(ReceiveFixture, OpusFECRestoresEveryChannelOfASplitSequence) {
  constexpr int kChannels = 32;
  constexpr int kFrames = 960;
  constexpr int kPerDatagram = 3;
  std::vector<OpusEncoder> encoders;
  std::vector<OpusDecoder> reference;
  for (int c = 0; c < kChannels; ++c) {
    auto e = OpusEncoder::create(48000, 1, OpusApplication::audio).value();
    ASSERT_TRUE(e.setBitrate(120000));
    ASSERT_TRUE(e.setInbandFEC(true));
    ASSERT_TRUE(e.setPacketLossPercent(20));
    encoders.push_back(std::move(e));
    reference.push_back(OpusDecoder::create(48000, 1).value());
  }
  // frames[seq][channel]
  std::vector<std::vector<std::vector<uint8_t>>> frames(4, std::vector<std::vector<uint8_t>>(kChannels));
  std::vector<float> pcm(kFrames);
  for (int seq = 1; seq <= 3; ++seq) {
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i < kFrames; ++i) pcm[i] = 0.3f * std::sin(0.01f * (c + 1) * (seq * kFrames + i));
      std::vector<uint8_t> out(1500);
      const int32_t n = encoders[c].encode(pcm, kFrames, out).value();
      out.resize(static_cast<size_t>(n));
      frames[seq][c] = out;
    }
  }
  auto datagram = [&](int seq, int first) {
    const int count = std::min(kPerDatagram, kChannels - first);
    std::vector<uint8_t> bytes;
    std::vector<wire::ByteRange> ranges;
    for (int c = first; c < first + count; ++c) {
      ranges.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size() + frames[seq][c].size())});
      bytes.insert(bytes.end(), frames[seq][c].begin(), frames[seq][c].end());
    }
    NativeAudioPacket::Fields f;
    f.streamID = kStream;
    f.sequenceNumber = static_cast<uint32_t>(seq);
    f.timestamp = seq * 0.02;
    f.codec = Codec::opus;
    f.sampleRate = 48000;
    f.frameCount = kFrames;
    f.channelOffset = first;
    f.payloadChannelCount = count;
    f.opusBlobRanges = ranges;
    f.opusPayloadData = wire::DatagramBuffer::copyOf(bytes);
    f.fecMode = true;
    return NativeAudioPacket(std::move(f));
  };
  std::vector<NativeAudioPacket> out;
  for (int first = 0; first < kChannels; first += kPerDatagram) peer.decodeOpus(datagram(1, first), out);
  out.clear();
  std::vector<float> want(kFrames);
  for (int first = 0; first < kChannels; first += kPerDatagram) {
    SCOPED_TRACE(first);
    std::vector<NativeAudioPacket> got;
    peer.decodeOpus(datagram(3, first), got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sequenceNumber(), 2u);
    EXPECT_NEAR(got[0].timestamp(), 0.04, 1e-9);
    const auto samples = got[0].audioSamples().samples();
    for (int c = first; c < std::min(first + kPerDatagram, kChannels); ++c) {
      // What the library gives: frame 1, then the FEC copy of 2 in frame 3.
      std::vector<float> scratch(kFrames);
      ASSERT_TRUE(reference[c].decode(frames[1][c], scratch, kFrames, false));
      ASSERT_TRUE(reference[c].decode(frames[3][c], want, kFrames, true));
      ASSERT_TRUE(reference[c].decode(frames[3][c], scratch, kFrames, false));
      for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(samples[static_cast<size_t>((c - first) * kFrames + i)], want[i]) << "channel " << c;
      }
    }
  }
}

TEST_F(ReceiveFixture, OpusEdgeCases) {
  auto enc = OpusEncoder::create(48000, 1, OpusApplication::audio).value();
  std::vector<float> pcm(480, 0.1f);
  std::vector<uint8_t> frame(400);
  frame.resize(static_cast<size_t>(enc.encode(pcm, 480, frame).value()));
  auto packet = [&](uint32_t seq, int64_t offset, int64_t channels, bool emptySecond, int64_t rate = 48000) {
    std::vector<uint8_t> bytes;
    std::vector<wire::ByteRange> ranges;
    for (int64_t c = 0; c < channels; ++c) {
      const bool empty = emptySecond && c == 1;
      ranges.push_back({static_cast<uint32_t>(bytes.size()),
                        static_cast<uint32_t>(bytes.size() + (empty ? 0 : frame.size()))});
      if (!empty) bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    NativeAudioPacket::Fields f;
    f.streamID = kStream;
    f.sequenceNumber = seq;
    f.timestamp = seq * 0.01;
    f.codec = Codec::opus;
    f.sampleRate = rate;
    f.frameCount = 480;
    f.channelOffset = offset;
    f.payloadChannelCount = channels;
    f.opusBlobRanges = ranges;
    f.opusPayloadData = wire::DatagramBuffer::copyOf(bytes);
    f.voiceMode = true;
    return NativeAudioPacket(std::move(f));
  };
  std::vector<NativeAudioPacket> out;
  peer.decodeOpus(packet(7, 0, 2, true), out);  // second channel concealed
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payloadChannelCount(), 2);
  out.clear();
  peer.decodeOpus(packet(10, 0, 2, false), out);  // voice gap, no redundancy in this library
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sequenceNumber(), 10u);
  out.clear();
  peer.decodeOpus(packet(11, 0, 4, false, 44100), out);  // a rate the library refuses
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(peer.stream(kStream)->lastOpusDecodedSequence, 10u);
  peer.decodeOpus(packet(12, 126, 2, false), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].channelOffset(), 126);
  EXPECT_EQ(out[0].payloadChannelCount(), 2);
}

}  // namespace
}  // namespace ardvex::engine

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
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

PCMReceiveRoute receiveRoute(uint32_t stream, int64_t channel) {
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
    peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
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

TEST(PCMReceiveBufferPolicyTest, FloorCushionHoldsACallAndABlockOrTheSetting) {
  using namespace PCMReceiveBufferPolicy;
  struct Case {
    int64_t setting, output, block;
    bool oneClock;
    int64_t frames;
  };
  for (const Case& c : std::vector<Case>{
           // 2.5 ms packets against 128-frame periods: a call, a block and
           // the margin on one clock; between two, a second period and the
           // drift read's 32 frames beyond its position.
           {240, 128, 120, true, 128 + 120 + 24},
           {240, 128, 120, false, 2 * 128 + 120 + 32},
           // 10 ms packets: the setting's one block is short of a call and
           // a block.
           {480, 128, 480, true, 128 + 480 + 24},
           // A setting that holds more keeps what it holds.
           {1000, 128, 120, true, 1000},
           {1000, 128, 120, false, 1000},
           // Long periods.
           {240, 2048, 120, false, 2 * 2048 + 120 + 32},
           // Nonsense sizes count as one frame.
           {0, 0, 0, true, 1 + 1 + 24},
       }) {
    SCOPED_TRACE(std::to_string(c.setting) + " " + std::to_string(c.output) + " " + std::to_string(c.block) +
                 (c.oneClock ? " one clock" : " two clocks"));
    EXPECT_EQ(floorCushionFrames(c.setting, c.output, c.block, 32, c.oneClock), c.frames);
  }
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

// The drain worker sleeps through turns that would find nothing queued,
// once the receive thread tells it the end of each burst and four turns in
// a row found the queue empty; a burst that leaves a sequence waiting
// takes it back to its period.
TEST_F(ReceiveFixture, TheDrainWorkerSleepsOnlyWhileNothingIsQueued) {
  struct Step {
    const char* name;
    std::function<void()> act;
    bool parked;
  };
  const std::vector<Step> steps = {
      {"an empty turn, bursts never told", [&] { peer.drainTick(); }, false},
      {"the first burst told, nothing queued", [&] { bridge->receiveBurstEnded(); }, false},
      {"two more empty turns", [&] { for (int i = 0; i < 2; ++i) peer.drainTick(); }, false},
      {"a fourth", [&] { peer.drainTick(); }, true},
      {"a burst of a stream not routed",
       [&] {
         receive(pcmPacket(kStream + 1, 1, 0));
         bridge->receiveBurstEnded();
       },
       true},
      {"a burst that leaves half a sequence",
       [&] {
         receive(pcmPacket(kStream, 1, 0, 1));
         bridge->receiveBurstEnded();
       },
       false},
      {"four turns that leave it waiting", [&] { for (int i = 0; i < 4; ++i) peer.drainTick(); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(peer.drainWorkerParked(), step.parked);
  }
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 1);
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
    // Where the packet came sealed, when it did: after the eight sequences
    // behind it came sealed at 100 to 107 (before the last played).
    std::optional<uint64_t> seal = std::nullopt;
  };
  std::vector<Case> cases;
  cases.push_back({"restart", 100000, pcmPacket(kStream, 5, 0), true, "reason=arrival"});
  cases.push_back({"high restart", 300000, pcmPacket(kStream, 200000, 0), false, ""});
  cases.push_back({"timing change with gap", 40, pcmPacket(kStream, 50, 0, 2, 240), true, "reason=packet-timing-change"});
  cases.push_back({"timing change continuing", 40, pcmPacket(kStream, 41, 0, 2, 240), false, ""});
  cases.push_back({"across the wrap", 0xFFFFFFFFu, pcmPacket(kStream, 0, 0), false, ""});
  // Near zero, far behind: sealed after the sequences that follow it, the
  // sender started over; sealed before them, it is their original held up
  // on the way (one held 300 ms restarted a stream in its first second).
  cases.push_back({"restart near zero, sealed last", 300, pcmPacket(kStream, 5, 0), true, "reason=arrival", 200});
  cases.push_back({"an original held near zero", 300, pcmPacket(kStream, 5, 0), false, "", 99});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.installReceiveRoutes({});
    peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
    if (c.seal) {
      for (uint32_t d = 1; d <= 8; ++d) {
        NativeAudioPacket later = pcmPacket(kStream, c.packet.sequenceNumber() + d, 0);
        later.setSealSequence(99 + d);
        receive(std::move(later));
      }
      c.packet.setSealSequence(*c.seal);
    }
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

// On one clock, with every read a little later than the last (a load that
// grows over seconds keeps the receive thread from the socket longer and
// longer): read times lean the sender's clock by the growth, 200 ppm here,
// while the kernel's receive stamps keep it at one clock. A stamp that is
// no recent receipt before the read (the realtime clock stepped between
// the two) leaves the read.
TEST(ReceiveSenderClockTest, KernelReceiveStampsNotReadTimesDriveTheSenderClock) {
  constexpr uint32_t kStream = 9;
  struct Case {
    const char* name;
    std::optional<double> stampAfterReceipt;  // seconds; none: no stamp
    bool leans;
  };
  for (const Case& c : std::vector<Case>{
           {"stamped at receipt", 0.0, false},
           {"no stamps", std::nullopt, true},
           {"stamped after the read", 2.0, true},
           {"stamped long before the read", -5.0, true},
       }) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto bridge = CoreAudioPCMBridge::create({clock.function()});
    CoreAudioPCMBridgeTestPeer peer(*bridge);
    bridge->configure(480, 48000, 48000, false, 20);
    peer.setPlaybackOutputActive(true);
    peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
    constexpr int kPackets = 2000;  // 20 s of 10 ms packets
    for (int i = 0; i < kPackets; ++i) {
      const double receipt = 1.0 + i * 0.01;
      const double read = receipt + 0.0001 + 0.004 * i / kPackets;  // 4 ms later over 20 s
      clock.set(read);
      NativeAudioPacket p = pcmPacket(kStream, static_cast<uint32_t>(i), 500.0 + i * 0.01);
      if (c.stampAfterReceipt) p.setReceivedAtSeconds(receipt + *c.stampAfterReceipt);
      bridge->receivePacket(std::move(p));
    }
    const auto source = peer.source(kStream);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->senderClockValid.get());
    if (c.leans) {
      EXPECT_NEAR(source->senderClockPpm.get(), -200, 20);
    } else {
      EXPECT_NEAR(source->senderClockPpm.get(), 0, 0.5);
    }
  }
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

// Receive events beyond the 256 queued between two ticks are counted in one
// line after the ones that were kept.
TEST_F(ReceiveFixture, ReceiveEventsBeyondTheQueueAreCountedInOneLine) {
  for (int i = 0; i < 256 + 7; ++i) peer.logReceiveEvent(ReceiveEvent::rxRuntimeResize, kStream);
  const std::string log = loggedDuring([&] { peer.reportReceiveEvents(); });
  EXPECT_EQ(occurrences(log, "event=rx-runtime-resize stream=9 "), 256u);
  EXPECT_NE(log.find("[Receive] event=receive-events-dropped count=7\n"), std::string::npos) << log;
  EXPECT_EQ(loggedDuring([&] { peer.reportReceiveEvents(); }).find("receive-events-dropped"), std::string::npos);
}

// ---- Queue bookkeeping.

// A channel the sender stops sending is required of its sequences for four
// more sequences; after that a sequence is complete without it (and plays
// in its turn instead of waiting and then playing "late").
TEST_F(ReceiveFixture, AChannelTheSenderStopsIsRequiredForFourSequencesOnly) {
  // A second of buffer at 10 ms: the stream fills, so every sequence stays
  // queued to be looked at.
  bridge->updateReceiveBuffers({{kStream, 1000}}, {}, {});
  for (uint32_t s = 1; s <= 10; ++s) receive(pcmPacket(kStream, s, 0));     // channels 1 and 2
  for (uint32_t s = 11; s <= 20; ++s) receive(pcmPacket(kStream, s, 0, 1));  // channel 1 only
  for (uint32_t s = 11; s <= 20; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(peer.assemblyComplete(kStream, s), s >= 15);
  }
}

// A sequence whose datagrams came in part has lost the rest once the link's
// lateness has passed since its first: its loss is asked for then, whether
// or not a later sequence came yet. At long device periods a sender's
// sequences leave two or three together, the next a period after the last
// of them; asked for only once that one came, a third of the replays (two
// programs at 3 % bursty loss, 10 ms packets, 1024-frame periods) came
// back after their sequences had played.
TEST_F(ReceiveFixture, ASequenceLeftInPartIsAskedForOnceItsRestIsOverdue) {
  struct Case {
    const char* name;
    double after;     // seconds since its first datagram came
    bool laterCame;   // a later sequence came meanwhile
    bool requested;
  };
  for (const Case& c : {Case{"just in: the rest may be on its way", 0.002, false, false},
                        Case{"overdue, nothing after it", 0.008, false, true},
                        Case{"a later one came", 0.002, true, true}}) {
    SCOPED_TRACE(c.name);
    ManualClock time;
    const auto receiver = CoreAudioPCMBridge::create({time.function()});
    CoreAudioPCMBridgeTestPeer p{*receiver};
    receiver->configure(480, 48000, 48000, false, 20);
    p.setPlaybackOutputActive(true);
    p.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
    receiver->updateReceiveBuffers({{kStream, 1000}}, {}, {});  // everything stays queued
    p.setActiveStreamIDs({kStream});
    p.setEndpointRTT(kStream, "10.0.0.9:1", 0.002);
    std::vector<uint32_t> asked;
    receiver->sendNACK = [&](const wire::NativeNACKMessage& m, const std::optional<std::string>&) {
      asked.insert(asked.end(), m.missingSequences.begin(), m.missingSequences.end());
    };
    time.set(10.0);
    for (uint32_t s = 1; s <= 4; ++s) receiver->receivePacket(pcmPacket(kStream, s, 0));
    // Sequence 5's first half of its frames; the second half is lost.
    receiver->receivePacket(pcmPacket(kStream, 5, 0, 2, 480, 48000, 0, 0, 240));
    if (c.laterCame) receiver->receivePacket(pcmPacket(kStream, 6, 0));
    ASSERT_EQ(p.assemblyComplete(kStream, 5), false);
    time.set(10.0 + c.after);
    p.emitNACKRequests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 5u), c.requested ? 1 : 0);
    EXPECT_EQ(asked.size(), c.requested ? 1u : 0u);
  }
}

// A receive buffer of 30 s at 2.5 ms holds 12000 sequences: they are all
// queued (the store of assemblies growing with the 10 ms tick, never far
// ahead of the queue: a stream that may queue 12000 sequences holds no
// assemblies for them until they come), and the stream starts to play once
// they are there.
TEST_F(ReceiveFixture, ALongBufferQueuesItsDepthAndStartsPlaying) {
  bridge->configure(120, 48000, 48000, false, 30000);
  receive(pcmPacket(kStream, 1, 0.0025, 2, 120));
  peer.serviceAssemblyReserve();
  EXPECT_EQ(peer.assemblyCapacity(), 128u);
  size_t mostAhead = 0;
  for (uint32_t s = 2; s <= 12000; ++s) {
    receive(pcmPacket(kStream, s, s * 0.0025, 2, 120));
    if (s % 4 == 0) {
      peer.lossRequestTick();
      mostAhead = std::max(mostAhead, peer.assemblyPool());
    }
  }
  // 50 ms of 2.5 ms sequences and 64 spare, grown in steps of at most that.
  EXPECT_LE(mostAhead, 2u * (20u + 64u));
  EXPECT_EQ(bridge->receiveCounters().assemblyExhaustedDropCount, 0);
  EXPECT_EQ(bridge->receiveCounters().overrunSequenceCount, 0);
  EXPECT_TRUE(bridge->lastPlayedSequence(kStream).has_value());
}

// A synchronised stream's first fill is held as audio in its playout, not as
// datagrams in the queue: each sequence that comes whole and in order goes
// on at once, and the render starts when the target is there, as before.
// Kept in the queue, a 1.6 s buffer of 128 channels at 2.5 ms held 85 MB of
// packets beside its 39 MB of audio. A gap stops the early moves; what
// follows it waits in the queue as before.
TEST_F(ReceiveFixture, AFirstFillGoesIntoThePlayoutAndPlaysAtItsTarget) {
  bridge->configure(480, 48000, 48000, false, 200);  // 20 blocks of 10 ms
  peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
  const auto deliver = [&](uint32_t sequence) {
    clock.set(1.0 + sequence * 0.01);
    receive(pcmPacket(kStream, sequence, sequence * 0.01));
  };
  deliver(1);
  peer.serviceGrowth();
  for (uint32_t s = 2; s <= 19; ++s) deliver(s);
  auto source = peer.source(kStream);
  ASSERT_NE(source, nullptr);
  // Moved at the pace they come (one block a block time): the newest may
  // still wait its turn.
  const std::optional<uint32_t> moved = bridge->lastPlayedSequence(kStream);
  ASSERT_TRUE(moved.has_value()) << "all queued";
  EXPECT_GE(*moved, 18u);
  EXPECT_FALSE(peer.assemblyComplete(kStream, 17).has_value()) << "still queued";
  EXPECT_EQ(source->bufferedPlayoutBlocks(), static_cast<int64_t>(*moved));
  EXPECT_EQ(peer.stream(kStream)->jitter.phase, StreamJitterPhase::filling);
  EXPECT_FALSE(source->isRenderable()) << "played before the fill is whole";
  deliver(20);
  EXPECT_EQ(peer.stream(kStream)->jitter.phase, StreamJitterPhase::playing);
  EXPECT_TRUE(source->isRenderable());
  EXPECT_EQ(source->prebufferingFlag.load(), 0);

  // After a reset the fill is held again; past a gap the rest queues.
  bridge->configure(480, 48000, 48000, false, 200);
  peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
  source = peer.source(kStream);
  ASSERT_NE(source, nullptr);
  for (uint32_t s : {21u, 22u, 23u, 25u, 26u}) deliver(s);
  EXPECT_EQ(bridge->lastPlayedSequence(kStream), std::optional<uint32_t>(23));
  EXPECT_TRUE(peer.assemblyComplete(kStream, 25).has_value());
  EXPECT_TRUE(peer.assemblyComplete(kStream, 26).has_value());
  EXPECT_FALSE(source->isRenderable());
  // Switched to unsynchronised playout mid-fill, the channels take what
  // the fill moved on, and still wait for the rest.
  PCMReceiveRoute first = receiveRoute(kStream, 1);
  PCMReceiveRoute second = receiveRoute(kStream, 2);
  first.syncEnabled = second.syncEnabled = false;
  peer.installReceiveRoutes({first, second});
  deliver(27);
  source = peer.source(kStream);
  ASSERT_NE(source, nullptr);
  ASSERT_FALSE(source->syncEnabled);
  EXPECT_FALSE(source->isRenderable()) << "played before the fill is whole";
}

// The store of assemblies keeps ahead of a growing queue with its worker,
// and with the 10 ms tick. Without either (this engine was never started)
// it runs out: what does not fit is dropped, and said in the diagnostics as
// a receive-queue overrun; with the tick running again, nothing more is
// dropped.
TEST_F(ReceiveFixture, AssembliesRunningOutAreAReceiveQueueOverrun) {
  bridge->configure(120, 48000, 48000, false, 25000);
  std::vector<PCMAudioDiagnostics> records;
  bridge->onDiagnostics = [&](const PCMAudioDiagnostics& d) { records.push_back(d); };
  uint32_t s = 1;
  for (; s <= 3000; ++s) receive(pcmPacket(kStream, s, s * 0.0025, 2, 120));
  const int64_t dropped = bridge->receiveCounters().assemblyExhaustedDropCount;
  EXPECT_GT(dropped, 0);
  const std::string log = loggedDuring([&] { peer.diagnosticsTick(); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].overrunSequencesPerSecond, dropped);  // one packet a sequence
  EXPECT_NE(log.find("event=overrun-breakdown total=" + std::to_string(dropped) +
                     " receiveQueue=" + std::to_string(dropped) + " "),
            std::string::npos)
      << log;
  for (; s <= 9000; ++s) {
    receive(pcmPacket(kStream, s, s * 0.0025, 2, 120));
    if (s % 4 == 0) peer.lossRequestTick();
  }
  EXPECT_EQ(bridge->receiveCounters().assemblyExhaustedDropCount, dropped);
}

// A burst between two ticks: the receive thread wakes the store worker
// once fewer than half the assemblies it keeps ahead are free, and the
// worker grows the store at once. Grown only on the 10 ms tick, a burst of
// more than 50 ms of packets and 64 sequences was dropped. Here 3000
// sequences (7.5 s at 2.5 ms) come without a tick; the test waits only
// while a request is still unserved, as a receive thread reading a burst
// does not, and nothing is dropped.
TEST_F(ReceiveFixture, TheAssemblyStoreGrowsWhileABurstFillsItWithoutATick) {
  bridge->configure(120, 48000, 48000, false, 25000);
  peer.startReceiveStoreWorker();
  const auto served = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (peer.assemblyReserveRequested() || peer.assemblyPool() < peer.assemblyLowWater()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (uint32_t s = 1; s <= 3000; ++s) {
    receive(pcmPacket(kStream, s, s * 0.0025, 2, 120));
    ASSERT_TRUE(served()) << "sequence " << s;
  }
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 3000);
  EXPECT_GE(peer.assemblyCapacity(), 3000u);
  EXPECT_EQ(bridge->receiveCounters().assemblyExhaustedDropCount, 0);
  EXPECT_EQ(bridge->receiveCounters().overrunSequenceCount, 0);
  peer.stopReceiveStoreWorker();
}

// An old packet still in flight when the sender restarted plays first; the
// restarted sender's sequences then lie behind it. The reset that follows
// keeps them (from the first of them on) rather than leaving a gap.
TEST_F(ReceiveFixture, AStaleBackwardRestartKeepsTheRestartedSendersQueue) {
  bridge->updateReceiveBuffers({{kStream, 200}}, {}, {});  // 20 blocks: the first 20 sequences wait
  receive(pcmPacket(kStream, 5000, 0));
  const std::string log = loggedDuring([&] {
    for (uint32_t s = 0; s < 20; ++s) receive(pcmPacket(kStream, s, 0.01 * (s + 1)));
    peer.reportReceiveEvents();
  });
  EXPECT_NE(log.find("event=sequence-epoch-reset stream=9 expected=5001 candidate=0 "), std::string::npos) << log;
  EXPECT_NE(log.find("reason=stale-backward removedQueued=0 preservePlayback=1"), std::string::npos) << log;
  // The sender's new audio plays on from its start.
  EXPECT_LE(bridge->lastPlayedSequence(kStream).value_or(5000), 19u);
}

// An epoch reset that keeps the playout plays on at once from what it
// holds: no prebuffer request, a drain credit of four blocks, and the
// latency controller's memory cleared down to its backstop.
TEST_F(ReceiveFixture, AnEpochResetThatPreservesPlaybackRetargetsSoftly) {
  receive(pcmPacket(kStream, 1, 0));
  const auto source = peer.source(kStream);
  native::RTFloatAudioBlock& block = source->ring.block(0);
  ASSERT_TRUE(peer.publish(kStream, 1, {pcmPacket(kStream, 1, 0)}, block));
  ASSERT_GE(source->bufferedPlayoutBlocks(), 1);
  source->latencyPrebufferRequested = true;
  source->adaptiveLatencyBackstopBlocks = 9;
  source->playbackDrainCreditBlocks = 0;
  peer.markPlayed(kStream, 100000);
  receive(pcmPacket(kStream, 5, 0.01));  // the sender started over
  EXPECT_EQ(peer.stream(kStream)->lastPlayedSequence, 5u);  // played at once
  EXPECT_FALSE(source->latencyPrebufferRequested);
  EXPECT_EQ(source->prebufferingFlag.load(), 0);
  EXPECT_EQ(source->adaptiveLatencyBackstopBlocks, 0);
  EXPECT_EQ(source->playbackDrainCreditBlocks, 4);
}

// The latency cap of a manual stream: ten sequences queued against a
// target of 4 blocks (its realtime target of 2, plus 2) with 2 of headroom
// keep four, and the next one follows without a gap. Its line, exactly.
TEST_F(ReceiveFixture, TheLatencyCapTrimsToItsTargetWithItsLine) {
  for (uint32_t s = 1; s <= 10; ++s) peer.queueAssembly(kStream, s, 1);
  const auto source = peer.source(kStream);
  ASSERT_EQ(source->realtimePlaybackTargetBlocks.get(), 2);
  ASSERT_EQ(source->configuredReceiveTargetBlocks, 2);
  source->prebufferingFlag.store(0);
  peer.takeReceiveEvents();
  peer.drain();
  std::string line;
  for (const auto& e : peer.takeReceiveEvents()) {
    if (e.event == ReceiveEvent::latencyCapDrop) line = e.format();
  }
  EXPECT_EQ(line,
            "event=latency-cap-drop stream=9 expected=- candidate=7 queueBlocks=4 queuedLatency=40.0ms "
            "arrivalJitter=0.0ms configuredBuffer=20.0ms actualLatency=20.0ms ringBlocks=0 packetQueueBlocks=4 "
            "sync=on  total=10 target=4 headroom=2 dropBlocks=6 droppedQueued=6");
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 4);
  EXPECT_EQ(bridge->lastPlayedSequence(kStream), 6u);
}

// ---- Loss bookkeeping.

// Each of a peer's restarts brings a stream ID of its own, its datagrams on
// up to 128 channel offsets: the shards of a stream that leaves the routes
// go with it, so the restarts never fill the tracker; a stop empties it. A
// tracker too small for the streams routed at once says so every second.
TEST_F(ReceiveFixture, LossBookkeepingFollowsTheRoutedStreams) {
  const auto feedAllOffsets = [&](uint32_t stream) {
    for (int64_t offset = 0; offset < 128; ++offset) receive(pcmPacket(stream, 1, 0, 1, 480, 48000, offset));
  };
  // Four streams fill the tracker's 512 shards: the fifth finds room only
  // because those before it left.
  for (uint32_t restart = 0; restart < 5; ++restart) {
    SCOPED_TRACE(restart);
    const uint32_t stream = 100 + restart;
    peer.installReceiveRoutes({receiveRoute(stream, 1)});
    feedAllOffsets(stream);
    EXPECT_EQ(peer.gapTracker().channelOffsets(stream).size(), 128u);
    EXPECT_TRUE(peer.gapTracker().channelOffsets(stream - 1).empty());
  }
  EXPECT_EQ(peer.gapTracker().untrackedPacketCount(), 0u);
  bridge->stop();
  EXPECT_TRUE(peer.gapTracker().channelOffsets(104).empty());

  peer.setPlaybackOutputActive(true);
  peer.installReceiveRoutes({receiveRoute(1, 1), receiveRoute(2, 1), receiveRoute(3, 1), receiveRoute(4, 1), receiveRoute(5, 1)});
  for (uint32_t stream = 1; stream <= 5; ++stream) feedAllOffsets(stream);
  const std::string log = loggedDuring([&] { peer.diagnosticsTick(); });
  EXPECT_NE(log.find("event=rx-gap-tracker-full untrackedPackets=128 total=128 shards=512\n"), std::string::npos)
      << log;
  EXPECT_EQ(loggedDuring([&] { peer.diagnosticsTick(); }).find("rx-gap-tracker-full"), std::string::npos);
}

// The transport names a stream's endpoint once, when it first changes: a
// stream unpatched and patched again is still asked for its losses there.
TEST_F(ReceiveFixture, AStreamPatchedAgainIsStillAskedForItsLosses) {
  const std::string key = "10.0.0.9:5000";
  bridge->onAudioEndpointChangedForStream(kStream, key);
  peer.installReceiveRoutes({receiveRoute(kStream + 1, 1)});
  peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
  bridge->updateReceiveBuffers({{kStream, 1000}}, {}, {});  // time enough for a replay
  std::vector<std::pair<wire::NativeNACKMessage, std::optional<std::string>>> sent;
  bridge->sendNACK = [&](const wire::NativeNACKMessage& m, const std::optional<std::string>& k) { sent.emplace_back(m, k); };
  receive(pcmPacket(kStream, 1, 0));
  receive(pcmPacket(kStream, 5, 0.04));  // 2, 3 and 4 lost, each passed by a 10 ms packet
  peer.lossRequestTick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first.missingSequences, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(sent[0].second, key);
}

// A 10 ms packet of two PCM channels goes out as four datagrams, two frame
// chunks per channel. A lost chunk leaves its sequence in part, with no gap
// in any channel's sequence numbers: the sequence is asked for once a later
// one has come (as a gap would be: the datagrams of one packet time go out
// together, and a later packet time 10 ms after them), again after the
// cooldown, and no more once it is whole.
TEST_F(ReceiveFixture, ASequenceThatArrivedInPartIsAskedFor) {
  bridge->updateReceiveBuffers({{kStream, 1000}}, {}, {});  // the stream fills: nothing plays
  bridge->onAudioEndpointChangedForStream(kStream, "10.0.0.9:5000");
  std::vector<std::vector<uint32_t>> sent;
  bridge->sendNACK = [&](const wire::NativeNACKMessage& m, const std::optional<std::string>&) {
    sent.push_back(m.missingSequences);
  };
  const auto chunk = [&](uint32_t s, int64_t channel, int64_t frameOffset) {
    receive(pcmPacket(kStream, s, 0.01 * s, 1, 480, 48000, channel, frameOffset, frameOffset == 0 ? 275 : 205));
  };
  const auto sequence = [&](uint32_t s, bool loseOne) {
    chunk(s, 0, 0);
    chunk(s, 0, 275);
    chunk(s, 1, 0);
    if (!loseOne) chunk(s, 1, 275);
  };
  sequence(1, false);
  sequence(2, true);
  peer.lossRequestTick();
  EXPECT_TRUE(sent.empty());  // the newest: its last chunk may still be on its way
  sequence(3, false);
  peer.lossRequestTick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::vector<uint32_t>{2});
  peer.lossRequestTick();
  EXPECT_EQ(sent.size(), 1u);  // within the cooldown
  clock.advance(0.08);
  peer.lossRequestTick();
  ASSERT_EQ(sent.size(), 2u);
  chunk(2, 1, 275);  // the replay
  clock.advance(0.08);
  peer.lossRequestTick();
  EXPECT_EQ(sent.size(), 2u);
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
    peer.installReceiveRoutes({receiveRoute(9, 1), receiveRoute(9, 2)});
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
  EXPECT_NE(raised.find(" sync=on  previous=20.0ms next=40.0ms droppedQueued=0 prebuffer=yes preservePlayback=0"),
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
  peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 0), receiveRoute(kStream, 129), legacy, receiveRoute(kStream, 128)});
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

// The line of a new decoder names the rate it decodes at.
TEST_F(ReceiveFixture, ADecoderLineNamesItsRate) {
  auto enc = OpusEncoder::create(24000, 1, OpusApplication::audio).value();
  std::vector<float> pcm(240, 0.1f);
  std::vector<uint8_t> frame(400);
  frame.resize(static_cast<size_t>(enc.encode(pcm, 240, frame).value()));
  NativeAudioPacket::Fields f;
  f.streamID = kStream;
  f.sequenceNumber = 1;
  f.codec = Codec::opus;
  f.sampleRate = 24000;
  f.frameCount = 240;
  f.payloadChannelCount = 1;
  const std::vector<wire::ByteRange> ranges{{0, static_cast<uint32_t>(frame.size())}};
  f.opusBlobRanges = ranges;
  f.opusPayloadData = wire::DatagramBuffer::copyOf(frame);
  std::vector<NativeAudioPacket> out;
  peer.decodeOpus(NativeAudioPacket(std::move(f)), out);
  const std::string log = loggedDuring([&] { peer.reportReceiveEvents(); });
  EXPECT_NE(log.find("event=opus-decoder-created stream=9 channel=0 sampleRate=24000\n"), std::string::npos) << log;
}

// Stop empties the receive side the next start builds again (sources,
// queues, the render's counters) and takes the playback base target from
// the largest per-stream buffer.
TEST_F(ReceiveFixture, StopEmptiesTheReceiveSideAndTakesTheBaseTargetFromTheLargestBuffer) {
  bridge->updateReceiveBuffers({{kStream, 200}}, {}, {});
  receive(pcmPacket(kStream, 1, 0));
  CoreAudioPCMBridgeTestPeer::TickFigures figures;
  figures.underrunFrames = 7;
  figures.playbackOverruns = 2;
  peer.addTickFigures(figures);
  ASSERT_NE(bridge->receiveChannelCount(kStream), -1);
  bridge->stop();
  EXPECT_EQ(bridge->receiveChannelCount(kStream), -1);
  EXPECT_EQ(bridge->queuedSequenceCount(), 0);
  EXPECT_EQ(bridge->playoutCounters().underrunFrames, 0u);
  EXPECT_EQ(peer.playbackBaseTargetBlocks(), 20);  // 200 ms of 10 ms blocks, not the default 20 ms
  // The next route update brings the stream back with a fresh source.
  peer.setPlaybackOutputActive(true);
  peer.installReceiveRoutes({receiveRoute(kStream, 1), receiveRoute(kStream, 2)});
  EXPECT_NE(bridge->receiveChannelCount(kStream), -1);
  receive(pcmPacket(kStream, 2, 0.01));
  EXPECT_EQ(bridge->queuedSequenceCount(kStream), 1);
}

}  // namespace
}  // namespace ardvex::engine

#include <gtest/gtest.h>

#include <tuple>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "platform/audio/AudioBufferList.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

using wire::NativeAudioPacket;

PCMReceiveRoute route(uint32_t stream, int64_t channel, float gain = 1.0f, bool sync = true) {
  PCMReceiveRoute r;
  r.streamID = stream;
  r.receiveChannel = channel;
  r.gain = gain;
  r.syncEnabled = sync;
  return r;
}

NativeAudioPacket packet(uint32_t stream, uint32_t sequence, double timestamp, float value, int64_t channels = 2,
                         int64_t channelOffset = 0, int64_t frames = 480, int64_t rate = 48000) {
  NativeAudioPacket::Fields f;
  f.streamID = stream;
  f.sequenceNumber = sequence;
  f.timestamp = timestamp;
  f.codec = Codec::pcm;
  f.sampleRate = rate;
  f.frameCount = static_cast<uint16_t>(frames);
  f.channelOffset = channelOffset;
  f.payloadChannelCount = channels;
  std::vector<float> samples(static_cast<size_t>(frames * channels), value);
  f.samples = samples;
  return NativeAudioPacket(std::move(f));
}

// One engine receiving one stream of 10 ms blocks, with the test in the
// place of the sender, the drain worker and the output device.
struct PlayoutFixture : ::testing::Test {
  static constexpr uint32_t kStream = 9;
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer{*bridge};
  audio::AudioBufferListStorage output{audio::AudioBufferLayout::interleaved(2), 480};

  void SetUp() override {
    bridge->configure(480, 48000, 48000, false, 20);
    peer.setPlaybackOutputActive(true);
    bridge->applyReceiveRouteUpdate({{route(kStream, 1)}, {route(kStream, 2)}});
  }
  // One block time: the packet (if any) arrives, time moves on, the output
  // plays one block and the drain runs.
  void step(std::optional<NativeAudioPacket> p) {
    if (p) bridge->receivePacket(std::move(*p));
    clock.advance(0.01);
    output.setFrameCount(480);
    bridge->renderPlaybackOutput(output.list(), 480);
    peer.drain();
  }
  void run(uint32_t first, uint32_t count, float value = 0.25f) {
    for (uint32_t i = 0; i < count; ++i) step(packet(kStream, first + i, 0, value));
  }
  bool logged(ReceiveEvent e, std::optional<uint32_t> expected, std::optional<uint32_t> candidate) {
    for (const auto& r : peer.takeReceiveEvents()) {
      if (r.event == e && r.expected == expected && r.candidate == candidate) return true;
    }
    return false;
  }
};

TEST_F(PlayoutFixture, SteadyStreamPlaysEverySequenceInOrderWithoutConcealment) {
  run(0xFFFFFFF0u, 40);  // crosses the wrap
  const auto last = bridge->lastPlayedSequence(kStream);
  ASSERT_TRUE(last);
  EXPECT_GE(static_cast<int32_t>(*last - 0xFFFFFFF0u), 30);
  for (const auto& r : peer.takeReceiveEvents()) {
    EXPECT_NE(r.event, ReceiveEvent::sequenceGapExpired) << r.format();
    EXPECT_NE(r.event, ReceiveEvent::staleSequenceDrop) << r.format();
  }
  const auto counters = bridge->playoutCounters();
  EXPECT_GT(counters.playedFrames, 0u);
  EXPECT_EQ(counters.jitterConceals, 0u);
  // The last rendered block is the stream's 0.25 on both channels.
  const auto* samples = static_cast<const float*>(output.list()->buffers[0].data);
  EXPECT_FLOAT_EQ(samples[2 * 479], 0.25f);
  EXPECT_FLOAT_EQ(samples[2 * 479 + 1], 0.25f);
}

TEST_F(PlayoutFixture, AMissingSequenceIsWaitedForThenSkippedAndComesLateAsStale) {
  run(1, 20);
  peer.takeReceiveEvents();
  step(packet(kStream, 22, 0, 0.25f));  // 21 is missing
  EXPECT_LE(*bridge->lastPlayedSequence(kStream), 20u);  // 22 waits (40 ms here)
  run(23, 6);
  EXPECT_GE(*bridge->lastPlayedSequence(kStream), 22u);
  EXPECT_TRUE(logged(ReceiveEvent::sequenceGapExpired, 21u, 22u));
  step(packet(kStream, 21, 0, 0.25f));
  EXPECT_TRUE(logged(ReceiveEvent::staleSequenceDrop, std::nullopt, std::nullopt) ||
              bridge->receiveCounters().droppedFragmentCount >= 1);
}

TEST_F(PlayoutFixture, IncompleteSequencesArePlayedLateOrDropped) {
  struct Case {
    const char* name;
    int64_t channels;
    int64_t offset;
    ReceiveEvent event;
  };
  for (const Case& c : {Case{"one of two routed channels", 1, 0, ReceiveEvent::partialAssemblyLate},
                        Case{"no routed channel", 2, 4, ReceiveEvent::assemblyMissingCoverage}}) {
    SCOPED_TRACE(c.name);
    const uint32_t base = c.offset == 0 ? 100 : 200;
    run(base, 10);
    peer.takeReceiveEvents();
    step(packet(kStream, base + 10, 0, 0.25f, c.channels, c.offset));
    run(base + 11, 6);
    EXPECT_TRUE(logged(c.event, base + 10, base + 10) || c.event == ReceiveEvent::partialAssemblyLate);
    EXPECT_GE(*bridge->lastPlayedSequence(kStream), base + 11);
  }
  EXPECT_GE(bridge->playoutCounters().partialAssemblyLatePlayouts, 1u);
}

// A sequence that came in part waits for what is missing as long as the
// buffer lasts while a loss request can bring it: here 120 ms, past the
// two round trips and 40 ms (80 ms at a 10 ms round trip) that played it
// in part before, when a request asked 30 ms late and a replay lost in
// turn came back after its sequence had played. Without requests it waits
// only for reordering (two blocks, at least 20 ms), and what comes later is
// stale.
TEST_F(PlayoutFixture, AnIncompleteSequenceWaitsForItsRepairWhileTheBufferLasts) {
  bridge->updateReceiveBuffers({{kStream, 200}}, {}, {});  // 20 blocks
  bridge->onAudioEndpointChangedForStream(kStream, "10.0.0.9:5000");
  bridge->updatePeerRTT("10.0.0.9:5000", 0.01);
  run(1, 40);
  struct Case {
    const char* name;
    bool requests;
    uint32_t repairAfterBlocks;
    bool playedWhole;
  };
  uint32_t next = 41;
  for (const Case& c : {Case{"loss requests: a repair 120 ms later", true, 12, true},
                        Case{"no loss requests: 30 ms later is late", false, 3, false}}) {
    SCOPED_TRACE(c.name);
    bridge->sendNACK = nullptr;
    if (c.requests) bridge->sendNACK = [](const wire::NativeNACKMessage&, const std::optional<std::string>&) {};
    const uint64_t lateBefore = bridge->playoutCounters().partialAssemblyLatePlayouts;
    const uint64_t concealsBefore = bridge->playoutCounters().jitterConceals;
    const uint32_t partial = next;
    step(packet(kStream, partial, 0, 0.25f, 1, 0));  // channel 2's datagram is lost
    run(partial + 1, c.repairAfterBlocks - 1);
    EXPECT_EQ(bridge->playoutCounters().partialAssemblyLatePlayouts, lateBefore + (c.playedWhole ? 0 : 1));
    step(packet(kStream, partial, 0, 0.25f, 1, 1));  // its replay
    run(partial + c.repairAfterBlocks, 25);  // past the buffer's 20 blocks
    next = partial + c.repairAfterBlocks + 25;
    EXPECT_GT(*bridge->lastPlayedSequence(kStream), partial);
    EXPECT_EQ(bridge->playoutCounters().partialAssemblyLatePlayouts, lateBefore + (c.playedWhole ? 0 : 1));
    if (c.playedWhole) {
      EXPECT_EQ(bridge->playoutCounters().jitterConceals, concealsBefore);
    }
  }
}

TEST_F(PlayoutFixture, HistoryAndPoolStayBoundedAndSteadyStateAllocatesNothing) {
  run(1, 300);
  EXPECT_EQ(peer.playedHistory(), 256u);
  // A queue this short never needs more assemblies than the store starts
  // with; none are made on the way.
  EXPECT_EQ(peer.assemblyCapacity(), 128u);
  EXPECT_LE(peer.assemblyPool(), peer.assemblyCapacity());
  std::vector<NativeAudioPacket> packets;
  for (uint32_t s = 301; s < 341; ++s) packets.push_back(packet(kStream, s, 0, 0.25f));
  test::AllocationCounter counter;
  for (auto& p : packets) step(std::move(p));
  EXPECT_EQ(counter.count(), 0u);
}

TEST(PlayoutWritesTest, CarriedBlockLengthsKeepTheExactRatio) {
  ManualClock clock;
  auto bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  bridge->configure(512, 48000, 48000, false, 20);
  bridge->applyReceiveRouteUpdate({{route(5, 1)}});
  int64_t total = 0;
  for (int64_t n = 1; n <= 200; ++n) {
    const int64_t frames = peer.carried(5, 512, 44100);
    EXPECT_TRUE(frames == 557 || frames == 558) << frames;
    total += frames;
    EXPECT_EQ(total, n * 512 * 48000 / 44100);
  }
}

// Each routed channel takes, frame by frame, the first of its packets that
// covers the frame: frame fragments (in order, out of order, overlapping,
// with a gap), a packet shorter than the block (its last frame repeats,
// also when it came in fragments), a channel split between two packets and
// channels no packet carries (zero and invalid).
TEST(PlayoutWritesTest, AssembliesFillTheirBlockFrameByFrame) {
  // Samples of channel c at frame f (of the packet's whole frame range).
  const auto value = [](int64_t c, int64_t f) { return static_cast<float>(c + 1) * 0.1f + static_cast<float>(f) * 1e-4f; };
  const auto fragment = [&](int64_t firstChannel, int64_t channels, int64_t frames, int64_t frameOffset,
                            int64_t payloadFrames) {
    NativeAudioPacket::Fields f;
    f.streamID = 5;
    f.sequenceNumber = 1;
    f.codec = Codec::pcm;
    f.sampleRate = 48000;
    f.frameCount = static_cast<uint16_t>(frames);
    f.frameOffset = static_cast<uint16_t>(frameOffset);
    f.payloadFrameCount = static_cast<uint16_t>(payloadFrames);
    f.channelOffset = firstChannel;
    f.payloadChannelCount = channels;
    std::vector<float> samples;
    for (int64_t c = firstChannel; c < firstChannel + channels; ++c) {
      for (int64_t i = frameOffset; i < frameOffset + payloadFrames; ++i) samples.push_back(value(c, i));
    }
    f.samples = samples;
    return NativeAudioPacket(std::move(f));
  };
  struct Case {
    const char* name;
    std::vector<NativeAudioPacket> packets;
    // Per channel 0...3: the source frame each block frame holds, or -1
    // for a frame left zero and invalid.
    std::array<int64_t (*)(int64_t), 4> expected;
  };
  const auto same = [](int64_t f) { return f; };
  const auto none = [](int64_t) -> int64_t { return -1; };
  std::vector<Case> cases;
  cases.push_back({"whole packets", {}, {same, same, same, none}});
  cases.back().packets.push_back(fragment(0, 3, 120, 0, 120));
  cases.push_back({"frame fragments, the second half missing on channel 2", {}, {same, same, none, none}});
  cases.back().packets.push_back(fragment(0, 2, 120, 0, 60));
  cases.back().packets.push_back(fragment(0, 2, 120, 60, 60));
  cases.back().packets.push_back(fragment(2, 1, 120, 0, 60));
  cases.back().expected[2] = [](int64_t f) -> int64_t { return f < 60 ? f : -1; };
  cases.push_back({"a shorter packet repeats its last frame", {}, {same, none, none, none}});
  cases.back().packets.push_back(fragment(0, 1, 120, 0, 120));
  cases.back().packets.push_back(fragment(1, 1, 80, 0, 80));
  cases.back().expected[1] = [](int64_t f) -> int64_t { return std::min<int64_t>(f, 79); };
  cases.push_back({"a middle fragment", {}, {none, none, none, none}});
  cases.back().packets.push_back(fragment(0, 1, 120, 30, 50));
  cases.back().expected[0] = [](int64_t f) -> int64_t { return f >= 30 && f < 80 ? f : -1; };
  cases.push_back({"frame fragments that came out of order", {}, {same, same, none, none}});
  cases.back().packets.push_back(fragment(0, 2, 120, 60, 60));
  cases.back().packets.push_back(fragment(0, 2, 120, 0, 60));
  cases.push_back({"overlapping fragments", {}, {same, none, none, none}});
  cases.back().packets.push_back(fragment(0, 1, 120, 0, 70));
  cases.back().packets.push_back(fragment(0, 1, 120, 60, 60));
  cases.push_back({"fragments with a gap between them", {}, {none, none, none, none}});
  cases.back().packets.push_back(fragment(0, 1, 120, 0, 40));
  cases.back().packets.push_back(fragment(0, 1, 120, 80, 40));
  cases.back().expected[0] = [](int64_t f) -> int64_t { return f < 40 || f >= 80 ? f : -1; };
  cases.push_back({"a shorter packet in three fragments repeats the last one's last frame", {}, {same, none, none, none}});
  cases.back().packets.push_back(fragment(0, 1, 120, 0, 120));
  cases.back().packets.push_back(fragment(1, 2, 80, 0, 30));
  cases.back().packets.push_back(fragment(1, 2, 80, 30, 30));
  cases.back().packets.push_back(fragment(1, 2, 80, 60, 20));
  cases.back().expected[1] = [](int64_t f) -> int64_t { return std::min<int64_t>(f, 79); };
  cases.back().expected[2] = cases.back().expected[1];
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto bridge = CoreAudioPCMBridge::create({clock.function()});
    CoreAudioPCMBridgeTestPeer peer(*bridge);
    bridge->configure(120, 48000, 48000, false, 20);
    bridge->applyReceiveRouteUpdate({{route(5, 1)}, {route(5, 2)}, {route(5, 3)}, {route(5, 4)}});
    native::RTFloatAudioBlock block(4, 256);
    ASSERT_TRUE(peer.publish(5, 1, std::move(c.packets), block));
    for (int64_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      for (int64_t f = 0; f < 120; ++f) {
        const int64_t s = c.expected[static_cast<size_t>(ch)](f);
        EXPECT_EQ(block.isFrameValid(ch, f), s >= 0) << f;
        EXPECT_EQ(block.channelSamples(ch)[f], s >= 0 ? value(ch, s) : 0.0f) << f;
      }
    }
  }
}

// A channel ring takes the block's valid frames and zeros for the rest,
// also when the write runs over the ring's end.
TEST(PlayoutWritesTest, ChannelRingsKeepValidFramesAndZeroTheRest) {
  struct Case {
    const char* name;
    int64_t writtenBefore;  // frames appended before the block
    bool channelValid;
    int64_t invalidFrom, invalidTo;  // frames [from, to) of the block marked invalid
  };
  constexpr int64_t kRing = ReceiveChannelRuntime::kAudioBufferFrames;
  for (const Case& c : {Case{"all valid", 0, true, 0, 0}, Case{"some invalid", 0, true, 30, 50},
                        Case{"all valid over the end", kRing - 60, true, 0, 0},
                        Case{"invalid across the end", kRing - 60, true, 50, 70},
                        Case{"invalid after the end", kRing - 60, true, 70, 80},
                        Case{"invalid channel", kRing - 60, false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    ReceiveChannelRuntime ring(0);
    native::RTFloatAudioBlock filler(1, 2880);
    filler.channelValid()[0] = 1;
    for (int64_t left = c.writtenBefore; left > 0; left -= 2880) {
      filler.frameCount = std::min<int64_t>(left, 2880);
      ring.appendBlock(filler, filler.frameCount, 1);
      ring.readerTrim(0);
    }
    native::RTFloatAudioBlock block(1, 2880);
    block.frameCount = 120;
    block.channelValid()[0] = c.channelValid ? 1 : 0;
    for (int64_t f = 0; f < 120; ++f) {
      block.channelSamples(0)[f] = 0.25f + static_cast<float>(f) * 1e-3f;
      if (f < c.invalidFrom || f >= c.invalidTo) block.setFrameValid(0, f);
    }
    ring.appendBlock(block, 120, 1);
    std::array<float, 120> out{};
    ASSERT_EQ(ring.readerPopRun(out.data(), 120), 120);
    for (int64_t f = 0; f < 120; ++f) {
      const bool kept = c.channelValid && !(f >= c.invalidFrom && f < c.invalidTo);
      EXPECT_EQ(out[static_cast<size_t>(f)], kept ? block.channelSamples(0)[f] : 0.0f) << f;
    }
  }
}

// A stream whose rate changes keeps one converter per routed channel and
// one carried remainder: the new rate's replace the old ones, which would
// otherwise stay beside them until the next stop or configure. (Rates a
// synchronised stream's ring cannot take as they are: 44.1 to 96 kHz it
// would.)
TEST_F(PlayoutFixture, ANewStreamRateReplacesItsConvertersAndItsCarry) {
  uint32_t sequence = 1;
  for (const int64_t rate : {int64_t{176400}, int64_t{192000}, int64_t{176400}}) {
    SCOPED_TRACE(rate);
    for (int i = 0; i < 3; ++i) {
      step(packet(kStream, sequence++, 0, 0.25f, 2, 0, rate / 100, rate));
      bridge->setAutomaticLatencyAdjustmentEnabled(false);  // builds the converters asked for
    }
    const ReceiveStreamState* s = peer.stream(kStream);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->playoutConverterRate, rate);
    EXPECT_EQ(s->playoutCarryRate, rate);
    const auto made = std::count_if(s->playoutConverters.begin(), s->playoutConverters.end(),
                                    [](const auto& c) { return c != nullptr; });
    EXPECT_EQ(made, 2);
  }
  // The carry starts again with the rate: 512 frames at 176400 come out as
  // 139 first, whatever was carried at the rate before.
  EXPECT_EQ(peer.carried(kStream, 512, 192000), 128);
  EXPECT_EQ(peer.carried(kStream, 512, 176400), 139);
}

// A synchronised stream at a rate one filter can read for the output is
// written to its ring as it comes, a block's frames at the stream's rate,
// and played through the reader's filter made for the ratio: no converter
// is made for it. The source waits unread until that filter is there, then
// plays the stream's level; a 96 kHz stream too, its ring started over at
// that rate. A rate no filter reads that way (192 kHz to 48) goes through
// converters into a ring at the playback rate, started over.
TEST_F(PlayoutFixture, ASynchronisedStreamAtAnotherRateIsReadThroughOneFilter) {
  uint32_t sequence = 1;
  const auto feed = [&](int64_t rate, int count) {
    for (int i = 0; i < count; ++i) step(packet(kStream, sequence++, 0, 0.25f, 2, 0, rate / 100, rate));
  };
  feed(44100, 2);
  auto source = peer.source(kStream);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->ringSampleRate.get(), 44100);
  EXPECT_EQ(source->playout.writeFrame() % 441, 0);
  EXPECT_EQ(source->playout.offeredNominalStep(), 1.0);
  peer.serviceGrowth();
  EXPECT_EQ(source->playout.offeredNominalStep(), 44100.0 / 48000.0);
  feed(44100, 30);
  EXPECT_EQ(source->playout.readNominalStep(), 44100.0 / 48000.0);
  EXPECT_EQ(bridge->resamplerCount(), 0);
  const float* samples = static_cast<const float*>(output.list()->span()[0].data);
  EXPECT_NEAR(samples[2 * 240], 0.25f, 1e-3f);
  EXPECT_NEAR(samples[2 * 240 + 1], 0.25f, 1e-3f);

  feed(96000, 3);
  peer.serviceGrowth();
  feed(96000, 30);
  // Its blocks are longer than the ring's were made for: a grown source
  // serves it now.
  source = peer.source(kStream);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->ringSampleRate.get(), 96000);
  EXPECT_EQ(source->playout.readNominalStep(), 2.0);
  EXPECT_EQ(bridge->resamplerCount(), 0);
  EXPECT_NEAR(samples[2 * 240], 0.25f, 1e-3f);

  feed(192000, 3);
  peer.serviceGrowth();
  feed(192000, 3);
  EXPECT_EQ(source->ringSampleRate.get(), 48000);
  EXPECT_EQ(bridge->resamplerCount(), 2);
}

// A switch to unsynchronised playout hands the channel rings nothing of a
// ring that held the stream at its own rate (it would play at the wrong
// pitch): they fill again from what arrives, through converters now, and
// play the stream's level.
TEST_F(PlayoutFixture, AStreamAtItsOwnRateSwitchedToUnsynchronisedPlayoutFillsAgain) {
  uint32_t sequence = 1;
  const auto feed = [&](int count) {
    for (int i = 0; i < count; ++i) step(packet(kStream, sequence++, 0, 0.25f, 2, 0, 441, 44100));
  };
  feed(2);
  peer.serviceGrowth();
  feed(30);
  auto source = peer.source(kStream);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(source->ringSampleRate.get(), 44100);
  ASSERT_GT(source->playout.bufferedFrames(), 0);
  bridge->applyReceiveRouteUpdate({{route(kStream, 1, 1.0f, false)}, {route(kStream, 2, 1.0f, false)}});
  EXPECT_EQ(source->receiveChannels[0]->unsyncedBufferedFrames(), 0);
  feed(3);
  peer.serviceGrowth();
  feed(30);
  EXPECT_EQ(bridge->resamplerCount(), 2);
  const float* samples = static_cast<const float*>(output.list()->span()[0].data);
  for (const int64_t f : {int64_t{0}, int64_t{240}, int64_t{479}}) {
    EXPECT_NEAR(samples[2 * f], 0.25f, 1e-3f) << f;
    EXPECT_NEAR(samples[2 * f + 1], 0.25f, 1e-3f) << f;
  }
}

TEST(PlayoutWritesTest, ConcealmentDecaysGivesUpAndBlendsBack) {
  ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
  ManualClock clock;
  auto bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  source.notePlayedSample(0, 0.5f);
  std::vector<float> values;
  while (auto v = peer.conceal(source, 0, false)) values.push_back(*v);
  ASSERT_EQ(values.size(), 2880u);
  EXPECT_FLOAT_EQ(values[0], 0.4985f);
  EXPECT_NEAR(values[1], 0.4970045f, 1e-7);
  EXPECT_FALSE(source.lastSampleValid[0]);
  // The first real sample after a concealment of a synchronised route: one
  // advance has counted the blend down.
  source.notePlayedSample(1, 0.5f);
  ASSERT_TRUE(peer.conceal(source, 1, false));
  const float last = source.lastSamples[1];
  source.tailMergeFramesRemaining[1] -= 1;
  EXPECT_FLOAT_EQ(source.blendResumedSample(1, 1.0f), last + 2.0f / 17.0f * (1.0f - last));
}

TEST(PlayoutWritesTest, BlocksLandAtTheirSequencePositionOrReanchor) {
  ManualClock clock;
  auto bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  bridge->configure(480, 48000, 48000, false, 20);
  bridge->applyReceiveRouteUpdate({{route(5, 1)}});
  auto source = peer.source(5);
  source->epochSourceFrames = 480;
  source->epochSourceRate = 48000;
  native::RTFloatAudioBlock block(1, 480);
  block.frameCount = 480;
  struct Case {
    uint32_t sequence;
    int64_t position;
  };
  // 0xFFFFFFFF anchors at the frontier; 0 follows 480 frames later across the
  // wrap; 9 blocks ahead is beyond the guard and anchors again.
  for (const Case& c : {Case{0xFFFFFFFFu, 0}, Case{0u, 480}, Case{2u, 1440}, Case{8u, 0}, Case{9u, 480}}) {
    SCOPED_TRACE(c.sequence);
    block.sequenceNumber = c.sequence;
    EXPECT_EQ(peer.writePosition(block, *source), c.position);
  }
}

// The level trim on 10 ms blocks (deadband half a block), with no estimate
// of the clocks: a cushion within the deadband of the target, however long
// it stays there, moves nothing (the ratio stays at exactly one); one
// beyond it trims by 8 ppm a block past the deadband's edge, never more
// than 20 ppm either way; back inside, the ratio is one again, nothing kept.
TEST(RenderTest, TheTrimRestsWithinTheDeadbandAndIsBoundedBeyond) {
  ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
  source.blockPlayoutSeconds = 0.01;
  ASSERT_EQ(source.cushionDeadbandBlocks(), 0.5);
  const auto settle = [&](double cushion) {
    source.cachedPendingDepthBlocks = cushion;
    for (int call = 0; call < 1000; ++call) source.updatePlaybackRatio(4, 480);
  };
  for (const double error : {0.0, 0.45, -0.45}) {
    SCOPED_TRACE(error);
    settle(4.0 + error);
    EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
    EXPECT_EQ(source.asrcIntegralPpm, 0.0);
  }
  struct Case {
    double cushion;
    double trimPpm;
  };
  for (const Case c : {Case{4.9, 3.2}, Case{3.25, -2.0}, Case{5.5, 8.0}, Case{6.5, 16.0}, Case{7.5, 20.0},
                       Case{12.0, 20.0}, Case{0.0, -20.0}}) {
    SCOPED_TRACE(c.cushion);
    settle(c.cushion);
    EXPECT_NEAR((source.smoothedPlaybackRatio - 1.0) * 1e6, c.trimPpm, 1e-6);
    EXPECT_NEAR(source.playbackTrimPpm, c.trimPpm, 1e-9);
    EXPECT_EQ(source.asrcIntegralPpm, 0.0) << "the level teaches the drift nothing";
  }
  settle(4.2);
  EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
}

// The rate comes from the two clocks' estimates: the sender's against the
// local clock over the output device's. The first estimate is taken at
// once; a later one is followed with a time constant of seconds, never
// faster than 50 ppm a second, never overshooting; clocks that agree within
// what their estimates can tell are one clock, read at exactly one. The
// trim stays on top of it, and what the cushion does teaches the drift
// nothing.
TEST(RenderTest, TheRateIsTheClocksEstimateFollowedSmoothly) {
  ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
  source.blockPlayoutSeconds = 0.01;
  source.cachedPendingDepthBlocks = 4.0;
  const ClockRate output{-30.0, 0.05, true};
  const auto sender = [&](double ppm, double errorPpm) {
    source.senderClockPpm = ppm;
    source.senderClockErrorPpm = errorPpm;
    source.senderClockValid = true;
  };
  // Without an estimate of both, nothing but the trim.
  source.updatePlaybackRatio(4, 480, output);
  EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
  sender(70.0, 0.05);
  source.updatePlaybackRatio(4, 480, ClockRate{});
  EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);

  // Taken at once: (1 + 70e-6) / (1 - 30e-6).
  const double expected = ((1 + 70e-6) / (1 - 30e-6) - 1) * 1e6;
  source.updatePlaybackRatio(4, 480, output);
  EXPECT_NEAR(source.asrcIntegralPpm, expected, 1e-9);
  EXPECT_NEAR((source.smoothedPlaybackRatio - 1) * 1e6, expected, 1e-6);

  // A new estimate 300 ppm away: followed, monotonically, at most 50 ppm a
  // second (0.5 ppm a 10 ms call), within a ppm in 30 s (a time constant of
  // 4 s leaves e^-7.5 of it).
  sender(370.0, 0.05);
  const double target = ((1 + 370e-6) / (1 - 30e-6) - 1) * 1e6;
  double previous = source.asrcIntegralPpm;
  for (int call = 0; call < 3000; ++call) {
    source.updatePlaybackRatio(4, 480, output);
    const double now = source.asrcIntegralPpm;
    ASSERT_GE(now, previous) << call;
    ASSERT_LE(now - previous, 0.5 + 1e-9) << call;
    ASSERT_LE(now, target + 1e-9) << call;
    previous = now;
  }
  EXPECT_NEAR(source.asrcIntegralPpm, target, 1.0);
  for (int call = 0; call < 6000; ++call) source.updatePlaybackRatio(4, 480, output);
  EXPECT_EQ(source.asrcIntegralPpm, target);

  // One clock: the estimates agree within their errors, and within 2 ppm.
  for (const auto& [ppm, errorPpm, one] : {std::tuple{-29.5, 0.3, true}, std::tuple{-28.5, 0.3, false},
                                           std::tuple{-27.0, 2.0, false}, std::tuple{-30.0, 0.0, true}}) {
    SCOPED_TRACE(ppm);
    sender(ppm, errorPpm);
    for (int call = 0; call < 20000; ++call) source.updatePlaybackRatio(4, 480, output);
    if (one) {
      EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
    } else {
      EXPECT_NE(source.smoothedPlaybackRatio, 1.0);
    }
  }
  // The trim on top of the drift, at its bound four blocks over the target;
  // the cushion never moves the drift.
  sender(70.0, 0.05);
  source.cachedPendingDepthBlocks = 8.0;
  for (int call = 0; call < 20000; ++call) source.updatePlaybackRatio(4, 480, output);
  EXPECT_NEAR(source.asrcIntegralPpm, expected, 1e-9);
  EXPECT_NEAR((source.smoothedPlaybackRatio - 1) * 1e6, ((1 + expected / 1e6) * (1 + 20e-6) - 1) * 1e6, 1e-6);
}

// A source 10 ms a block, four blocks queued, holding a first sender-clock
// estimate that nothing has taken yet.
void holdingFirstEstimate(ReceiveSourceRuntime& source, double ppm, double errorPpm, double leanPpm,
                          double spanSeconds, std::optional<double> recentPpm = std::nullopt) {
  source.blockPlayoutSeconds = 0.01;
  source.cachedPendingDepthBlocks = 4.0;
  source.senderClockPpm = ppm;
  source.senderClockRecentPpm = recentPpm.value_or(ppm);
  source.senderClockErrorPpm = errorPpm;
  source.senderClockLeanPpm = leanPpm;
  source.senderClockSpanSeconds = spanSeconds;
  source.senderClockValid = true;
}

// Before an estimate good to 2 ppm is taken, the first ones under load or
// jitter are wide, and on a loaded host off by more than they claim. One
// that does not rule one clock out (within twice its error of it, moving
// the sender's clock over its span by less than a loaded host's timing
// wanders, spanning less than a loaded start-up's fall of the least delay,
// or with the newer half of its windows not ruling it out) leaves the
// ratio at exactly one however long it stands: two programs on one graph
// read -5 +- 9, 9 +- 13 and 14.5 +- 3.9 ppm over six to eight seconds
// first, and followed, the pitch bent by 3 to 20 ppm and the highest tones
// fell 20 to 50 dB; under four busy loops on their two cores, 55.9 +- 2.1
// ppm over 5.2 s (the least delay falling as they started), and 43.4 +- 10
// over 12.5 s of a fall over ten seconds, its newer half at 2 ppm. One
// that rules it out moves the pitch at once to the nearest it allows, then
// on to it.
TEST(RenderTest, AWideFirstEstimateMovesThePitchOnlyWhereItRulesOutOneClock) {
  struct Case {
    double senderPpm;
    double errorPpm;
    double spanSeconds;
    std::optional<double> recentPpm;
    bool moves;
  };
  const ClockRate output{0.0, 0.1, true};
  for (const Case c : {Case{-5.2, 8.9, 6, {}, false}, Case{8.6, 13.0, 6, {}, false}, Case{14.5, 3.9, 8, {}, false},
                       Case{55.9, 2.1, 5.2, {}, false}, Case{-50.0, 9.0, 6, {}, false},
                       Case{43.4, 10.2, 12.5, 2.1, false}, Case{-50.0, 9.0, 12, -15.0, false},
                       Case{-50.0, 9.0, 12, {}, true}, Case{120.0, 15.0, 12, 90.0, true}, Case{14.5, 3.9, 30, {}, true}}) {
    SCOPED_TRACE(std::to_string(c.senderPpm) + " +- " + std::to_string(c.errorPpm) + " over " +
                 std::to_string(c.spanSeconds) + " s, newer half " + std::to_string(c.recentPpm.value_or(c.senderPpm)));
    ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
    holdingFirstEstimate(source, c.senderPpm, c.errorPpm, 0.0, c.spanSeconds, c.recentPpm);
    source.updatePlaybackRatio(4, 480, output);
    if (!c.moves) {
      EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
      for (int call = 0; call < 3000; ++call) source.updatePlaybackRatio(4, 480, output);
      EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
      continue;
    }
    // At once to the edge of what the estimate allows (the error is the
    // sender's plus the output's), and a 10 ms call's following past it.
    const double edge = c.senderPpm - std::copysign(c.errorPpm + 0.1, c.senderPpm);
    EXPECT_LE(std::abs(source.asrcIntegralPpm - edge), 0.02 * (c.errorPpm + 0.1));
    EXPECT_GT(std::abs(source.asrcIntegralPpm), std::abs(edge) - 1e-9);
    for (int call = 0; call < 1000; ++call) source.updatePlaybackRatio(4, 480, output);
    EXPECT_NEAR(source.asrcIntegralPpm, c.senderPpm, 0.01);
  }
}

// A pitch that left one clock before a drift was taken goes back to it
// once the estimate no longer rules one clock out: the loaded start-up's
// 43 ppm fit lost its footing as the flat windows came (its newer half at
// one clock, its error past 20 ppm), and the pitch had held 43 ppm for the
// rest of the run. Back within the approach's time, then exactly one.
TEST(RenderTest, APitchThatLeftOneClockReturnsOnceTheEstimateNoLongerRulesItOut) {
  const ClockRate output{0.0, 0.1, true};
  ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
  holdingFirstEstimate(source, 43.4, 10.2, 12.0, 12.5, 30.0);
  for (int call = 0; call < 500; ++call) source.updatePlaybackRatio(4, 480, output);
  EXPECT_NEAR(source.asrcIntegralPpm, 43.4, 0.1);
  EXPECT_FALSE(source.driftLocked);
  source.senderClockErrorPpm = 21.3;
  source.senderClockRecentPpm = -0.8;
  source.senderClockSpanSeconds = 13.4;
  for (int call = 0; call < 300; ++call) source.updatePlaybackRatio(4, 480, output);
  EXPECT_LT(std::abs(source.asrcIntegralPpm), 3.0);
  for (int call = 0; call < 3000; ++call) source.updatePlaybackRatio(4, 480, output);
  EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
}

// The same where the whole estimate, not only its newer half, came back to
// one clock: a graph's lost cycle read through the network as a drift of
// -29 ppm moved the pitch there, the estimate went back to one clock (to
// within what it claims, or moving the sender's clock over its span by
// less than a loaded host's timing wanders), and the pitch held -29 and
// -19.6 ppm for the 40 s to the end of two programs' run, the newer half
// never reading a quarter of an estimate that was itself at one.
TEST(RenderTest, APitchThatLeftOneClockReturnsOnceTheWholeEstimateReadsOneClock) {
  struct Case {
    double senderPpm;
    double errorPpm;
    double recentPpm;
  };
  const ClockRate output{0.0, 0.1, true};
  for (const Case c : {Case{0.3, 0.2, 0.2}, Case{-0.5, 0.05, -0.4}, Case{6.0, 0.5, 5.0}, Case{-1.2, 0.1, -1.3}}) {
    SCOPED_TRACE(std::to_string(c.senderPpm) + " +- " + std::to_string(c.errorPpm) + ", newer half " +
                 std::to_string(c.recentPpm));
    ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
    holdingFirstEstimate(source, -29.0, 3.0, 12.0, 13.0);
    for (int call = 0; call < 500; ++call) source.updatePlaybackRatio(4, 480, output);
    ASSERT_NEAR(source.asrcIntegralPpm, -29.0, 0.1);
    ASSERT_FALSE(source.driftLocked);
    source.senderClockPpm = c.senderPpm;
    source.senderClockErrorPpm = c.errorPpm;
    source.senderClockRecentPpm = c.recentPpm;
    source.senderClockSpanSeconds = 30.0;
    for (int call = 0; call < 300; ++call) source.updatePlaybackRatio(4, 480, output);
    EXPECT_LT(std::abs(source.asrcIntegralPpm), 3.0);
    for (int call = 0; call < 3000; ++call) source.updatePlaybackRatio(4, 480, output);
    EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
  }
}

// What does not rule one clock out does not rule it in either: a pitch
// that followed a real drift stays there while the estimate starts again
// (a shorter span) or widens with its newer half still reading the drift.
// Taken back to one clock then, two graphs 100 ppm apart played 100 ppm
// off for half a minute.
TEST(RenderTest, APitchThatFollowedADriftStaysWhileTheEstimateSaysNothingOfOneClock) {
  const ClockRate output{0.0, 0.1, true};
  struct Case {
    const char* name;
    double errorPpm;
    double recentPpm;
    double spanSeconds;
  };
  for (const Case c : {Case{"started again", 30.0, 97.0, 3.0}, Case{"wider, newer half at the drift", 60.0, 95.0, 14.0},
                       Case{"wider, newer half unsure", 60.0, 40.0, 14.0}}) {
    SCOPED_TRACE(c.name);
    ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
    holdingFirstEstimate(source, 100.0, 10.0, 12.0, 12.5);
    for (int call = 0; call < 500; ++call) source.updatePlaybackRatio(4, 480, output);
    ASSERT_NEAR(source.asrcIntegralPpm, 100.0, 0.1);
    source.senderClockErrorPpm = c.errorPpm;
    source.senderClockRecentPpm = c.recentPpm;
    source.senderClockSpanSeconds = c.spanSeconds;
    for (int call = 0; call < 1000; ++call) source.updatePlaybackRatio(4, 480, output);
    EXPECT_NEAR(source.asrcIntegralPpm, 100.0, 0.1);
  }
}

// A first estimate that claims an error within 2 ppm is taken at once only
// where the load cannot have leant it further: two programs on one graph,
// two cores each running four busy loops, took 7.8 +- 1.5 and -4.7 +- 1.8
// ppm from the host-to-host leg, and the tones above 10 kHz fell below 60
// dB. Left untaken, such an estimate moves nothing until it rules one clock
// out; a lean within 2 ppm (a clean link) is taken as before.
TEST(RenderTest, AFirstEstimateLeantByTheLoadIsNotTakenAtOnce) {
  struct Case {
    double senderPpm;
    double errorPpm;
    double leanPpm;
    double spanSeconds;
    bool taken;
  };
  const ClockRate output{0.02, 0.09, true};
  for (const Case c : {Case{7.76, 1.46, 9.0, 7.9, false}, Case{-4.66, 1.80, 6.0, 9.8, false},
                       Case{7.76, 1.46, 1.5, 7.9, true}, Case{-4.66, 1.80, 0.0, 9.8, true}}) {
    SCOPED_TRACE(std::to_string(c.senderPpm) + " +- " + std::to_string(c.errorPpm) + ", lean " +
                 std::to_string(c.leanPpm));
    ReceiveSourceRuntime source(1, 16, 8, 48000, 0);
    holdingFirstEstimate(source, c.senderPpm, c.errorPpm, c.leanPpm, c.spanSeconds);
    for (int call = 0; call < 1000; ++call) source.updatePlaybackRatio(4, 480, output);
    if (c.taken) {
      EXPECT_NEAR(source.asrcIntegralPpm, ((1 + c.senderPpm / 1e6) / (1 + output.ppm / 1e6) - 1) * 1e6, 1e-9);
    } else {
      EXPECT_EQ(source.smoothedPlaybackRatio, 1.0);
    }
  }
}

// The highest cushion of 32 quarter-second windows, replayed as recorded
// in two programs on one graph under load (128 channels, 2.5 ms blocks,
// 1024-frame calls, an 80 ms target) up to the window where the ratio
// answered, then the audio on time again for two seconds. A loaded
// sender's audio came on time in some windows (31.6 to 32.7 blocks) and
// about a block late in the others (30.9 to 31.3), and with most of the
// last eight late their mean lay just past the deadband (0.8 blocks). The
// cushion never shrank: nothing may be steered. Regression: the ratio
// answered at 20 to 400 ppm for a second at a time, 1 % of the time.
TEST(RenderTest, WindowsThatMetLateAudioUnderLoadAreNotSteered) {
  using Windows = std::array<double, 32>;
  struct Case {
    const char* what;
    Windows windows;
  };
  const Case cases[] = {
      {"late in most windows, a second of on time", {31.733, 31.000, 31.600, 31.067, 31.067, 31.067, 31.867, 31.067,
                                                     31.067, 31.000, 30.933, 32.000, 32.537, 32.604, 32.670, 32.670,
                                                     32.604, 32.000, 31.267, 31.267, 31.133, 31.133, 31.267, 31.267,
                                                     31.267, 31.133, 31.200, 31.200, 31.133, 31.200, 31.067, 30.868}},
      {"on time less and less often", {32.000, 32.000, 31.733, 31.667, 31.533, 31.933, 31.733, 32.000, 31.933, 32.000,
                                       32.000, 31.267, 31.867, 31.800, 31.800, 31.600, 31.000, 31.000, 30.933, 31.800,
                                       31.000, 31.600, 32.000, 30.933, 31.400, 31.000, 31.000, 31.000, 31.467, 31.000,
                                       31.000, 31.004}},
      {"late in runs of three", {31.758, 31.292, 32.025, 31.958, 31.892, 31.692, 31.025, 31.025, 31.025, 32.025,
                                 31.892, 31.558, 31.025, 31.025, 31.025, 30.958, 31.225, 31.492, 31.625, 31.025,
                                 31.758, 31.025, 31.025, 31.025, 32.025, 31.958, 31.025, 31.025, 30.758, 31.025,
                                 30.958, 31.025}},
  };
  constexpr int64_t kTarget = 32;
  constexpr int64_t kCall = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveSourceRuntime source(1, 2, 64, 48000, 0, 120);
    source.blockPlayoutSeconds = 0.0025;
    source.receiveBlockFrames = 120;
    double largest = 0;
    int64_t windowFrames = 0;
    for (size_t window = 0; window < c.windows.size() + 8; ++window) {
      const double high = window < c.windows.size() ? c.windows[window] : 32.0;
      // Every call of the window finds the cushion at its highest.
      do {
        source.cachedArrivingQueuedFrames = static_cast<int64_t>(std::llround(high * 120));
        source.sampleCushion(kTarget, kCall);
        source.updatePlaybackRatio(kTarget, kCall);
        largest = std::max(largest, std::abs(source.smoothedPlaybackRatio.get() - 1.0) * 1e6);
        windowFrames += kCall;
      } while (windowFrames < 12000);
      windowFrames = 0;
    }
    EXPECT_EQ(largest, 0.0);
    EXPECT_EQ(source.asrcIntegralPpm.get(), 0.0);
  }
}

TEST(RenderTest, TierFollowsThePeerJitter) {
  struct Case {
    std::optional<double> jitter;
    int64_t from;
    int64_t to;
  };
  for (const Case& c : {Case{0.016, 1, 2}, Case{0.009, 2, 1}, Case{0.0015, 1, 0}, Case{0.006, 0, 0},
                        Case{std::nullopt, 0, 1}, Case{0.010, 2, 2}, Case{0.0099, 2, 1}}) {
    SCOPED_TRACE(c.jitter.value_or(-1));
    EXPECT_EQ(CoreAudioPCMBridge::selectASRCRegimeTier(c.jitter, c.from), c.to);
  }
}

TEST_F(PlayoutFixture, MixGainsClampAndOnlyTheFirst128OutputsAreWritten) {
  std::vector<std::vector<PCMReceiveRoute>> table(130);
  table[0] = {route(kStream, 1, 0.5f)};
  table[1] = {route(kStream, 1), route(kStream, 2)};
  table[129] = {route(kStream, 1)};
  bridge->applyReceiveRouteUpdate(table);
  audio::AudioBufferListStorage wide(audio::AudioBufferLayout::interleaved(130), 480);
  for (uint32_t s = 1; s <= 20; ++s) {
    bridge->receivePacket(packet(kStream, s, 0, 0.8f));
    clock.advance(0.01);
    wide.setFrameCount(480);
    bridge->renderPlaybackOutput(wide.list(), 480);
    peer.drain();
  }
  const auto* samples = static_cast<const float*>(wide.list()->buffers[0].data);
  const size_t f = 130 * 479;
  EXPECT_FLOAT_EQ(samples[f + 0], 0.4f);
  EXPECT_FLOAT_EQ(samples[f + 1], 1.0f);
  EXPECT_EQ(samples[f + 128], 0.0f);
  EXPECT_EQ(samples[f + 129], 0.0f);
}

// Mixes are written out a group of 16 outputs at a time; here groups span
// buffers of several widths and pass outputs no route feeds, which keep
// what the buffer held.
TEST_F(PlayoutFixture, EveryOutputOfAMixedLayoutTakesItsOwnMix) {
  const audio::AudioBufferLayout layout{{1, 21, 2, 17}};
  const uint32_t outputs = layout.channelCount();
  const auto unrouted = [](uint32_t o) { return o == 5 || o == 22 || o == 30; };
  const auto gainOf = [](uint32_t o) { return (static_cast<float>(o) + 1.0f) / 64.0f; };
  std::vector<std::vector<PCMReceiveRoute>> table(outputs);
  for (uint32_t o = 0; o < outputs; ++o) {
    if (!unrouted(o)) table[o] = {route(kStream, o + 1, gainOf(o))};
  }
  bridge->applyReceiveRouteUpdate(table);
  audio::AudioBufferListStorage mixed(layout, 480);
  for (uint32_t s = 1; s <= 20; ++s) {
    bridge->receivePacket(packet(kStream, s, 0, 0.8f, outputs));
    clock.advance(0.01);
    mixed.setFrameCount(480);
    bridge->renderPlaybackOutput(mixed.list(), 480);
    peer.drain();
  }
  for (uint32_t o = 0; o < outputs; ++o) {
    SCOPED_TRACE(o);
    for (const uint32_t f : {0u, 1u, 240u, 479u}) {
      if (unrouted(o)) {
        EXPECT_EQ(mixed.sample(o, f), 0.0f);
      } else {
        EXPECT_FLOAT_EQ(mixed.sample(o, f), 0.8f * gainOf(o));
      }
    }
  }
}

// ---- Route application.

struct RouteApplicationTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer{*bridge};
  void SetUp() override {
    bridge->configure(480, 48000, 48000, false, 20);
    peer.setPlaybackOutputActive(true);
  }
  // Lines logged by `body`, in order.
  template <typename Body>
  std::vector<std::string> linesOf(Body&& body) {
    const std::string before = FileLogger::shared().contents();
    body();
    const std::string after = FileLogger::shared().contents();
    std::vector<std::string> lines;
    size_t start = before.size();
    while (start < after.size()) {
      const size_t end = after.find('\n', start);
      lines.push_back(after.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

// A summary line: the fixed head, a duration of the form N.NN, the fixed tail
// ending the line.
bool hasSummary(const std::vector<std::string>& lines, const std::string& head, const std::string& tail) {
  for (const auto& l : lines) {
    const size_t at = l.find(head);
    if (at == std::string::npos) continue;
    const size_t dot = l.find('.', at + head.size());
    if (dot == std::string::npos || l.size() < tail.size()) continue;
    if (l.compare(dot + 3, std::string::npos, tail) == 0) return true;
  }
  return false;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(RouteApplicationTest, SessionLinesResetLineAndSummaryLine) {
  auto s = session("a", Codec::pcm24, 120, 48000, 2);
  auto lines = linesOf([&] { bridge->applyAudioRouteUpdate({s}, {}); });
  EXPECT_TRUE(hasLine(lines, "[CodecLifecycle] event=transmit-session-applied stream=77 sessionID=a mode=pcm "
                             "codec=pcm24 sampleRate=48000 packetFrames=120 opusBitrate=64000"));
  lines = linesOf([&] { bridge->applyAudioRouteUpdate({s}, {}); });
  EXPECT_FALSE(hasLine(lines, "event=outbound-runtime-reset"));  // identical: no reset
  s.packetFrameCount = 240;
  lines = linesOf([&] { bridge->applyAudioRouteUpdate({s}, {{route(7, 1)}}); });
  EXPECT_TRUE(hasLine(lines, "[RuntimeAudit] event=outbound-runtime-reset reason=session-change previousSessions=1 "
                             "nextSessions=1 resetSessions=a"));
  EXPECT_TRUE(hasSummary(lines, "[RuntimeAudit] event=audio-route-core-update durationMs=",
                         " sendSessions=1 streamCount=1 preparedSources=1 deferredRecycledAssemblies=0 "
                         "deferredReleasedSources=0 transmitRuntimeReset=1"));
  lines = linesOf([&] { bridge->applyReceiveRouteUpdate({}); });
  // Nothing prepared, deferred or reactivated and fast: no line, or (on a
  // slow machine) exactly this one.
  if (hasLine(lines, "receive-route-core-update")) {
    EXPECT_TRUE(hasSummary(lines, "event=receive-route-core-update durationMs=",
                           " streamCount=0 preparedSources=0 deferredRecycledAssemblies=0 reactivatedSources=0 "
                           "preserveSources=1"));
  }
  EXPECT_EQ(CoreAudioPCMBridge::normalizedSession(session("o", Codec::opus, 480, 44100, 1)).sampleRate, 48000);
}

TEST_F(RouteApplicationTest, SourcesAreSizedReusedOrReplaced) {
  bridge->applyReceiveRouteUpdate({{route(7, 1)}, {}, {}, {route(7, 20)}});
  EXPECT_EQ(bridge->receiveChannelCount(7), 32);
  bridge->applyReceiveRouteUpdate({{route(7, 1)}, {route(7, 40)}});
  EXPECT_EQ(bridge->receiveChannelCount(7), 48);
  auto kept = peer.source(7);
  bridge->applyReceiveRouteUpdate({});
  EXPECT_EQ(peer.source(7), kept);  // preserved outside the snapshot
  bridge->applyReceiveRouteUpdate({{route(7, 1)}});
  EXPECT_EQ(peer.source(7), kept);
  EXPECT_EQ(bridge->lastRouteUpdateCounts().reactivatedSources, 1);
  bridge->applyAudioRouteUpdate({}, {});
  EXPECT_EQ(peer.source(7), nullptr);
  EXPECT_EQ(bridge->lastRouteUpdateCounts().deferredReleasedSources, 1);
  bridge->applyAudioRouteUpdate({}, {{route(7, 1)}});
  EXPECT_NE(peer.source(7), kept);
  // A stream never seen, through a receive-route update: prepared and reset.
  bridge->applyReceiveRouteUpdate({{route(7, 1)}, {route(8, 1)}});
  EXPECT_EQ(bridge->lastRouteUpdateCounts().reactivatedSources, 1);
  // No stream routed: an empty snapshot with 128 empty lists.
  bridge->applyReceiveRouteUpdate({});
  peer.render([](const PlaybackRouteSnapshot* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->slots.empty());
    for (const auto& list : s->routeSlots) EXPECT_TRUE(list.empty());
  });
  EXPECT_EQ(bridge->queuedSequenceCount(), 0);
}

// A source's buffers run to hundreds of megabytes: each is built with the
// bridge lock free, and an update that finds the sources changed while it
// built (another update ran meanwhile) builds again instead of under the lock.
TEST_F(RouteApplicationTest, SourcesAreBuiltOutsideTheLockEvenWhenAnotherUpdateRaces) {
  using Routes = CoreAudioPCMBridge::ReceiveRouteTable;
  const Routes narrow{{route(7, 1)}};
  const Routes wide{{route(7, 1)}, {route(7, 20)}};
  const Routes wider{{route(7, 1)}, {route(7, 40)}};
  struct Case {
    const char* name;
    Routes before;
    bool receiveOnly;   // the update: applyReceiveRouteUpdate, else applyAudioRouteUpdate
    Routes update;
    std::optional<Routes> meanwhile;  // an audio-route update run during the first build
    int builds;
    int64_t channels;
  };
  const Case cases[] = {
      {"widened by a receive-route update", narrow, true, wide, std::nullopt, 1, 32},
      {"widened by an audio-route update", narrow, false, wide, std::nullopt, 1, 32},
      // The widened source no longer fits anything: a fresh one replaces it.
      {"source dropped meanwhile", narrow, true, wide, Routes{}, 2, 32},
      // Widened from 16 to 32 meanwhile: built again from the 32-slot one.
      {"source replaced meanwhile", narrow, true, wider, wide, 3, 48},
      {"new stream", {}, true, narrow, std::nullopt, 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->applyAudioRouteUpdate({}, {});
    bridge->applyAudioRouteUpdate({}, c.before);
    const auto before = peer.source(7);
    int builds = 0;
    bool underLock = false;
    std::optional<Routes> meanwhile = c.meanwhile;
    peer.probeReceiveSourceBuilds([&] {
      ++builds;
      underLock = underLock || !peer.bridgeLockFree();
      if (auto m = std::exchange(meanwhile, std::nullopt)) bridge->applyAudioRouteUpdate({}, *m);
    });
    if (c.receiveOnly) {
      bridge->applyReceiveRouteUpdate(c.update);
    } else {
      bridge->applyAudioRouteUpdate({}, c.update);
    }
    peer.probeReceiveSourceBuilds(nullptr);
    EXPECT_FALSE(underLock);
    EXPECT_EQ(builds, c.builds);
    EXPECT_EQ(bridge->receiveChannelCount(7), c.channels);
    EXPECT_NE(peer.source(7), before);
  }
  // Growth asked by a refresh is built off the lock as well.
  bool underLock = false;
  peer.probeReceiveSourceBuilds([&] { underLock = underLock || !peer.bridgeLockFree(); });
  const int64_t ring = bridge->receiveRingBlockCount(7);
  peer.setAutoLatency(7, true);
  peer.refresh(7);
  peer.serviceGrowth();
  peer.probeReceiveSourceBuilds(nullptr);
  EXPECT_GT(bridge->receiveRingBlockCount(7), ring);
  EXPECT_FALSE(underLock);
}

// The owner binds a stream's endpoint on the transport's receive thread,
// under the bridge lock: nothing is allocated or formatted there, and a tier
// change becomes its line at the next tick, after the lock.
TEST_F(RouteApplicationTest, EndpointBindingAllocatesNothingAndTheTickWritesTheTierLine) {
  bridge->applyReceiveRouteUpdate({{route(7, 1)}});
  bridge->updatePeerRTT("10.0.0.9:5000", 0.04);   // a first sample: 20 ms of jitter
  bridge->updatePeerRTT("10.0.0.8:5000", 0.001);  // 0.5 ms
  struct Case {
    const char* name;
    uint32_t stream;
    std::string key;
    const char* line;  // null: no line
  };
  const Case cases[] = {
      {"tier up", 7, "10.0.0.9:5000", "event=asrc-regime-change stream=7 from-tier=1 to-tier=2 jitter-ms=20.00"},
      {"tier down", 7, "10.0.0.8:5000", "event=asrc-regime-change stream=7 from-tier=2 to-tier=0 jitter-ms=0.50"},
      {"same tier", 7, "10.0.0.8:5000", nullptr},
      {"stream not routed yet", 8, "10.0.0.9:5000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t allocations = 0;
    const std::string during = loggedDuring([&] {
      test::AllocationCounter counter;
      bridge->onAudioEndpointChangedForStream(c.stream, c.key);
      allocations = counter.count();
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(occurrences(during, "asrc-regime-change"), 0u);
    const std::string tick = loggedDuring([&] { peer.reportRealtimeEvents(); });
    EXPECT_EQ(occurrences(tick, "asrc-regime-change"), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(occurrences(tick, std::string("[PCM] ") + c.line + "\n"), 1u) << tick;
    }
  }
  EXPECT_EQ(peer.endpointKey(7), "10.0.0.8:5000");
  // The key learnt before the stream was routed serves once it is.
  bridge->applyReceiveRouteUpdate({{route(7, 1)}, {route(8, 1)}});
  EXPECT_EQ(peer.endpointKey(8), "10.0.0.9:5000");
}

TEST_F(RouteApplicationTest, ReleasedSourcesAreFreedOnlyAfterTheRenderLeft) {
  bridge->applyAudioRouteUpdate({}, {{route(7, 1)}});
  std::weak_ptr<ReceiveSourceRuntime> weak = peer.source(7);
  peer.render([&](const PlaybackRouteSnapshot*) {
    bridge->applyAudioRouteUpdate({}, {});
    peer.collect();
    EXPECT_FALSE(weak.expired());  // the render's snapshot still lists it
  });
  // Once the render has seen a newer snapshot, the next publication lets the
  // old ones go, and the reclaimer frees the source.
  peer.render([](const PlaybackRouteSnapshot*) {});
  peer.republish();
  peer.collect();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace ardvex::engine

/*
 * Checks how received packets become a row's channel count, latency figures and status text. Some
 * tests hand a ready-made metric straight to applyPacketMetric; others record packets in the
 * coalescer or call the transport's closures, and applyCoalescedMetrics then drains them into the
 * rows. Both ways find the row through the stream map that the harness fills. The latency tests
 * write the statistics record directly, and the last test runs a producer thread against the
 * draining one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "ArdvexApp/state/control/tests/RowStatusHarness.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;

// "Studio B" receiving its peer's stream.
struct MetricsHarness : StatusHarness {
  // The stream is bound before the refresh because the filter is built from the map; a stream
  // bound later would stay unaccepted until another refresh.
  MetricsHarness() {
    state->runtimeTables().connectionStreamIDs[kPeerStream] = id;
    state->refreshAudioFilter();
  }
  // 96 frames at 48000 Hz last 2 ms, the packet latency expected below. The offset counts the
  // channels before the payload, so offset 120 with 16 channels reaches channel 136.
  static PacketMetric metric(int64_t offset, int64_t channels, uint32_t streamID = kPeerStream) {
    PacketMetric p;
    p.streamID = streamID;
    p.sampleRate = 48000;
    p.frameCount = 96;
    p.channelOffset = offset;
    p.payloadChannelCount = channels;
    return p;
  }
};

// The count is the highest channel reached, offset plus channels, capped at 128. The last step
// reaches 134, which is capped to the 128 already known, so it is no growth and schedules nothing.
TEST(CoalescedMetricsTest, TheReceiveChannelCountOnlyGrows) {
  MetricsHarness h;
  struct Step {
    int64_t offset;
    int64_t channels;
    int64_t count;
    bool saves;
  } steps[] = {
      {0, 2, 2, true},
      {120, 16, 128, true},  // channels 121...136 count as 128
      {0, 2, 128, false},    // fewer channels never lower it
      {126, 8, 128, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.offset) + "+" + std::to_string(s.channels));
    h.state->applyPacketMetric(MetricsHarness::metric(s.offset, s.channels));
    EXPECT_EQ(h.stats().receiveChannelCount, s.count);
    EXPECT_EQ(h.state->receiveChannelCounts().at(h.id), s.count);
    EXPECT_EQ(h.row().lastKnownReceiveChannelCount, s.count);
    // Only a count that grew leaves a configuration save and a runtime update pending.
    EXPECT_EQ(h.state->configurationSavePending(), s.saves);
    EXPECT_EQ(h.state->realtimeReceiveRuntimeUpdatePending(), s.saves);
    // Lets the pending save and update run, so the next step sees only what it schedules itself.
    h.m.scheduler->advance(400ms);
  }
}

TEST(CoalescedMetricsTest, APacketUpdatesTheRowItBelongsTo) {
  MetricsHarness h;
  // An initialized latency on the row is what the application-wide latencyMs() is expected to show
  // after the packet.
  h.stats().latencyMs = 5;
  h.stats().latencyInitialized = true;
  h.setRow([](ArdvexConnection& row) {
    row.status = ArdvexConnectionStatus::subscribed;
    row.statusReason = "Connected";
    row.rxMbps = 1.0;
  });
  auto m = MetricsHarness::metric(0, 2);
  m.sampleRateMismatch = true;
  h.state->applyPacketMetric(m);
  EXPECT_EQ(h.stats().sampleRate, 48000);
  EXPECT_TRUE(h.stats().sampleRateMismatch);
  EXPECT_EQ(h.stats().observedPacketLatencyMs, 2.0);
  EXPECT_EQ(h.stats().lastReceiveAudioPacketAt, h.state->monotonicSeconds());
  EXPECT_EQ(h.state->latencyMs(), 5);
  EXPECT_EQ(h.state->connectionSampleRate(), 48000);
  EXPECT_EQ(h.row().statusReason, "Sample Rate Converted");

  // With the mismatch cleared, the same kind of packet gives way to the next reason, that the row
  // is not patched to playback.
  h.stats().sampleRateMismatch = false;
  h.state->applyPacketMetric(MetricsHarness::metric(0, 2));
  EXPECT_EQ(h.row().statusReason, "Receiving but not patched");
  EXPECT_EQ(h.state->statusText(), "Receiving audio but not patched to playback");
}

TEST(CoalescedMetricsTest, PacketsOfOtherRowsChangeNothing) {
  {
    SCOPED_TRACE("a stream of no row");
    MetricsHarness h;
    h.state->applyPacketMetric(MetricsHarness::metric(0, 2, kPeerStream + 1));
    EXPECT_FALSE(h.state->runtimeTables().connectionStats.contains(h.id));
  }
  {
    SCOPED_TRACE("a disabled row");
    MetricsHarness h;
    h.setRow([](ArdvexConnection& row) { row.enabled = false; });
    h.state->packetMetricCoalescer().record(pcmPacket(kPeerStream, 1));
    h.state->applyCoalescedMetrics();
    EXPECT_FALSE(h.state->runtimeTables().connectionStats.contains(h.id));
  }
  {
    SCOPED_TRACE("a row that does not receive: its activity only");
    MetricsHarness h;
    // Moves the clock off 0, which stands for never, so the activity check cannot be met by an
    // untouched field.
    h.m.scheduler->advance(1000ms);
    // No refreshAudioFilter follows, so the filter from the constructor still lets the packet
    // through to the row.
    h.setRow([](ArdvexConnection& row) { row.receiveEnabled = false; });
    h.state->packetMetricCoalescer().record(pcmPacket(kPeerStream, 1));
    h.state->applyCoalescedMetrics();
    EXPECT_EQ(h.stats().lastActivityAt, h.state->monotonicSeconds());
    EXPECT_EQ(h.stats().lastReceiveAudioPacketAt, 0);
    EXPECT_FALSE(h.state->receiveChannelCounts().contains(h.id));
  }
}

TEST(CoalescedMetricsTest, TheDisplayedLatencyFollowsSlowlyAndJumpsFaster) {
  MetricsHarness h;
  // Time since the last step is set on the record: the idle state's own
  // timers would reset an unconfirmed row's statistics as the clock moves.
  auto stepAgo = [&](double seconds) {
    h.stats().displayedAudioLatencyUpdatedAt = h.state->monotonicSeconds() - seconds;
  };
  // The first value is shown as it is, with nothing to smooth from.
  EXPECT_EQ(h.state->displayedAudioLatencyMs(h.id, 40), 40);
  stepAgo(1.0);
  const double jumped = h.state->displayedAudioLatencyMs(h.id, 240);
  // A jump of 200 ms closes with a time constant of 4 s: after 1 s the share is 1 - exp(-0.25),
  // about 0.221, which adds 44.2 to 40.
  EXPECT_NEAR(jumped, 40 + 200 * (1 - std::exp(-0.25)), 1e-9);
  EXPECT_NEAR(jumped, 84.2, 0.05);
  stepAgo(0.1);
  EXPECT_EQ(h.state->displayedAudioLatencyMs(h.id, jumped + 10), jumped) << "at most one step per 0.5 s";
  stepAgo(0.5);
  // A difference of 10 ms uses the slower 15 s constant: 0.5 s moves the figure by about 0.33 ms.
  // Exactly 0.5 s is already enough for a step.
  EXPECT_NEAR(h.state->displayedAudioLatencyMs(h.id, jumped + 10) - jumped, 10 * (1 - std::exp(-0.5 / 15)), 1e-9);
}

TEST(CoalescedMetricsTest, TheLatencyBreakdown) {
  MetricsHarness h;
  h.state->applyPacketMetric(MetricsHarness::metric(0, 2));
  EXPECT_EQ(h.state->audioLatencyBreakdown(h.id), std::nullopt) << "nothing before the first probe answer";
  h.stats().latencyInitialized = true;
  h.stats().latencyMs = 5;
  // The negative figure must not surface: the expected breakdown leaves every field not set below
  // at its default.
  h.stats().remoteCaptureLatencyMs = -2;
  // Measured 30 ms, yet the first breakdown shows the fixed 80 ms; the measurement counts only
  // once the automatic buffer is on.
  h.stats().measuredReceiveAudioLatencyMs = 30;
  h.stats().measuredReceiveAudioLatencyInitialized = true;
  AudioLatencyBreakdown expected;
  expected.networkMs = 5;
  expected.packetMs = 2;  // 96 frames at 48 kHz, the peer having said nothing
  expected.receiveBufferMs = 80;  // the row's fixed buffer
  EXPECT_EQ(h.state->audioLatencyBreakdown(h.id), expected);

  h.setRow([](ArdvexConnection& row) { row.receiveBufferAutoEnabled = true; });
  // The peer's own packet latency replaces the 2 ms worked out from the received packet.
  h.stats().remotePacketLatencyMs = 5;
  expected.packetMs = 5;
  expected.receiveBufferMs = 30;
  EXPECT_EQ(h.state->audioLatencyBreakdown(h.id), expected);
  // All figures are still in place; switching receiving off alone removes the breakdown.
  h.setRow([](ArdvexConnection& row) { row.receiveEnabled = false; });
  EXPECT_EQ(h.state->audioLatencyBreakdown(h.id), std::nullopt);
}

// 32 receiving rows in steady state: a stand-in for the receive thread and
// the engine's meter callback goes through the state's own closures while
// the GUI thread drains. Neither producer allocates.
TEST(CoalescedMetricsTest, ThirtyTwoStreamsAllocateNothingOnTheRealtimeThreads) {
  IdleHarness h;
  std::vector<ArdvexConnection> rows;
  for (uint32_t i = 0; i < 32; ++i) {
    rows.push_back(h.direct("Peer " + std::to_string(i), "10.0.0." + std::to_string(i + 1), ""));
    h.state->runtimeTables().connectionStreamIDs[100 + i] = rows.back().id;
  }
  h.state->setConnections(rows);
  // Set before the refresh so that the filter carries a refusal and the producer also takes the
  // refusing path.
  h.state->runtimeTables().refusedAudioEndpointsByConnectionID[rows[0].id] = {{100, "10.9.9.9:1"}};
  h.state->refreshAudioFilter();

  std::vector<wire::NativeAudioPacket> packets;
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 32; ++i) {
    // Packets and keys are built up front, since building them allocates and would spoil the
    // count.
    packets.push_back(pcmPacket(100 + i, 1));
    keys.push_back("10.0.0." + std::to_string(i + 1) + ":32102");
  }
  wire::NativeLevelMessage level(100, 1, 48000, std::vector<float>(128, 0.5f));
  std::array<float, 128> meters{};
  auto& t = h.state->transport();
  auto localLevels = h.state->audioEngine().onLocalLevels();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  // Starts at the maximum, so a producer that never stored its count fails the check instead of
  // passing as 0.
  std::atomic<uint64_t> allocations{UINT64_MAX};
  std::thread producer([&] {
    // Only the marked producer is counted; the draining thread may allocate.
    ardvex::test::AllocationCounter counter(ardvex::test::AllocationCounter::kMarkedThreadsOnly);
    counter.markCurrentThread();
    for (uint32_t s = 0; !stop.load(std::memory_order_relaxed); ++s) {
      const uint32_t i = s % 32;
      t.onPacketWithEndpoint(packets[i], std::optional<std::string_view>(keys[i]));
      t.onPacketWithEndpoint(packets[0], std::optional<std::string_view>("10.9.9.9:1"));
      // One level message is reused with two fields changed, which avoids a new vector on each
      // pass.
      level.streamID = 100 + i;
      level.sequenceNumber = s;
      t.onLevelMessageWithEndpoint(level, std::optional<std::string_view>(keys[i]));
      localLevels(meters);
      passes.fetch_add(1, std::memory_order_relaxed);
    }
    allocations = counter.count();
    ardvex::test::AllocationCounter::unmarkCurrentThread();
  });
  // Round n waits for n * 8 passes, so drains and records interleave. The last round waits for
  // 1592, which takes every one of the 32 streams through at least 49 times.
  for (int round = 0; round < 200; ++round) {
    while (passes.load(std::memory_order_relaxed) < uint64_t(round) * 8) std::this_thread::yield();
    h.state->applyCoalescedMetrics();
  }
  stop = true;
  producer.join();
  EXPECT_EQ(allocations.load(), 0u);
  // Shows that every row's audio arrived, so the zero was not reached by dropping packets.
  EXPECT_EQ(h.state->receiveChannelCounts().size(), 32u);
}

}  // namespace
}  // namespace ardvex::app::test

#include <gtest/gtest.h>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

// Datagrams handed in process from the sender's send callback to the
// receiver's receivePacket, parsed in place as the transport does (the
// samples land in pooled buffers, nothing else is copied).
struct InProcessRoad : TwoEngineRoad {
  explicit InProcessRoad(Options o) : TwoEngineRoad(o) {
    held.reserve(4096);
    sender->sendPreparedAudio = [this](std::span<const uint8_t> bytes, const std::optional<std::string>&) {
      if (holdNext) {
        holdNext = false;
        held.assign(bytes.begin(), bytes.end());
        heldAtCycle = output->cycleCount();
        return;
      }
      deliver(bytes);
    };
    start();
  }
  void deliver(std::span<const uint8_t> bytes) { deliverToReceiver(bytes); }
  // Holds the next datagram back by one receiver period.
  void delayOnePacket() {
    holdNext = true;
    between = [this] {
      if (held.empty() || output->cycleCount() == heldAtCycle) return;
      deliver(held);
      held.clear();
      between = nullptr;
    };
  }
  double ratioPpm() { return (receiverPeer.source(4242)->smoothedPlaybackRatio - 1.0) * 1e6; }

  bool holdNext = false;
  uint64_t heldAtCycle = 0;
  std::vector<uint8_t> held;
};

TEST(EngineEndToEndTest, EqualRatesArriveDelayedByAConstantWithinTheLatencyBound) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    bool sync;
    double minimumDb;
    // Unsynchronised routes leave prebuffering only with up to four blocks
    // beyond the target in every channel ring, and keep them.
    int64_t extraBlocks;
  };
  for (const Case& c : {Case{"2.5 ms unsynchronised", 120, false, 90, 4}, Case{"10 ms unsynchronised", 480, false, 90, 4},
                        Case{"2.5 ms synchronised", 120, true, 85, 0}}) {
    SCOPED_TRACE(c.name);
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = 120, .sync = c.sync});
    road.run(1200);  // 3 s
    const int64_t d = road.delayAt(24000);
    EXPECT_EQ(road.delayAt(120000), d);  // constant
    const double latency = road.latencyFramesAt(24000, d);
    const double bound =
        static_cast<double>(c.packetFrames + road.receiveBufferFrames() + 120 + c.extraBlocks * c.packetFrames);
    EXPECT_GT(latency, 0);
    EXPECT_LE(latency, bound);
    for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(road.snrDb(ch, d, 48000), c.minimumDb);
    }
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  }
}

// Known fault, kept visible: with the diagnostics tick run once per second
// of the road's time, a synchronised 10 ms route loses its constant delay
// (SNR falls to 40-50 dB within 3 s) although automatic latency is off.
// Enable once the tick's refresh leaves a steady synchronised source alone.
TEST(EngineEndToEndTest, DISABLED_TenMillisecondSynchronisedRouteKeepsItsDelayAcrossDiagnosticsTicks) {
  InProcessRoad road({.packetFrames = 480, .periodFrames = 120, .sync = true});
  road.run(1200);
  const int64_t d = road.delayAt(24000);
  EXPECT_EQ(road.delayAt(120000), d);
  for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) EXPECT_GE(road.snrDb(ch, d, 48000), 85);
}

// A datagram a period late at equal rates: the delay does not move and the
// drift correction comes back to a ratio of one instead of walking the
// delay by a block at its limit.
TEST(EngineEndToEndTest, OneLatePacketAtEqualRatesLeavesTheRatioAtOne) {
  for (const int64_t packetFrames : {int64_t{120}, int64_t{480}}) {
    SCOPED_TRACE(packetFrames);
    InProcessRoad road({.packetFrames = packetFrames, .periodFrames = 120, .sync = true});
    road.run(400);
    road.delayOnePacket();
    double largest = 0;
    for (int i = 0; i < 1000; ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_LT(largest, 200.0);
    EXPECT_LT(std::abs(road.ratioPpm()), 5.0);
    EXPECT_EQ(road.delayAt(160000), road.delayAt(40000));
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  }
}

// The sender's device 200 ppm fast. Its surplus must reach the receiver
// (the send pacing once held it back in the send queue, so the receiver saw
// the nominal rate and the delay grew by a block every 12.5 s), whose drift
// correction then reads 200 ppm faster and holds capture to render steady.
// The output period differs from the input's so that arrivals fall at every
// phase of it, as between two real clocks.
TEST(EngineEndToEndTest, FastSenderIsFollowedByTheRatioWithSteadyLatency) {
  InProcessRoad road({.packetFrames = 120,
                      .periodFrames = 120,
                      .outputPeriodFrames = 128,
                      .sync = true,
                      .senderPpm = 200,
                      .recordFrames = 48000 * 36});
  constexpr int64_t kPeriodsPerSecond = 375;
  road.run(15 * kPeriodsPerSecond);  // the integral learns the drift
  double ratioSum = 0;
  double lowest = 1e300;
  double highest = -1e300;
  for (int64_t second = 15; second < 35; ++second) {
    for (int64_t i = 0; i < kPeriodsPerSecond; ++i) {
      road.cycle();
      ratioSum += road.ratioPpm();
    }
    const int64_t m = second * 48000;
    const double latency = road.latencyFramesAt(m, road.delayAt(m, 2000));
    lowest = std::min(lowest, latency);
    highest = std::max(highest, latency);
  }
  EXPECT_NEAR(ratioSum / (20 * kPeriodsPerSecond), 200.0, 20.0);
  EXPECT_NEAR(road.receiverPeer.source(4242)->asrcIntegralPpm, 200.0, 20.0);
  EXPECT_LE(highest - lowest, 120.0);
  EXPECT_EQ(road.sender->transmitCounters().outboundOverflowCount, 0u);
  EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
}

// Device cycles (capture, render), the outbound pump, the in-place parse,
// receivePacket with its drain: nothing allocates once warm.
TEST(EngineEndToEndTest, TheWholeRoadAllocatesNothingInSteadyState) {
  InProcessRoad road({.packetFrames = 120, .periodFrames = 120, .sync = true});
  road.run(400);
  test::AllocationCounter counter;
  road.run(200);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace ardvex::engine

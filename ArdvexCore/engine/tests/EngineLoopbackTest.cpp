#include <gtest/gtest.h>

#include <complex>

#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

// Two engines on stepped fake devices, two sealed transports with FEC (8, 3)
// on loopback and a relay between them: the road of the engine end-to-end
// tests over real sockets.

TEST(EngineLoopbackTest, EqualRatesArriveDelayedByAConstant) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    bool sync;
    double minimumDb;
  };
  for (const Case& c : {Case{"2.5 ms unsynchronised", 120, false, 90}, Case{"10 ms unsynchronised", 480, false, 90},
                        Case{"2.5 ms synchronised", 120, true, 85}, Case{"10 ms synchronised", 480, true, 85}}) {
    SCOPED_TRACE(c.name);
    LoopbackEngineRoad road({.packetFrames = c.packetFrames, .periodFrames = 120, .sync = c.sync});
    road.run(1200);
    const int64_t d = road.delayAt(24000);
    EXPECT_EQ(road.delayAt(120000), d);
    for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(road.snrDb(ch, d, 48000), c.minimumDb);
    }
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
    EXPECT_EQ(road.receiver->playoutCounters().partialAssemblyLatePlayouts, 0u);
  }
}

// Datagrams held back up to half the receive buffer (two of four 2.5 ms
// blocks), overtaking one another: nothing is concealed and the output is
// the same as without.
TEST(EngineLoopbackTest, JitterUpToHalfTheBufferChangesNothingOnUnsynchronisedRoutes) {
  int64_t steady = 0;
  {
    LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120});
    road.run(800);
    steady = road.delayAt(24000);
  }
  LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120});
  road.relay.setPattern({.maxDelayPeriods = 2, .seed = 11});
  road.run(1200);
  EXPECT_EQ(road.delayAt(24000), steady);
  EXPECT_EQ(road.delayAt(120000), steady);
  for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_GE(road.snrDb(ch, steady, 48000), 90);
  }
  EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  EXPECT_EQ(road.receiver->playoutCounters().partialAssemblyLatePlayouts, 0u);
}

// Opus at 10 ms: each channel's tone arrives at its own frequency (it holds
// most of the channel's energy) and at its level within 1 dB.
TEST(EngineLoopbackTest, OpusTonesKeepTheirFrequencyAndLevel) {
  LoopbackEngineRoad road({.packetFrames = 480, .periodFrames = 120, .codec = Codec::opus});
  road.run(1200);
  for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
    SCOPED_TRACE(ch);
    const std::vector<float> out = road.played(ch);
    const double w = 2 * std::numbers::pi * TwoEngineRoad::frequency(ch) / TwoEngineRoad::kRate;
    std::complex<double> sum;
    double energy = 0;
    constexpr int64_t kFrom = 48000;
    constexpr int64_t kCount = 96000;
    for (int64_t n = kFrom; n < kFrom + kCount; ++n) {
      const double x = out[static_cast<size_t>(n)];
      sum += x * std::polar(1.0, -w * static_cast<double>(n));
      energy += x * x;
    }
    const double amplitude = 2 * std::abs(sum) / kCount;
    EXPECT_NEAR(20 * std::log10(amplitude / 0.5), 0.0, 1.0);
    EXPECT_GT(amplitude * amplitude / 2 / (energy / kCount), 0.8);
  }
  EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
}

// The sending thread's transport path (sealing, parity, sendmmsg, the level
// send), the relay's settled hand-over, the receive thread (opening, FEC,
// receivePacket with its drain) and the render: nothing allocates once warm.
TEST(EngineLoopbackTest, TheWholeRoadAllocatesNothingInSteadyState) {
  LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120, .sync = true});
  road.run(400);
  test::AllocationCounter counter;
  road.onReceiveThreadContext.store(&counter);
  road.onReceiveThreadOnce.store([](void* c) { static_cast<test::AllocationCounter*>(c)->markCurrentThread(); });
  road.run(200);
  EXPECT_EQ(road.onReceiveThreadOnce.load(), nullptr);  // the receive thread was counted
  EXPECT_EQ(counter.count(), 0u);
  road.run(1);  // no counter is left marked
}

// Known faults, kept visible; enable once fixed.
// - A datagram lost and rebuilt from parity arrives a block or two late (its
//   group's parity follows the eighth member, and the receiver holds a
//   decodable group 5 ms for the original); on a 10 ms buffer the queue then
//   passes the latency cap (target 6 + headroom 2 blocks while an
//   unsynchronised route keeps up to four more), blocks are dropped and the
//   delay moves; on 20 ms some assemblies still play partly late and the
//   SNR stays near 29 dB. Every datagram is rebuilt (the receiver gets all
//   of them) and at 1 % loss no group is unrecoverable.
// - A synchronised route with datagrams reordered by up to two periods loses
//   its constant delay.
TEST(EngineLoopbackTest, DISABLED_ParityRebuildsLossesWithoutConcealment) {
  for (const double loss : {0.01, 0.05}) {
    SCOPED_TRACE(loss);
    LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120});
    road.relay.setPattern({.lossFraction = loss, .seed = 7});
    road.run(1200);
    const int64_t d = road.delayAt(24000);
    EXPECT_EQ(road.delayAt(120000), d);
    for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) EXPECT_GE(road.snrDb(ch, d, 48000), 90);
  }
}

TEST(EngineLoopbackTest, DISABLED_JitterUpToHalfTheBufferChangesNothingOnSynchronisedRoutes) {
  LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120, .sync = true});
  road.relay.setPattern({.maxDelayPeriods = 2, .seed = 11});
  road.run(1200);
  const int64_t d = road.delayAt(24000);
  EXPECT_EQ(road.delayAt(120000), d);
  for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) EXPECT_GE(road.snrDb(ch, d, 48000), 85);
}

}  // namespace
}  // namespace ardvex::engine

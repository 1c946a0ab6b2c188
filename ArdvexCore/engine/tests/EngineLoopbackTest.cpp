#include <gtest/gtest.h>

#include <complex>

#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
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
// the same as without (an unsynchronised route keeps the very delay). On a
// synchronised route the drift correction reads no drift in that jitter:
// the ratio stays within the 20 ppm of one clock from the start, every
// tone keeps its frequency and the delay is constant. Several relay seeds,
// so that no lucky pattern passes it.
// Regressions (synchronised): a sequence counted as cushion from its first
// fragment, so one or two sequences whose last fragments were still on
// their way read as surplus; the ratio went to 1800 ppm and the reader
// thinned the playout to a block, less than a fragment may come late, and
// concealed. Then, with most seeds, the highest cushion of a window missed
// the on-time case, read a block short and was slewed at -115 ppm for 20 s.
TEST(EngineLoopbackTest, JitterUpToHalfTheBufferChangesNothing) {
  struct Case {
    const char* name;
    bool sync;
    double minimumDb;
  };
  for (const Case& c : {Case{"unsynchronised", false, 90}, Case{"synchronised", true, 85}}) {
    SCOPED_TRACE(c.name);
    int64_t steady = 0;
    {
      LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120, .sync = c.sync});
      road.run(800);
      steady = road.delayAt(24000);
    }
    for (const uint32_t seed : {11u, 12u, 13u, 14u, 15u}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed);
      LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120, .sync = c.sync});
      road.relay.setPattern({.maxDelayPeriods = 2, .seed = seed});
      double largestPpm = 0;
      for (int i = 0; i < 1200; ++i) {
        road.cycle();
        if (c.sync && road.receiverPeer.source(4242)) largestPpm = std::max(largestPpm, std::abs(road.ratioPpm()));
      }
      const int64_t d = road.delayAt(24000);
      EXPECT_EQ(road.delayAt(120000), d);
      if (c.sync) {
        // The reader keeps the cushion it has when everything comes on
        // time, and a sequence of many fragments seldom has all of them on
        // time: it may settle up to the jitter's two periods later than
        // without.
        EXPECT_GE(d, steady);
        EXPECT_LE(d, steady + 240);
      } else {
        EXPECT_EQ(d, steady);
      }
      for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_GE(road.snrDb(ch, d, 48000), c.minimumDb);
      }
      EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
      EXPECT_EQ(road.receiver->playoutCounters().partialAssemblyLatePlayouts, 0u);
      if (c.sync) {
        EXPECT_LE(largestPpm, 20.0);
        EXPECT_LT(std::abs(road.ratioPpm()), 1.0);
      }
    }
  }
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

// The sequences the receiver played with channels missing, dropped for
// missing coverage or skipped past, from the event lines of a run.
std::vector<uint32_t> incompleteSequences(const std::string& log) {
  std::vector<uint32_t> out;
  for (const char* event : {"partial-assembly-late", "assembly-missing-coverage", "sequence-gap-expired"}) {
    const std::string key = std::string("event=") + event + " stream=4242 expected=";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      const auto expected = static_cast<uint32_t>(std::stoul(log.substr(at + key.size())));
      const size_t c = log.find("candidate=", at);
      const auto candidate = static_cast<uint32_t>(std::stoul(log.substr(c + 10)));
      // A gap line names the first skipped sequence and the one played
      // after the gap; the others name the incomplete sequence twice.
      for (uint32_t q = expected; q <= candidate; ++q) {
        if (q < candidate || expected == candidate) out.push_back(q);
      }
    }
  }
  return out;
}

// At 1 % and 5 % random loss FEC (8, 3) rebuilds every datagram it can
// (each one a few periods late) in time: the render never runs dry and the
// delay stays put. A group that lost more than its three parities leaves
// its sequences incomplete; their missing channels are concealed there
// alone, and everything else arrives exact.
TEST(EngineLoopbackTest, ParityRebuildsLossesWithoutConcealment) {
  struct Case {
    double loss;
    size_t mostIncomplete;
  };
  for (const Case c : {Case{0.01, 0}, Case{0.05, 4}}) {
    SCOPED_TRACE(c.loss);
    LoopbackEngineRoad road({.packetFrames = 120, .periodFrames = 120});
    road.relay.setPattern({.lossFraction = c.loss, .seed = 7});
    const std::string log = loggedDuring([&] { road.run(1200); });
    ASSERT_GT(road.relay.dropped(), 0u);
    EXPECT_EQ(occurrences(log, "event=rx-render-conceal"), 0u);  // the render never ran dry
    const std::vector<uint32_t> incomplete = incompleteSequences(log);
    EXPECT_LE(incomplete.size(), c.mostIncomplete);
    const int64_t d = road.delayAt(24000);
    EXPECT_EQ(road.delayAt(120000), d);
    // Each incomplete sequence's block at the output, with a block either
    // side for the concealment's fade in and out.
    std::vector<std::pair<int64_t, int64_t>> excluded;
    for (const uint32_t q : incomplete) {
      const int64_t at = static_cast<int64_t>(q) * 120 + d;
      excluded.emplace_back(at - 120, at + 240);
    }
    for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(road.snrDbOutside(ch, d, 48000, excluded), 90);
    }
  }
}

}  // namespace
}  // namespace ardvex::engine

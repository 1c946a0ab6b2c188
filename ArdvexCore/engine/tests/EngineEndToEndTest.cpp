#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <numbers>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

struct InProcessRoad : InProcessEngineRoad {
  explicit InProcessRoad(Options o) : InProcessEngineRoad(o) {
    held.reserve(4096);
    hold = [this](std::span<const uint8_t> bytes) {
      if (!holdNext) return false;
      holdNext = false;
      held.assign(bytes.begin(), bytes.end());
      heldAtCycle = output->cycleCount();
      return true;
    };
  }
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

  bool holdNext = false;
  uint64_t heldAtCycle = 0;
  std::vector<uint8_t> held;
};

TEST(EngineEndToEndTest, EqualRatesArriveDelayedByAConstantWithinTheLatencyBound) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    uint32_t periodFrames;
    bool sync;
    double minimumDb;
    // Unsynchronised routes leave prebuffering only with up to four blocks
    // beyond the target in every channel ring (a new source's first target
    // counts as raised and holds it to the deeper unsynchronised exit), and
    // keep them: the deepest a channel ring may hold lies above. The
    // loopback runs under jitter and parity repair lean on that surplus.
    int64_t extraBlocks;
  };
  // Periods of 128 frames against 120-frame packets: arrivals at every
  // phase of the output period.
  for (const Case& c : {Case{"2.5 ms unsynchronised", 120, 120, false, 90, 4},
                        Case{"10 ms unsynchronised", 480, 120, false, 90, 4},
                        Case{"2.5 ms unsynchronised, 128-frame periods", 120, 128, false, 90, 4},
                        Case{"2.5 ms synchronised", 120, 120, true, 85, 0}}) {
    SCOPED_TRACE(c.name);
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = c.sync});
    road.run(1200);  // 3 s or more
    const int64_t d = road.delayAt(24000);
    EXPECT_EQ(road.delayAt(120000), d);  // constant
    const double latency = road.latencyFramesAt(24000, d);
    const double bound = static_cast<double>(c.packetFrames + road.receiveBufferFrames() + c.periodFrames +
                                             c.extraBlocks * c.packetFrames);
    EXPECT_GT(latency, 0);
    EXPECT_LE(latency, bound);
    for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(road.snrDb(ch, d, 48000), c.minimumDb);
    }
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  }
}

// A synchronised source's channel rings take no audio while it plays from
// its playout; a switch to unsynchronised playout hands them what the
// playout had not played, so the tone goes on at the delay it had instead
// of stopping for the length of the buffer.
TEST(EngineEndToEndTest, ASwitchToUnsynchronisedPlayoutGoesOnWhereThePlayoutWas) {
  for (const int64_t bufferMs : {10, 200}) {
    SCOPED_TRACE(bufferMs);
    InProcessRoad road({.packetFrames = 120, .periodFrames = 128, .sync = true, .receiveBufferMs = static_cast<double>(bufferMs)});
    road.run(375);  // 1 s
    const auto switchedAt = static_cast<int64_t>(road.output->cycleCount()) * 128;
    const int64_t d = road.delayAt(switchedAt - 2400, 15000);
    auto source = road.receiverPeer.source(4242);
    for (const auto& channel : source->receiveChannels) ASSERT_EQ(channel->ringPagesHighWater(), 0);
    CoreAudioPCMBridge::ReceiveRouteTable routes(TwoEngineRoad::kChannels);
    for (uint32_t c = 0; c < TwoEngineRoad::kChannels; ++c) {
      PCMReceiveRoute r;
      r.streamID = 4242;
      r.receiveChannel = static_cast<int>(c + 1);
      r.syncEnabled = false;
      routes[c].push_back(r);
    }
    road.receiver->applyReceiveRouteUpdate(routes);
    road.run(375);
    EXPECT_FALSE(source->syncEnabled.get());
    for (uint32_t ch = 0; ch < 3; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(road.snrDb(ch, d, switchedAt + 128, switchedAt + 4800), 60.0);
    }
  }
}

// The diagnostics tick runs after a render, a quarter block below where the
// receive path samples the depth of a 10 ms route on 2.5 ms periods; its
// refresh once replaced that sample, and the drift correction walked the
// read position (SNR fell to 30-40 dB within 3 s) at equal rates.
TEST(EngineEndToEndTest, TenMillisecondSynchronisedRouteKeepsItsDelayAcrossDiagnosticsTicks) {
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

// A sender away for half a second (its datagrams lost) that then resumes,
// at equal clocks, with output periods equal to the packet's and beating
// against it: the drift correction stays within 50 ppm of one, before the
// gap and from two seconds after it, and nothing is concealed then.
// Regression: steering the pending depth sampled at arrivals, which carried
// the render's phase within its period, the ratio swung by up to 1000 ppm at
// 256-frame periods; and what the drain gathered while it waited on the gap
// took 20 s to steer away, at up to 1700 ppm.
TEST(EngineEndToEndTest, RatioStaysAtOneAroundASenderGap) {
  for (const uint32_t period : {240u, 256u}) {
    SCOPED_TRACE(period);
    InProcessRoad road({.packetFrames = 240, .periodFrames = 240, .outputPeriodFrames = period, .sync = true});
    // What the device engine's output proc records: the targets then cover
    // an output period.
    road.receiver->recordHALOutputCallback(period, 0);
    const int64_t perSecond = 48000 / period;
    const auto largestRatioOver = [&](int64_t periods) {
      double largest = 0;
      for (int64_t i = 0; i < periods; ++i) {
        road.cycle();
        largest = std::max(largest, std::abs(road.ratioPpm()));
      }
      return largest;
    };
    road.run(perSecond);
    EXPECT_LE(largestRatioOver(2 * perSecond), 50.0) << "before the gap";
    road.hold = [](std::span<const uint8_t>) { return true; };
    road.run(perSecond / 2);
    road.hold = nullptr;
    road.run(2 * perSecond);
    const uint64_t conceals = road.receiver->playoutCounters().jitterConceals;
    EXPECT_LE(largestRatioOver(6 * perSecond), 50.0) << "after the gap";
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, conceals);
  }
}

// Regression: a synchronised stream whose datagrams stop (its sender's
// input unplugged) left the reader held at the writer's frontier, reading
// one position for every frame: the output kept that sample as a constant
// for as long as the stream stayed away. It is concealed now: a decaying
// hold, then silence.
TEST(EngineEndToEndTest, SynchronisedStreamThatStopsFallsSilent) {
  InProcessRoad road({.packetFrames = 120, .periodFrames = 120, .sync = true});
  road.run(400);
  road.hold = [](std::span<const uint8_t>) { return true; };
  road.run(800);
  for (uint32_t ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(ch);
    const std::vector<float> out = road.played(ch);
    ASSERT_GE(out.size(), 96000u);
    EXPECT_NE(out[24000], 0.0f) << "the tones played first";
    for (size_t n = out.size() - 48000; n < out.size(); ++n) ASSERT_EQ(out[n], 0.0f) << n;
  }
}

// The sender's device 200 ppm fast. Its surplus must reach the receiver
// (the send pacing once held it back in the send queue, so the receiver saw
// the nominal rate and the delay grew by a block every 12.5 s), whose drift
// correction then reads 200 ppm faster and holds capture to render steady.
// The output period differs from the input's so that arrivals fall at every
// phase of it, as between two real clocks. In process, and over the sealed
// loopback transports (uncorrected the delay would drift 192 frames in the
// 20 s measured).
TEST(EngineEndToEndTest, FastSenderIsFollowedByTheRatioWithSteadyLatency) {
  const TwoEngineRoad::Options options{.packetFrames = 120,
                                       .periodFrames = 120,
                                       .outputPeriodFrames = 128,
                                       .sync = true,
                                       .senderPpm = 200,
                                       .recordFrames = 48000 * 36};
  const auto check = [](TwoEngineRoad& road) {
    // Fifteen seconds for the integral to learn the drift, then twenty measured.
    const TwoEngineRoad::DriftRun drift = road.runDrift(15, 35);
    EXPECT_NEAR(drift.meanRatioPpm, 200.0, 20.0);
    EXPECT_NEAR(road.receiverPeer.source(4242)->asrcIntegralPpm, 200.0, 20.0);
    EXPECT_LE(drift.latencySpreadFrames, 120.0);
    EXPECT_EQ(road.sender->transmitCounters().outboundOverflowCount, 0u);
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  };
  {
    SCOPED_TRACE("in process");
    InProcessRoad road(options);
    check(road);
  }
  {
    SCOPED_TRACE("loopback");
    LoopbackEngineRoad road(options);
    check(road);
  }
}

// The level (dBFS) of the `hz` tone in `count` frames of `x` from `from`,
// under a Hann window scaled so that a tone keeps its level.
double hannLevelDb(const std::vector<float>& x, size_t from, size_t count, double hz, double rate) {
  double re = 0;
  double im = 0;
  for (size_t n = 0; n < count; ++n) {
    const double w = 1 - std::cos(2 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(count));
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
    re += w * x[from + n] * std::cos(phase);
    im -= w * x[from + n] * std::sin(phase);
  }
  return 20 * std::log10(std::max(2 * std::hypot(re, im) / static_cast<double>(count), 1e-12));
}

// Each of the road's first four channels, over the second of output from
// `fromSecond` (after `fromFrame`), carries none of the others' tones and,
// with `ownLevel`, its own at its level.
void expectEachChannelClean(const TwoEngineRoad& road, size_t fromSecond, size_t fromFrame = 0, bool ownLevel = true) {
  const auto rate = static_cast<size_t>(road.options.outputRate);
  for (uint32_t ch = 0; ch < 4; ++ch) {
    SCOPED_TRACE(ch);
    const std::vector<float> played = road.played(ch);
    ASSERT_GE(played.size(), fromFrame + (fromSecond + 1) * rate);
    for (uint32_t k = 0; k < 4; ++k) {
      const double level =
          hannLevelDb(played, fromFrame + fromSecond * rate, rate, TwoEngineRoad::frequency(k), road.options.outputRate);
      if (k != ch) {
        EXPECT_LT(level, -100) << "tone of channel " << k;
      } else if (ownLevel) {
        EXPECT_NEAR(level, 20 * std::log10(0.5), 0.1);
      }
    }
  }
}

// Four channels of a 48 kHz stream between devices at 44.1 kHz on either
// or both ends: every channel plays its own tone at its level and none of
// the others. A second under a Hann window keeps each tone's leakage into
// its neighbours' frequencies far below the floor.
TEST(EngineEndToEndTest, DevicesAtAnotherRateKeepEachChannelClean) {
  struct Case {
    const char* name;
    double inputRate;
    double outputRate;
    int64_t streamRate = 48000;
    int64_t packetFrames = 120;
  };
  for (const Case& c : {Case{"both at 48 kHz", 48000, 48000}, Case{"input at 44.1 kHz", 44100, 48000},
                        Case{"output at 44.1 kHz", 48000, 44100}, Case{"both at 44.1 kHz", 44100, 44100},
                        Case{"both and the stream at 44.1 kHz", 44100, 44100, 44100, 220}}) {
    SCOPED_TRACE(c.name);
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = 120, .sync = true, .recordFrames = 48000 * 5,
                        .channels = 4, .inputRate = c.inputRate, .outputRate = c.outputRate,
                        .streamRate = c.streamRate});
    // Three seconds to settle, one heard.
    road.run(static_cast<int64_t>(c.outputRate) / 120 * 4 + 10);
    expectEachChannelClean(road, 3);
  }
}

// The receiver's device moves from 48 to 44.1 kHz under a running stream
// of four channels, as when the graph's rate changes: no channel carries
// another's tone. Its own is not measured: after the restart the drift
// correction swings the ratio for tens of seconds, which moves each tone a
// little off its frequency.
TEST(EngineEndToEndTest, APlaybackRateChangeKeepsEachChannelClean) {
  InProcessRoad road({.packetFrames = 120, .periodFrames = 120, .sync = true, .recordFrames = 48000 * 8, .channels = 4});
  road.run(400 * 2);
  const size_t before = road.played(0).size();
  road.receiverPeer.setPlaybackOutputActive(false);
  const double rate = 44100;
  ASSERT_EQ(road.output->setPropertyData(audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate),
                                         sizeof rate, &rate),
            audio::kAudioOK);
  road.receiver->setPlaybackSampleRate(44100);
  road.receiverPeer.setPlaybackOutputActive(true);
  road.options.outputRate = rate;
  road.run(static_cast<int64_t>(rate) / 120 * 4 + 10);
  expectEachChannelClean(road, 3, before, false);
}

// An output restart resets the playing stream's playout; its next fill
// plays again at its level. Regression: a fill held until it was whole
// counted against the reader's position from before the reset, which the
// held render never gave up, so it never came whole and stayed silent.
TEST(EngineEndToEndTest, AStreamPlaysAgainAfterAnOutputRestart) {
  InProcessRoad road({.packetFrames = 120, .periodFrames = 120, .sync = true, .recordFrames = 48000 * 5, .channels = 4});
  road.run(400);
  const size_t before = road.played(0).size();
  road.receiver->setPlaybackOutputActive(false, "hal-output-restart", false);
  road.receiver->setPlaybackOutputActive(true, "hal-output-restart", false);
  road.run(400 * 3);
  expectEachChannelClean(road, 2, before);
}

// Device cycles (capture, render), the outbound pump, the in-place parse,
// receivePacket with its drain: nothing allocates or frees once warm, on
// one clock (the reader copies), between two (it reads through its filter)
// and where that filter converts the rate as well (48 kHz rendered at 44.1
// kHz, and a 44.1 kHz stream rendered at 48), or a capture converter runs.
TEST(EngineEndToEndTest, TheWholeRoadAllocatesNothingInSteadyState) {
  struct Case {
    const char* name;
    double senderPpm;
    double inputRate = 48000;
    double outputRate = 48000;
    int64_t streamRate = 48000;
    int64_t packetFrames = 120;
  };
  for (const Case& c : {Case{"one clock", 0}, Case{"sender 100 ppm fast", 100},
                        Case{"rendered at 44.1 kHz, sender 100 ppm slow", -100, 48000, 44100},
                        Case{"a 44.1 kHz stream rendered at 48 kHz", 100, 44100, 48000, 44100, 220},
                        Case{"captured at 44.1 kHz", 100, 44100}}) {
    SCOPED_TRACE(c.name);
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = 120, .sync = true, .senderPpm = c.senderPpm, .recordFrames = 0,
                        .inputRate = c.inputRate, .outputRate = c.outputRate, .streamRate = c.streamRate});
    // Past the drift correction's lock (2 s at most here), up to a second's
    // tick; then short of the next, whose diagnostics are the control
    // thread's.
    road.run(4 * 400);
    test::AllocationCounter counter;
    road.run(390);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(counter.freeCount(), 0u);
  }
}

// 128 channels of PCM 24 at 2.5 ms are 43 datagrams a packet time; a
// graph period of 1024 or 2048 frames hands the outbound worker 9 to 18
// packet times at once, several hundred datagrams queued together. The
// send pool is grown for that when the session is installed, so none of
// them takes heap storage on the outbound thread.
TEST(EngineEndToEndTest, ManyChannelsInLongDevicePeriodsSendFromThePool) {
  for (const uint32_t period : {1024u, 2048u}) {
    SCOPED_TRACE(::testing::Message() << period << "-frame periods");
    InProcessRoad road({.packetFrames = 120, .periodFrames = period, .sync = true, .recordFrames = 4096, .channels = 128});
    road.run(3 * 48000 / period);
    const CoreAudioPCMBridge::TransmitCounters sent = road.sender->transmitCounters();
    EXPECT_EQ(sent.sendPoolFallbackCount, 0u);
    // Every packet time went out but those of the last period.
    EXPECT_GE(sent.txInstrumentationPacketCount, (3u * 48000u / period - 1u) * period / 120u);
  }
}

}  // namespace
}  // namespace ardvex::engine

namespace ardvex::engine {
namespace {

// Voice round trip through two streams at once: the sender's pre-emphasis
// and each stream's own de-emphasis give a constant 0.5 back as 0.5 on every
// channel. One de-emphasis state shared by all streams fed one stream's
// previous samples into the other's channels of the same number.
TEST(EngineEndToEndTest, VoiceStreamsEachKeepTheirOwnDeEmphasis) {
  InProcessEngineRoad road({.packetFrames = 120, .periodFrames = 120, .codec = Codec::voice, .channels = 4, .streams = 2});
  road.input->setInputScript([](uint64_t, uint32_t count, uint32_t channel, float* samples) {
    for (uint32_t f = 0; f < count; ++f) samples[f] = channel < 2 ? 0.5f : -0.25f;
  });
  road.run(800);
  for (uint32_t ch = 0; ch < 4; ++ch) {
    SCOPED_TRACE(ch);
    const std::vector<float> out = road.played(ch);
    const float expected = ch < 2 ? 0.5f : -0.25f;
    for (size_t n = 48000; n < 96000; n += 97) ASSERT_NEAR(out[n], expected, 1e-4f) << n;
  }
}

}  // namespace
}  // namespace ardvex::engine

namespace ardvex::engine {
namespace {

// The channel's tone fitted (amplitude and phase at its frequency, least
// squares) over each block of `blockFrames` of `x` in [from, to): the
// lowest ratio of the fitted tone to what is left, in dB.
double worstBlockSnrDb(const std::vector<float>& x, double hz, double rate, size_t from, size_t to, size_t blockFrames) {
  double worst = 1e300;
  to = std::min(to, x.size());
  for (size_t b = from; b + blockFrames <= to; b += blockFrames) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t n = b; n < b + blockFrames; ++n) {
      const double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
      const double s = std::sin(phase), c = std::cos(phase);
      ss += s * s;
      sc += s * c;
      cc += c * c;
      xs += x[n] * s;
      xc += x[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, q = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;
    for (size_t n = b; n < b + blockFrames; ++n) {
      const double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
      const double fitted = a * std::sin(phase) + q * std::cos(phase);
      signal += fitted * fitted;
      noise += (x[n] - fitted) * (x[n] - fitted);
    }
    worst = std::min(worst, 10 * std::log10(signal / std::max(noise, 1e-30)));
  }
  return worst;
}

// A sender whose datagrams reach the receiver `late` seconds after they
// were sent (a loaded machine holding its threads up): each is handed over,
// in order, at the first of the receiver's periods that starts that long
// after it went out.
struct LateArrivals {
  explicit LateArrivals(InProcessRoad& road) {
    road.hold = [this, &road](std::span<const uint8_t> bytes) {
      held.emplace_back(road.clock.function()(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
      return true;
    };
    road.between = [this, &road] {
      const double now = road.clock.function()();
      size_t n = 0;
      while (n < held.size() && held[n].first + late <= now) road.deliver(held[n++].second);
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    };
  }
  double late = 0;
  std::vector<std::pair<double, std::vector<uint8_t>>> held;
};

// What a road on one clock that lost nothing shows from frame `from` on,
// two channels: no silence written, nothing concealed, the ratio within 20
// ppm of one all along (`largestPpm`), nothing kept in the integral, and
// every 100 ms block of each tone at 60 dB or better.
void expectNothingMoved(InProcessRoad& road, const ReceiveSourceRuntime& source, int64_t silenceBefore, size_t from,
                        double largestPpm) {
  EXPECT_EQ(source.playout.diagSilenceFilledFrames(), silenceBefore);
  EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  EXPECT_LE(largestPpm, 20.0);
  EXPECT_LT(std::abs(source.asrcIntegralPpm.get()), 1.0);
  const size_t to = size_t(road.output->cycleCount()) * road.options.periodFrames;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from, to - 4800, 4800), 60);
  }
}

// One clock on both ends, with the periods a graph hands out (1024 and
// 2048 frames: several packets a period, in bursts whose phases the
// periods run through only every 15 periods), and the sender's paced
// datagrams spread over each period as its outbound thread spreads them.
// Once settled the drift correction reads at a ratio of one (within 20
// ppm) and every 100 ms block of every channel is clean. Regression: it
// steered the highest cushion of one or two quarter-second windows, which
// met a different part of that cycle each time: the ratio swung by up to
// 150 ppm and blocks fell to 37-50 dB.
TEST(EngineEndToEndTest, OneClockAtGraphPeriodsKeepsTheRatioAtOneAndEveryBlockClean) {
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
    double bufferMs;
  };
  constexpr int64_t kSettleSeconds = 4;
  constexpr int64_t kMeasuredSeconds = 4;
  for (const Case c : {Case{120, 1024, 80}, Case{480, 1024, 200}, Case{120, 2048, 200}, Case{480, 2048, 80}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, " + std::to_string(c.periodFrames) +
                 "-frame periods, " + std::to_string(static_cast<int>(c.bufferMs)) + " ms buffer");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * (kSettleSeconds + kMeasuredSeconds + 1), .receiveBufferMs = c.bufferMs,
                        .channels = 4, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / c.periodFrames; };
    road.run(periods(kSettleSeconds));
    double largest = 0;
    for (int64_t i = 0; i < periods(kMeasuredSeconds); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_LE(largest, 20.0);
    for (uint32_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, 48000 * kSettleSeconds,
                                48000 * (kSettleSeconds + kMeasuredSeconds), 4800),
                85);
    }
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  }
}

// A graph that loses one cycle of the render leaves the receiver a period
// more of cushion for good, one that loses a cycle of the sender's capture
// a period less: steps, not drift. Lost in the first seconds an excess is
// skipped with the start's settling, later on its own, and a shortfall
// leaves a gap before the later blocks, played as a lost packet; either
// way the correction, back at one, steers nothing and keeps nothing of it.
// Regressions: a step was steered away at up to 3000 ppm for seconds (five
// cents off); an early one left the integral it gathered meanwhile, and the
// ratio stayed off one for good (16 ppm between two programs on one graph:
// a 4 kHz tone read at 39 dB).
TEST(EngineEndToEndTest, ACycleTheGraphLostIsSettledNotSteered) {
  struct Case {
    uint32_t periodFrames;
    int64_t lostAtSeconds;
    bool atTheSender;
  };
  for (const Case c : {Case{1024, 1, false}, Case{1024, 4, false}, Case{2048, 1, false}, Case{2048, 4, false},
                       Case{1024, 1, true}, Case{1024, 4, true}, Case{2048, 4, true}, Case{256, 0, true},
                       Case{256, 1, true}, Case{256, 4, true}, Case{256, 1, false}, Case{256, 4, false},
                       Case{384, 4, true}, Case{384, 4, false}}) {
    SCOPED_TRACE(std::to_string(c.periodFrames) + "-frame periods, " + (c.atTheSender ? "capture" : "render") +
                 " cycle lost at " + std::to_string(c.lostAtSeconds) + " s");
    InProcessRoad road({.packetFrames = 480, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * 12, .receiveBufferMs = 80, .channels = 4, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / c.periodFrames; };
    road.run(periods(c.lostAtSeconds));
    if (c.atTheSender) {
      road.loseInputCycle();
    } else {
      road.loseOutputCycle();
    }
    road.run(periods(6 - c.lostAtSeconds));
    double largest = 0;
    for (int64_t i = 0; i < periods(4); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_LE(largest, 1.0);
    const size_t from = size_t(road.output->cycleCount() - uint64_t(periods(4))) * c.periodFrames;
    for (uint32_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from, from + 48000 * 4 - 4800,
                                4800),
                85);
    }
  }
}

// One graph carrying both programs under load: the sender's datagrams go
// out on time or, for runs of 0.2 to 3 s, up to 4 ms late, and the graph
// loses one cycle of the sender's capture, of the receiver's render, or of
// both at once. Every leg timed on the sender's or the output device's
// frames steps by a period; none of that is a rate. The ratio may not
// leave one clock by more than 20 ppm, and is exactly one again within 10
// s of the loss. Regression: the arrivals took the capture cycle's step
// 100 us short (measured against windows the load had lifted), read it as
// a drift of -5 ppm claiming 0.25 and were taken over the legs that read
// one clock; through two programs the pitch went to -29 ppm and stayed.
TEST(EngineEndToEndTest, ACycleLostOnOneClockUnderLoadLeavesTheRatioAtExactlyOne) {
  enum class Lost { capture, render, both };
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
    double lostAtSeconds;
    Lost lost;
  };
  constexpr double kBackWithinSeconds = 10;
  constexpr double kHeldSeconds = 4;
  for (const Case c : {Case{480, 1024, 3, Lost::both}, Case{480, 1024, 9, Lost::both}, Case{480, 1024, 9, Lost::capture},
                       Case{480, 1024, 9, Lost::render}, Case{120, 128, 3, Lost::both}, Case{120, 128, 9, Lost::both},
                       Case{120, 128, 9, Lost::capture}, Case{120, 128, 9, Lost::render}}) {
    const char* side = c.lost == Lost::capture ? "capture" : c.lost == Lost::render ? "render" : "capture and render";
    SCOPED_TRACE(std::to_string(c.periodFrames) + "-frame periods, " + std::to_string(c.packetFrames) +
                 "-frame packets, " + side + " cycle lost at " + std::to_string(c.lostAtSeconds) + " s");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000, .receiveBufferMs = 5, .channels = 4, .senderSubsteps = 16});
    road.receiver->updateReceiveBuffers({{4242, 5}}, {{4242, true}}, {});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    road.holdAsALoadedSender(7);
    const auto periods = [&](double seconds) { return static_cast<int64_t>(seconds * 48000 / c.periodFrames); };
    road.run(periods(c.lostAtSeconds));
    if (c.lost != Lost::render) road.loseInputCycle();
    if (c.lost != Lost::capture) road.loseOutputCycle();
    double largest = 0;
    double lastOff = 0;
    for (int64_t i = 0; i < periods(kBackWithinSeconds + kHeldSeconds); ++i) {
      road.cycle();
      const double ratio = road.ratioPpm();
      largest = std::max(largest, std::abs(ratio));
      if (ratio != 0) lastOff = static_cast<double>(i + 1) * c.periodFrames / 48000;
    }
    EXPECT_LE(largest, 20.0);
    EXPECT_LT(lastOff, kBackWithinSeconds) << "the ratio was last off one clock " << lastOff << " s after the loss";
  }
}

// A graph period as long as the receive buffer is short: 2048-frame
// periods against an 80 ms buffer (3840 frames, less than two periods), or
// 1024 against 40 ms. A capture cycle the graph loses (as a stalled graph
// does on its way back) takes a period from the cushion; the stream's tone
// runs on over the captured frames, so nothing may be heard of it: no
// silence, no concealment, the ratio at one and every 100 ms block clean.
// Regression: the smallest playout target held 5 ms beyond the output
// buffer, so the cushion left was less than the next call: the render ran
// dry, the epoch was moved on for the rest a quarter second to a second
// later (a second gap) and the ratio swung by up to 280 ppm between them;
// two programs on one graph dropped out together.
TEST(EngineEndToEndTest, ACaptureCycleLostAtALongGraphPeriodLeavesNoGap) {
  struct Case {
    uint32_t periodFrames;
    double bufferMs;
    int64_t lostAtSeconds;
  };
  constexpr int64_t kSeconds = 10;
  for (const Case c : {Case{2048, 80, 1}, Case{2048, 80, 4}, Case{2048, 80, 7}, Case{1024, 40, 4}}) {
    SCOPED_TRACE(std::to_string(c.periodFrames) + "-frame periods, " + std::to_string(static_cast<int>(c.bufferMs)) +
                 " ms buffer, capture cycle lost at " + std::to_string(c.lostAtSeconds) + " s");
    InProcessRoad road({.packetFrames = 480, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * (kSeconds + 1), .receiveBufferMs = c.bufferMs, .channels = 4,
                        .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / c.periodFrames; };
    road.run(periods(c.lostAtSeconds));
    const auto source = road.receiverPeer.source(4242);
    const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
    const uint64_t concealsBefore = road.receiver->playoutCounters().jitterConceals;
    const size_t from = size_t(road.output->cycleCount()) * c.periodFrames;
    road.loseInputCycle();
    double largest = 0;
    for (int64_t i = 0; i < periods(kSeconds - c.lostAtSeconds); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceBefore);
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, concealsBefore);
    EXPECT_LE(largest, 1.0);
    const size_t to = size_t(road.output->cycleCount()) * c.periodFrames;
    for (uint32_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from, to - 4800, 4800), 85);
    }
  }
}

// The same with two or three capture cycles lost: more than the cushion
// holds, so the render runs dry and a gap is heard (the audio is gone).
// It must be the only one: what the cushion came back short by is settled
// at once, without steering. Regression: the correction steered the
// shortfall at up to 280 ppm, the render ran dry again, and the eighth
// window's settling moved the epoch on a second time, 2302 frames of
// silence about a second after the first gap.
TEST(EngineEndToEndTest, CaptureCyclesLostBeyondTheCushionLeaveOneGap) {
  struct Case {
    uint32_t periodFrames;
    double bufferMs;
    int lostCycles;
  };
  constexpr int64_t kLostAtSeconds = 4;
  constexpr int64_t kSeconds = 10;
  for (const Case c : {Case{2048, 80, 2}, Case{2048, 80, 3}, Case{1024, 40, 3}}) {
    SCOPED_TRACE(std::to_string(c.lostCycles) + " cycles of " + std::to_string(c.periodFrames) + " frames lost, " +
                 std::to_string(static_cast<int>(c.bufferMs)) + " ms buffer");
    InProcessRoad road({.packetFrames = 480, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * (kSeconds + 1), .receiveBufferMs = c.bufferMs, .channels = 4,
                        .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const auto periods = [&](double seconds) { return static_cast<int64_t>(seconds * 48000 / c.periodFrames); };
    road.run(periods(kLostAtSeconds));
    for (int i = 0; i < c.lostCycles; ++i) road.loseInputCycle();
    // The gap: what the render makes up while it runs dry and what the
    // settling places before the later blocks, within half a second of the
    // render's return (the first window after it settles it).
    for (int64_t i = 0; i < periods(1) && road.receiver->playoutCounters().jitterConceals == 0; ++i) road.cycle();
    ASSERT_GT(road.receiver->playoutCounters().jitterConceals, 0u) << "the render never ran dry";
    for (uint64_t before = 0; before != road.receiver->playoutCounters().jitterConceals;) {
      before = road.receiver->playoutCounters().jitterConceals;
      road.cycle();
    }
    road.run(periods(0.5));
    const auto source = road.receiverPeer.source(4242);
    const int64_t silenceAfterGap = source->playout.diagSilenceFilledFrames();
    // The conceal count starts again at each diagnostics tick.
    uint64_t conceals = road.receiver->playoutCounters().jitterConceals;
    uint64_t concealedLater = 0;
    const size_t from = size_t(road.output->cycleCount()) * c.periodFrames;
    double largest = 0;
    for (int64_t i = 0; i < periods(kSeconds - kLostAtSeconds - 0.5); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
      const uint64_t now = road.receiver->playoutCounters().jitterConceals;
      concealedLater += now >= conceals ? now - conceals : now;
      conceals = now;
    }
    EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceAfterGap) << "a second gap";
    EXPECT_EQ(concealedLater, 0u) << "a second gap";
    EXPECT_LE(largest, 1.0);
    const size_t to = size_t(road.output->cycleCount()) * c.periodFrames;
    for (uint32_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from, to - 4800, 4800), 85);
    }
  }
}

// The cushion steps by about a block, whatever took it there (here the
// writer's epoch moved on, or frames dropped), and lands just past the
// deadband: one clock, so nothing may be steered and nothing kept. With
// periods many blocks long the highest of a window ranges over half a
// block by phase alone. Regressions: the window the step came in was
// counted among those before it, and a phase range as wide as the step
// hid it: steered at 45 to 800 ppm, the integral keeping 20 to 200 for the
// sixteen seconds the slope takes (191 to 348 of 360 blocks under 60 dB).
TEST(EngineEndToEndTest, ACushionStepJustPastTheDeadbandIsSettledNotSteered) {
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
    double bufferMs;
    int64_t stepFrames;  // below zero: frames dropped
  };
  constexpr int64_t kSettleSeconds = 20;
  constexpr int64_t kSeconds = 12;
  for (const Case c : {Case{120, 1024, 80, 110}, Case{120, 1024, 80, 120}, Case{120, 2048, 200, 100},
                       Case{120, 2048, 200, 150}, Case{480, 2048, 80, 250}, Case{120, 2048, 200, -150}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, " + std::to_string(c.periodFrames) +
                 "-frame periods, " + std::to_string(static_cast<int>(c.bufferMs)) + " ms buffer, a step of " +
                 std::to_string(c.stepFrames) + " frames");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * (kSettleSeconds + kSeconds + 1), .receiveBufferMs = c.bufferMs,
                        .channels = 2, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / c.periodFrames; };
    road.run(periods(kSettleSeconds));
    const auto source = road.receiverPeer.source(4242);
    if (c.stepFrames > 0) {
      source->pendingEpochShiftFrames.fetch_add(c.stepFrames);
    } else {
      source->playout.requestDrop(-c.stepFrames);
    }
    road.run(periods(1));
    const size_t from = size_t(road.output->cycleCount()) * c.periodFrames;
    double largest = 0;
    for (int64_t i = 0; i < periods(kSeconds - 1); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_LE(largest, 1.0);
    EXPECT_LT(std::abs(source->asrcIntegralPpm.get()), 1.0);
    const size_t to = size_t(road.output->cycleCount()) * c.periodFrames;
    for (uint32_t ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from, to - 4800, 4800), 85);
    }
  }
}

// One clock, nothing lost, and twice, half a second apart, the sender's
// audio off its usual time for a period: on time where a loaded machine
// keeps it a period late all along, or a period late where it is on time.
// Two windows read the cushion a period off, the one between them does
// not. Nothing moved for good, so nothing may be dropped, silenced or
// steered. Regression: at 2048-frame periods two such windows were taken
// for a step up shown by both halves of the last four, a block was
// dropped and the cushion it left steered back at up to 720 ppm, the
// integral keeping 141 for good (two programs on one graph, 10 ms); two
// in a row were taken for a step, 7.8 blocks dropped; and the two windows
// in the cushion's mean steered it at up to 1720 ppm.
TEST(EngineEndToEndTest, AudioOffItsUsualTimeForAMomentMovesNothing) {
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
    double bufferMs;
    double firstAtSeconds;  // after the settling, when the first period off time comes
    bool lateAllAlong;
  };
  constexpr int64_t kSettleSeconds = 20;
  constexpr int64_t kSeconds = 10;
  for (const Case c : {Case{480, 2048, 80, 1.0, true}, Case{480, 2048, 80, 1.1, true},
                       Case{480, 2048, 200, 1.2, true}, Case{120, 2048, 200, 1.0, true},
                       Case{120, 1024, 80, 1.1, true}, Case{480, 1024, 80, 1.0, true},
                       Case{480, 2048, 80, 1.0, false}, Case{120, 2048, 200, 1.1, false},
                       Case{120, 1024, 80, 1.0, false}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, " + std::to_string(c.periodFrames) +
                 "-frame periods, " + std::to_string(static_cast<int>(c.bufferMs)) + " ms buffer, first at " +
                 std::to_string(c.firstAtSeconds) + " s, " + (c.lateAllAlong ? "late all along" : "on time"));
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * (kSettleSeconds + kSeconds + 1), .receiveBufferMs = c.bufferMs,
                        .channels = 2, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const double period = c.periodFrames / 48000.0;
    const auto periods = [&](double seconds) { return static_cast<int64_t>(seconds / period); };
    LateArrivals arrivals(road);
    arrivals.late = c.lateAllAlong ? period : 0;
    road.run(periods(kSettleSeconds));
    const auto source = road.receiverPeer.source(4242);
    const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
    const size_t from = size_t(road.output->cycleCount()) * c.periodFrames;
    const int64_t first = periods(c.firstAtSeconds);
    const int64_t second = first + periods(0.5);
    double largest = 0;
    for (int64_t i = 0; i < periods(kSeconds); ++i) {
      arrivals.late = (i == first || i == second) != c.lateAllAlong ? period : 0;
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    expectNothingMoved(road, *source, silenceBefore, from, largest);
  }
}

// One clock, nothing lost, the sender's audio a period and a half late all
// along and now and then early by more each time: 0.4, 0.8 and 1.2 periods,
// four seconds apart. Each raises one window, and a line through sixteen
// seconds of windows tilts as if the cushion grew, as do the highest of
// each quarter of them. No drift: the ratio stays at one. Regression: two
// programs on one graph took 15.6 ppm for a drift and kept it for 19 s.
TEST(EngineEndToEndTest, AudioEarlierEachTimeIsNoDrift) {
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
  };
  constexpr int64_t kSettleSeconds = 24;
  constexpr int64_t kSeconds = 24;
  for (const Case c : {Case{480, 2048}, Case{480, 1024}, Case{120, 1024}, Case{120, 2048}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, " + std::to_string(c.periodFrames) +
                 "-frame periods");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * (kSettleSeconds + kSeconds + 1), .receiveBufferMs = 200,
                        .channels = 2, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const double period = c.periodFrames / 48000.0;
    const auto periods = [&](double seconds) { return static_cast<int64_t>(seconds / period); };
    LateArrivals arrivals(road);
    arrivals.late = 1.5 * period;
    road.run(periods(kSettleSeconds));
    const auto source = road.receiverPeer.source(4242);
    const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
    const size_t from = size_t(road.output->cycleCount()) * c.periodFrames;
    double largest = 0;
    for (int64_t i = 0; i < periods(kSeconds); ++i) {
      arrivals.late = 1.5 * period;
      for (int k = 1; k <= 3; ++k) {
        if (i == periods(2.0 + 4.0 * k)) arrivals.late -= 0.4 * k * period;
      }
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    expectNothingMoved(road, *source, silenceBefore, from, largest);
  }
}

// One clock, settled, and the drift the reader follows then left off the
// clocks' estimate (as steering a step back once left it: two programs on
// one graph read 35 to 630 ppm off under load at 128 channels and 2.5 ms).
// It returns to the estimate, exactly; what the level moved meanwhile is
// trimmed back by no more than the trim's bound.
TEST(EngineEndToEndTest, ADriftLeftOffTheClocksEstimateReturnsToIt) {
  struct Case {
    int64_t packetFrames;
    double leftPpm;
  };
  constexpr uint32_t kPeriod = 1024;
  for (const Case c : {Case{480, -300}, Case{480, 120}, Case{120, 500}, Case{120, -90}, Case{480, 0}, Case{120, 0}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, drift left at " +
                 std::to_string(static_cast<int>(c.leftPpm)) + " ppm");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = kPeriod, .sync = true,
                        .recordFrames = 48000 * 50, .receiveBufferMs = 80, .channels = 4, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(kPeriod, 0);
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / kPeriod; };
    road.run(periods(4));
    const auto source = road.receiverPeer.source(4242);
    source->asrcIntegralPpm = c.leftPpm;
    source->smoothedPlaybackRatio = 1.0 + c.leftPpm / 1000000.0;
    road.run(periods(40));
    double largest = 0;
    for (int64_t i = 0; i < periods(4); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_EQ(source->asrcIntegralPpm.get(), 0.0);
    EXPECT_LE(largest, ReceiveSourceRuntime::kMaxTrimPpm);
    const size_t from = size_t(road.output->cycleCount() - uint64_t(periods(4))) * kPeriod;
    for (uint32_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from, from + 48000 * 4 - 4800,
                                4800),
                60);
    }
  }
}

// One clock, the drift left 100 ppm off the clocks' estimate; while the
// ratio returns to it a cushion step (a render cycle the graph lost) is
// settled. The settling answers the step and leaves the drift alone: the
// return goes on. Regression (of the learning from the cushion before):
// the settling restored a drift of before the return, and the ratio stood
// 100 ppm off again (two programs under load: 105 ppm restored over 88).
TEST(EngineEndToEndTest, AStepSettledWhileTheRatioReturnsLeavesTheReturnAlone) {
  struct Case {
    int64_t packetFrames;
    int64_t stepFrames;
  };
  constexpr uint32_t kPeriod = 1024;
  for (const Case c : {Case{120, 150}, Case{480, 600}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, a step of " + std::to_string(c.stepFrames) +
                 " frames");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = kPeriod, .sync = true,
                        .recordFrames = 48000 * 2, .receiveBufferMs = 80, .channels = 2, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(kPeriod, 0);
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / kPeriod; };
    road.run(periods(4));
    const auto source = road.receiverPeer.source(4242);
    source->asrcIntegralPpm = 100.0;
    source->smoothedPlaybackRatio = 1.0 + 100.0 / 1000000.0;
    int64_t waited = 0;
    while (source->asrcIntegralPpm.get() > 50.0 && waited < periods(40)) {
      road.cycle();
      ++waited;
    }
    ASSERT_LT(waited, periods(40)) << "the ratio never returned";
    const double halfway = source->asrcIntegralPpm.get();
    source->pendingEpochShiftFrames.fetch_add(c.stepFrames);
    double previous = halfway;
    for (int64_t i = 0; i < periods(3); ++i) {
      road.cycle();
      ASSERT_LE(source->asrcIntegralPpm.get(), previous) << i;
      previous = source->asrcIntegralPpm.get();
    }
    EXPECT_LT(source->asrcIntegralPpm.get(), halfway / 2);
    EXPECT_GE(source->asrcIntegralPpm.get(), 0.0);
  }
}

// The same a little off: one clock, so the ratio must come back to exactly
// one, not to within a ppm or two of it. A ppm in 100 ms of a 5.5 kHz tone
// is a phase slip that keeps the block under 60 dB. Regression: below 5 ppm
// nothing moved it; two programs on one graph kept 1.2 to 1.6 ppm off to
// the end of a soak at 128 channels.
TEST(EngineEndToEndTest, AnIntegralLeftSlightlyOffTheDriftComesBackToOne) {
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
    double leftPpm;
  };
  constexpr int64_t kSeconds = 180;  // from the start: the last four measured
  constexpr Case kCases[] = {{120, 1024, -1.4}, {480, 1024, 3.0}, {120, 2048, 1.0},
                             {480, 256, -0.6},  {480, 1024, 100}, {120, 1024, 0.0}};
#if defined(__SANITIZE_THREAD__)
  // Three minutes of one thread's audio take two under ThreadSanitizer,
  // which has nothing to look at here: the first case only.
  const std::span<const Case> cases(kCases, 1);
#else
  const std::span<const Case> cases(kCases);
#endif
  for (const Case c : cases) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, " + std::to_string(c.periodFrames) +
                 "-frame periods, integral left at " + std::to_string(c.leftPpm) + " ppm");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * 2, .receiveBufferMs = 80, .channels = 2, .senderSubsteps = 16});
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / c.periodFrames; };
    road.run(periods(4));
    const auto source = road.receiverPeer.source(4242);
    source->asrcIntegralPpm = c.leftPpm;
    source->smoothedPlaybackRatio = 1.0 + c.leftPpm / 1000000.0;
    road.run(periods(kSeconds - 4));
    double largest = 0;
    for (int64_t i = 0; i < periods(4); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_EQ(largest, 0.0);
  }
}

// One clock, nothing lost, but the sender's audio late by a whole device
// period for a second and a half (its process or outbound thread held up
// by a loaded machine), then on time again. The cushion the render sees is
// a period short all that while, yet every block is on its way: no silence
// may go into the playout, nothing may be skipped when the audio catches
// up, and the correction has nothing to steer. Regression: two short
// windows were taken for audio the sender never had, the later blocks
// were placed a period on behind a written silence (a click with nothing
// lost), and the cushion's return was then skipped (a second one).
TEST(EngineEndToEndTest, AudioLateForAWhileIsWaitedForNotReplacedBySilence) {
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
    double bufferMs;
  };
  for (const Case c : {Case{120, 1024, 80}, Case{480, 1024, 80}, Case{120, 2048, 200}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, " + std::to_string(c.periodFrames) +
                 "-frame periods, " + std::to_string(static_cast<int>(c.bufferMs)) + " ms buffer");
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * 11, .receiveBufferMs = c.bufferMs, .channels = 4,
                        .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const auto periods = [&](double seconds) { return static_cast<int64_t>(seconds * 48000 / c.periodFrames); };
    // Each datagram sent while `late` reaches the receiver a period later,
    // in order; once on time again, the ones still held go first.
    bool late = false;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> held;
    const auto flush = [&](uint64_t before) {
      size_t n = 0;
      while (n < held.size() && held[n].first < before) road.deliver(held[n++].second);
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    };
    road.hold = [&](std::span<const uint8_t> bytes) {
      if (!late) {
        flush(UINT64_MAX);
        return false;
      }
      held.emplace_back(road.output->cycleCount(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
      return true;
    };
    road.between = [&] { flush(road.output->cycleCount()); };
    road.run(periods(4));
    const auto source = road.receiverPeer.source(4242);
    const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
    const size_t from = size_t(road.output->cycleCount()) * c.periodFrames;
    double largest = 0;
    for (int64_t i = 0; i < periods(5.5); ++i) {
      late = i < periods(1.5);
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceBefore);
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
    EXPECT_LE(largest, 20.0);
    const size_t to = size_t(road.output->cycleCount()) * c.periodFrames;
    for (uint32_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from, to, 4800), 60);
    }
  }
}

// The server goes away under a live receive and comes back: the output
// device stops (the playback switched off with its queued audio kept), the
// sender's capture may stop too, each for its own while, on the graph's one
// clock. After the gap the ratio stays at one and every block is clean, the
// clocks having drifted no more than before. Regression: the cushion's
// windows from before the pause stayed beside the ones after it; the step
// between them, inside the deadband, read as a slope once sixteen seconds
// of windows held it, and the integral took it for a drift: the ratio stood
// 70 to 230 ppm off for 16 s.
TEST(EngineEndToEndTest, AServerThatComesBackLeavesTheRatioAtOne) {
  struct Case {
    int64_t packetFrames;
    uint32_t periodFrames;
    double bufferMs;
    int64_t renderOffPeriods;
    int64_t captureOffPeriods;
  };
  constexpr uint32_t kAfterSeconds = 20;
  for (const Case c : {Case{480, 1024, 80, 140, 0}, Case{120, 1024, 80, 140, 120}, Case{480, 2048, 200, 60, 70},
                       Case{120, 2048, 80, 70, 0}}) {
    SCOPED_TRACE(std::to_string(c.packetFrames) + "-frame packets, " + std::to_string(c.periodFrames) +
                 "-frame periods, output off " + std::to_string(c.renderOffPeriods) + " periods, capture off " +
                 std::to_string(c.captureOffPeriods));
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = c.periodFrames, .sync = true,
                        .recordFrames = 48000 * (6 + kAfterSeconds + 1), .receiveBufferMs = c.bufferMs,
                        .channels = 4, .senderSubsteps = 16});
    road.receiver->recordHALOutputCallback(c.periodFrames, 0);
    const auto periods = [&](int64_t seconds) { return seconds * 48000 / c.periodFrames; };
    road.run(periods(6));
    road.receiver->setPlaybackOutputActive(false, "hal-output-restart", true);
    road.renderStopped = true;
    road.captureStopped = c.captureOffPeriods > 0;
    for (int64_t i = 0; i < std::max(c.renderOffPeriods, c.captureOffPeriods); ++i) {
      if (i == c.renderOffPeriods) {
        road.receiver->setPlaybackOutputActive(true, "hal-output-restarted", true);
        road.renderStopped = false;
      }
      if (i == c.captureOffPeriods) road.captureStopped = false;
      road.cycle();
    }
    road.receiver->setPlaybackOutputActive(true, "hal-output-restarted", true);
    road.renderStopped = road.captureStopped = false;
    // The gap itself plays out within the first second.
    road.run(periods(1));
    const size_t from = size_t(road.output->cycleCount()) * c.periodFrames;
    double largest = 0;
    for (int64_t i = 0; i < periods(kAfterSeconds - 1); ++i) {
      road.cycle();
      largest = std::max(largest, std::abs(road.ratioPpm()));
    }
    EXPECT_LE(largest, 20.0);
    for (uint32_t ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(worstBlockSnrDb(road.played(ch), TwoEngineRoad::frequency(ch), 48000, from,
                                from + size_t(48000 * (kAfterSeconds - 2)), 4800),
                85);
    }
  }
}

}  // namespace
}  // namespace ardvex::engine


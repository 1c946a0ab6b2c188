// Two clocks over a bad network: datagrams held back by a varying delay
// (overtaking one another), a few of them much later, some lost in bursts
// and asked for again. What a listener must get all the same: clean blocks,
// the sender's pitch, and a delay the network's own variation accounts for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexCore/engine/tests/SineFit.h"
#include "ArdvexCore/engine/tests/TwoEngineRoad.h"

namespace ardvex::engine {
namespace {

// The sender as the receiver knows it, and the receiver as the sender's
// session names it.
const std::string kNetworkSenderKey = "10.0.0.1:32102";
const std::string kNetworkReceiverKey = "10.0.0.2:32102";

struct Network {
  // Each datagram held 0 … variation seconds (uniformly, so they overtake).
  double variationSeconds = 0;
  // This share of them held this much longer on top.
  double lateFraction = 0;
  double lateSeconds = 0;
  // This share lost, in runs of 1 … burst datagrams.
  double lossFraction = 0;
  int burst = 1;
  // This share of the lost datagrams rebuilt from parity instead, handed
  // in when their parity came (5 … 30 ms on), their outer header stamped
  // 50 … 180 ms after their build, later than they are handed in: what
  // two programs' transport handed their engines under bursty loss.
  double rebuiltFraction = 0;
  // Every momentEverySeconds, the datagrams of momentSeconds held this much
  // longer on top: a sender's threads kept from their cores now and then.
  double momentEverySeconds = 0;
  double momentSeconds = 0;
  double momentLateSeconds = 0;
};

struct NetworkCase {
  const char* name;
  Network network;
  double ppm;
  int64_t packetFrames = 120;
  uint32_t periodFrames = 128;
  // A receive buffer set by hand; 0 leaves it to the engine.
  double bufferMs = 0;
  uint32_t seed = 20261215;
  // Whether capture to playback is judged too. A buffer that must hold loss
  // requests' round trips at a graph's long periods lies beyond what the
  // network's variation accounts for, and beyond what the road's delay
  // search reaches: such a case is judged on what it plays.
  bool judgeDelay = true;
  // Both ends at one graph period, as two programs on a desktop graph (or
  // two graphs at one quantum): the receiver's calls do not slide against
  // the sender's cycles as they do at another period. The delay is then
  // judged as the graph's ports show it (`graphLatencyFramesAt`), against
  // a packet, the period and 10 ms on top of twice the variation.
  bool graphPeriods = false;
};

struct NetworkRoad : InProcessEngineRoad {
  NetworkRoad(Options o, Network n, bool automatic, uint32_t seed = 20261215)
      : InProcessEngineRoad(o), network(n), delayRandom(stream(seed, 1)), lateRandom(stream(seed, 2)),
        lossRandom(stream(seed, 3)), rebuiltRandom(stream(seed, 4)) {
    // Each model draws from its own generator, and only when it is in the
    // network: a case without loss sees the same delays as one with it.
    hold = [this](std::span<const uint8_t> bytes) {
      if (network.lossFraction > 0 && (lossRun > 0 || std::bernoulli_distribution(lossStart())(lossRandom))) {
        if (lossRun == 0) lossRun = std::uniform_int_distribution<int>(1, network.burst)(lossRandom);
        --lossRun;
        if (network.rebuiltFraction > 0 && std::bernoulli_distribution(network.rebuiltFraction)(rebuiltRandom)) {
          const double parityAfter = std::uniform_real_distribution<double>(0.005, 0.030)(rebuiltRandom);
          rebuiltInFlight.emplace(roadSeconds() + parityAfter, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        return true;
      }
      double delay = 0;
      if (network.variationSeconds > 0) delay = std::uniform_real_distribution<double>(0, network.variationSeconds)(delayRandom);
      if (network.lateFraction > 0 && std::bernoulli_distribution(network.lateFraction)(lateRandom)) {
        delay += network.lateSeconds;
      }
      if (network.momentEverySeconds > 0 && std::fmod(roadSeconds(), network.momentEverySeconds) < network.momentSeconds) {
        delay += network.momentLateSeconds;
      }
      deliverAfter(delay, bytes);
      return true;
    };
    // What the transport and the owner do with a loss request.
    receiver->sendNACK = [this](const wire::NativeNACKMessage& message, const std::optional<std::string>&) {
      const size_t carried = std::min<size_t>(message.missingSequences.size(), 128);
      sender->handleNACK(message.streamID, std::span<const uint32_t>(message.missingSequences.data(), carried),
                         std::string_view(kNetworkReceiverKey));
      // The sender's outbound worker, woken by the replays, sends them now.
      senderPeer.pump();
    };
    // Rebuilt datagrams are handed in before the render that follows their
    // parity, as the transport hands them in on its receive thread.
    if (network.rebuiltFraction > 0) {
      between = [this] {
        while (!rebuiltInFlight.empty() && rebuiltInFlight.begin()->first <= roadSeconds()) {
          auto node = rebuiltInFlight.extract(rebuiltInFlight.begin());
          const auto view = wire::ArdvexPacketView::parse(node.mapped());
          if (!view) continue;
          auto audio = wire::NativeAudioPacket::decode(node.mapped(), view->payloadRange.lower, view->payloadRange.upper);
          if (!audio) continue;
          audio->setReceiveOrigin(wire::ReceiveOrigin::rebuilt);
          const double stamped = audio->timestamp() + std::uniform_real_distribution<double>(0.05, 0.18)(rebuiltRandom);
          audio->setHeaderTimestampMillis(static_cast<uint64_t>(stamped * 1000));
          receiver->receivePacket(std::move(*audio));
        }
      };
    }
    receiver->onAudioEndpointChangedForStream(4242, kNetworkSenderKey);
    // The receive buffer left to the engine, as a user who cannot know the
    // network's variation leaves it.
    if (automatic) receiver->updateReceiveBuffers({{4242, o.receiveBufferMs}}, {{4242, true}}, {});
    receiver->updatePeerRTT(kNetworkSenderKey, 0.002 + network.variationSeconds);
  }
  // Runs start with that chance so that lossFraction of all datagrams go.
  double lossStart() const {
    const double meanRun = (1.0 + network.burst) / 2;
    return network.lossFraction / (meanRun * (1 - network.lossFraction) + network.lossFraction);
  }
  static std::mt19937 stream(uint32_t seed, uint32_t model) {
    std::seed_seq sequence{seed, model};
    return std::mt19937(sequence);
  }
  Network network;
  std::mt19937 delayRandom, lateRandom, lossRandom, rebuiltRandom;
  int lossRun = 0;
  std::multimap<double, std::vector<uint8_t>> rebuiltInFlight;
};

void expectHeldThrough(const NetworkCase& c) {
  SCOPED_TRACE(c.name);
  // Ten seconds of 10 ms of jitter pin a clock to about 10 ppm at best (the
  // earliest sightings of each end lie a tenth of a millisecond above the
  // envelope); twenty to a few.
  constexpr int64_t kSettleSeconds = 20;
  constexpr int64_t kMeasuredSeconds = 30;
  const uint32_t outputPeriod = c.graphPeriods ? c.periodFrames : c.periodFrames + c.periodFrames / 16;
  NetworkRoad road({.packetFrames = c.packetFrames,
                    .periodFrames = c.periodFrames,
                    .outputPeriodFrames = outputPeriod,
                    .sync = true,
                    .senderPpm = c.ppm,
                    .recordFrames = 48000 * (kSettleSeconds + kMeasuredSeconds + 1),
                    .receiveBufferMs = c.bufferMs > 0 ? c.bufferMs : c.packetFrames <= 120 ? 10.0 : 40.0,
                    .channels = 3,
                    .senderSubsteps = c.periodFrames >= 512 ? 16 : 0},
                   c.network, c.bufferMs <= 0, c.seed);
  road.receiver->recordHALOutputCallback(outputPeriod, 0);
  const auto periodsUntil = [&](double seconds) {
    return static_cast<int64_t>(std::ceil(seconds * 48000 / static_cast<double>(outputPeriod)));
  };
  road.run(periodsUntil(kSettleSeconds));
  double worstPitch = 0;
  int64_t highestTarget = 0;
  const auto source = road.receiverPeer.source(4242);
  const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
  const int64_t skippedBefore = source->playout.diagSkippedFrames();
  const uint64_t concealsBefore = road.receiver->playoutCounters().jitterConceals;
  while (static_cast<int64_t>(road.output->cycleCount()) < periodsUntil(kSettleSeconds + kMeasuredSeconds)) {
    road.cycle();
    worstPitch = std::max(worstPitch, std::abs(road.ratioPpm() - c.ppm));
    highestTarget = std::max(highestTarget, road.receiveBufferFrames());
  }

  // Blocks of 100 ms, each fitted with its own sine on the lowest and the
  // highest tone.
  constexpr int64_t kBlock = 4800;
  int64_t blocks = 0, clean = 0;
  double worstBlock = 1e300;
  const std::vector<float> low = road.played(0), high = road.played(2);
  for (int64_t b = kSettleSeconds * 48000; b + kBlock <= (kSettleSeconds + kMeasuredSeconds) * 48000; b += kBlock) {
    const double lowDb = fitSine(low.data() + b, kBlock, TwoEngineRoad::frequency(0) * (1 + c.ppm / 1e6) / 48000).snrDb;
    const double highDb = fitSine(high.data() + b, kBlock, TwoEngineRoad::frequency(2) * (1 + c.ppm / 1e6) / 48000).snrDb;
    const double db = std::min(lowDb, highDb);
    worstBlock = std::min(worstBlock, db);
    ++blocks;
    if (db >= 60) ++clean;
  }

  // Capture to playback now and then over the measured part: within what
  // the network's variation accounts for, or what the buffer set by hand
  // asks for.
  const double variationMs = c.network.variationSeconds * 1000 + c.network.lateSeconds * 1000;
  const double packetMs = static_cast<double>(c.packetFrames) / 48;
  const double periodMs = c.graphPeriods ? static_cast<double>(c.periodFrames) / 48 : 0;
  const double boundMs =
      c.bufferMs > 0 ? c.bufferMs + packetMs + 10 : 2 * variationMs + packetMs + periodMs + 10;
  double longestMs = 0;
  for (int64_t second = kSettleSeconds + 1; second < kSettleSeconds + kMeasuredSeconds; second += 5) {
    const int64_t m = second * 48000;
    const int64_t delay = road.delayAt(m, static_cast<int64_t>(boundMs * 48 * 2 + 2 * outputPeriod), -2000);
    const double frames = c.graphPeriods ? road.graphLatencyFramesAt(m, delay) : road.latencyFramesAt(m, delay);
    longestMs = std::max(longestMs, frames / 48);
  }

  const double cleanShare = static_cast<double>(clean) / static_cast<double>(blocks);
  std::printf("  %-44s clean %5.1f %% (worst %5.1f dB), pitch within %6.2f ppm, delay %5.1f ms of %5.1f, target up to %5.1f ms, "
              "concealed %llu times, %lld frames of silence, %lld skipped\n",
              c.name, 100 * cleanShare, worstBlock, worstPitch, longestMs, boundMs,
              static_cast<double>(highestTarget) / 48,
              static_cast<unsigned long long>(road.receiver->playoutCounters().jitterConceals - concealsBefore),
              static_cast<long long>(source->playout.diagSilenceFilledFrames() - silenceBefore),
              static_cast<long long>(source->playout.diagSkippedFrames() - skippedBefore));
  EXPECT_GE(cleanShare, 0.99);
  EXPECT_LE(worstPitch, 5.0);
  if (c.judgeDelay) {
    EXPECT_LE(longestMs, boundMs);
  }
}

constexpr Network kFiveMs{.variationSeconds = 0.010};
constexpr Network kTwentyMs{.variationSeconds = 0.040};
constexpr Network kReordered{.lateFraction = 0.01, .lateSeconds = 0.006};
constexpr Network kLossInRuns{.lossFraction = 0.03, .burst = 5};

// A buffer set by hand to hold the variation (10 ms of it, a period, a
// packet and the sender's own bursts: 18 ms at the least): the sender's
// clock learnt through the jitter, as its datagrams' build times let it be.
TEST(BadNetworkRoadTest, ABufferThatHoldsTheVariationPlaysTheSendersPitch) {
  for (const NetworkCase& c : {NetworkCase{"+-5 ms, one clock, 25 ms buffer", kFiveMs, 0, 120, 128, 25},
                               NetworkCase{"+-5 ms, +50 ppm, 25 ms buffer", kFiveMs, 50, 120, 128, 25},
                               NetworkCase{"+-5 ms, -300 ppm, 25 ms buffer", kFiveMs, -300, 120, 128, 25},
                               NetworkCase{"+-20 ms, -50 ppm, 60 ms buffer", kTwentyMs, -50, 120, 128, 60},
                               NetworkCase{"1 % 6 ms late, +20 ppm, 10 ms packets", kReordered, 20, 480, 512, 40}}) {
    expectHeldThrough(c);
  }
}


// The buffer left to the engine, as a user who cannot know the network's
// variation leaves it: it starts at the least the playout holds and covers
// the lateness that recurs. One datagram in a hundred 6 ms late once raised
// the target from 40 to 157 ms and played the surplus away at 3000 ppm.
// Several seeds each: the lateness the buffer settles on, and the earliest
// arrivals the sender's clock is read from, are the tails of random draws.
// Of these, the draws of 1 and 19 left the sender's clock 6 and 11 ppm off
// after 20 s of +-20 ms (an estimate taken late, then one from before it
// held, followed slowly), and those of 5 and 26 a level at the edge of its
// deadband that the measure's noise trimmed at over 5 ppm.
// One test per seed: the nine of them, four cases each, are the longest
// single run of the engine's tests (48 s in Release), and as one test they
// held one shard of the sanitizer trees for minutes while the others idled.
class AutomaticBufferSeedTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AutomaticBufferSeedTest, CoversTheVariationAndNoMore) {
  const uint32_t seed = GetParam();
  for (const NetworkCase& c : {NetworkCase{"+-5 ms, one clock", kFiveMs, 0, 120, 128, 0, seed},
                               NetworkCase{"+-5 ms, +50 ppm", kFiveMs, 50, 120, 128, 0, seed},
                               NetworkCase{"+-20 ms, -50 ppm", kTwentyMs, -50, 120, 128, 0, seed},
                               NetworkCase{"1 % 6 ms late, one clock", kReordered, 0, 120, 128, 0, seed}}) {
    expectHeldThrough(c);
  }
}

#if defined(__SANITIZE_THREAD__)
// Nine seeds of four cases take a quarter of an hour of one thread's audio
// under ThreadSanitizer, which has nothing to look at here: the first seed
// only.
INSTANTIATE_TEST_SUITE_P(BadNetworkRoadTest, AutomaticBufferSeedTest, ::testing::Values(19u));
#else
INSTANTIATE_TEST_SUITE_P(BadNetworkRoadTest, AutomaticBufferSeedTest,
                         ::testing::Values(19u, 20261215u, 7u, 41u, 3u, 23u, 1u, 5u, 26u));
#endif

// A clean link at a desktop graph's periods (1024 frames, 21.3 ms) and 10
// ms packets on one clock, the buffer left to the engine at the
// application's 40 ms: the sender's capture comes a period at a time and
// its packets leave paced a packet apart, so a listener needs a packet and
// a period, and the buffer may add 10 ms beyond them. Judged as the
// graph's ports show it, as two programs' test judges them. The road hands
// a cycle's first datagram in before the receiver's call of that cycle,
// where a graph's receiving node may well have run already: the road
// plays up to a period earlier than two programs at the same cushion.
// (At +50 ppm, the clocks told two, the least target's whole blocks, a
// call and a period each rounded up to blocks, held 60 ms and the road
// played at 50.8 ms: between two clocks a period beside the call is what
// a lost capture cycle and a phase crossing take.)
TEST(BadNetworkRoadTest, AnAutomaticBufferOnACleanLinkAtAGraphsPeriodsPlaysWithinAPacketAndAPeriod) {
  NetworkCase c{"clean, one clock, 10 ms packets, 1024-frame periods", Network{}, 0, 480, 1024};
  c.graphPeriods = true;
  expectHeldThrough(c);
}

// The same link with a moment every 2 s in which the datagrams of 30 ms
// come 8 ms late, as a loaded machine keeps a sender's threads from their
// cores now and then. On one clock the floor measures what reaches the
// calls and holds it, here within the least target. Counted again as the
// arrivals' lateness, beside the up to a period a block waits at the
// sender for the call that captures it, the moments raised the target a
// block and the road played at 45 ms: two programs' automatic buffers on a
// clean link rose that way in most of the minutes they failed.
TEST(BadNetworkRoadTest, MomentsOfLatenessTheFloorHoldsLeaveAnAutomaticBufferAtItsLeast) {
  NetworkCase c{"8 ms late for 30 ms every 2 s, one clock, 10 ms packets, 1024-frame periods",
                Network{.momentEverySeconds = 2, .momentSeconds = 0.030, .momentLateSeconds = 0.008}, 0, 480, 1024};
  c.graphPeriods = true;
  expectHeldThrough(c);
}

// Moments of lateness seconds apart, on one clock at a graph's 1024-frame
// periods: the floor learns each as it recurs, widening by a splice. The
// first window after it read its phases a fraction of a block over the
// target and skipped that (40 to 230 frames), a second edit a quarter
// second after each widening: every 5 s, 4 and 8 ms late, 96 % of the
// blocks clean; every 9 s, 98 %.
TEST(BadNetworkRoadTest, MomentsOfLatenessSecondsApartWidenTheFloorWithOneEditEach) {
  for (const auto& [every, late] : {std::pair{5.0, 0.004}, std::pair{5.0, 0.008}, std::pair{9.0, 0.008}}) {
    const std::string name = std::to_string(static_cast<int>(late * 1000)) + " ms late for 30 ms every " +
                             std::to_string(static_cast<int>(every)) + " s, one clock, 1024-frame periods";
    NetworkCase c{name.c_str(),
                  Network{.momentEverySeconds = every, .momentSeconds = 0.030, .momentLateSeconds = late}, 0, 480, 1024};
    c.graphPeriods = true;
    expectHeldThrough(c);
  }
}

// One clock at a graph's 1024-frame periods, 10 ms packets, the buffer
// left to the engine, its output recorded for `recordSeconds`.
constexpr uint32_t kGraphPeriod = 1024;
std::unique_ptr<NetworkRoad> graphPeriodRoad(Network n, uint32_t recordSeconds) {
  auto road = std::make_unique<NetworkRoad>(InProcessEngineRoad::Options{.packetFrames = 480,
                                                                         .periodFrames = kGraphPeriod,
                                                                         .outputPeriodFrames = kGraphPeriod,
                                                                         .sync = true,
                                                                         .recordFrames = 48000 * recordSeconds,
                                                                         .receiveBufferMs = 40,
                                                                         .channels = 3},
                                            n, true);
  road->receiver->recordHALOutputCallback(kGraphPeriod, 0);
  return road;
}

// The datagrams sent from `at` for `seconds` held `late` longer, the rest
// sent straight through.
void holdOneMoment(NetworkRoad& road, double at, double seconds, double late) {
  road.hold = [&road, at, seconds, late](std::span<const uint8_t> bytes) {
    const double now = road.roadSeconds();
    road.deliverAfter(now >= at && now < at + seconds ? late : 0.0, bytes);
    return true;
  };
}

// Moments late enough to run the render dry (16 ms every 5 s, one clock,
// 1024-frame periods): a call that runs dry restarts the measure before
// its window closes, so the floor never saw them, and each time the late
// audio, once in, was skipped (500 to 1100 frames every 5 s for as long
// as they recur). Learnt from the range the calls met until then, they
// are held after a few, and nothing more is skipped.
TEST(BadNetworkRoadTest, MomentsThatRunTheRenderDryAreLearntByTheFloor) {
  const auto made =
      graphPeriodRoad(Network{.momentEverySeconds = 5, .momentSeconds = 0.030, .momentLateSeconds = 0.016}, 1);
  NetworkRoad& road = *made;
  const auto runUntil = [&](double seconds) {
    while (road.roadSeconds() < seconds) road.cycle();
  };
  runUntil(25);
  const auto source = road.receiverPeer.source(4242);
  ASSERT_TRUE(source);
  const int64_t skippedBefore = source->playout.diagSkippedFrames();
  const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
  runUntil(60);
  const int64_t skipped = source->playout.diagSkippedFrames() - skippedBefore;
  std::printf("  floor's range %lld frames; from 25 to 60 s %lld frames skipped, %lld of silence\n",
              static_cast<long long>(source->floorArrivalSpreadFrames.get()), static_cast<long long>(skipped),
              static_cast<long long>(source->playout.diagSilenceFilledFrames() - silenceBefore));
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceBefore);
}

// A moment late enough to run the render dry (30 ms of datagrams held 15
// or 30 ms, one clock, 1024-frame periods): the reader waits at the
// frontier, and once the late audio is in, what it waited is too much
// cushion. Skipped a quarter second later, when the first window settled,
// the moment was heard twice: the gap and the skip, two 100 ms blocks
// spoiled. Skipped as soon as the audio shows it, next to the gap, one.
TEST(BadNetworkRoadTest, AMomentThatRunsTheRenderDryIsOneEdit) {
  for (const double late : {0.015, 0.030}) {
    SCOPED_TRACE(late);
    const auto made = graphPeriodRoad(Network{}, 31);
    NetworkRoad& road = *made;
    holdOneMoment(road, 25.0, 0.030, late);
    while (road.roadSeconds() < 30) road.cycle();
    constexpr int64_t kBlock = 4800;
    std::vector<double> unclean;
    for (const int channel : {0, 2}) {
      const std::vector<float> played = road.played(channel);
      for (int64_t b = 20 * 48000; b + kBlock <= 30 * 48000; b += kBlock) {
        const double db = fitSine(played.data() + b, kBlock, TwoEngineRoad::frequency(channel) / 48000).snrDb;
        const double at = static_cast<double>(b) / 48000;
        if (db < 60 && std::find(unclean.begin(), unclean.end(), at) == unclean.end()) unclean.push_back(at);
      }
    }
    std::printf("  %.0f ms late: %zu unclean blocks of 100 ms\n", late * 1000, unclean.size());
    EXPECT_EQ(unclean.size(), 1u);
  }
}

// One moment the floor has not seen before: the datagrams of 30 ms come
// 8 ms late, and on one clock the copying reader meets the writer's
// frontier inside a call. The frames it could not copy play the sample it
// stopped at: no audio of the stream's, and reported as concealed. They
// were reported as nothing: 105 frames held, 0 concealed.
TEST(BadNetworkRoadTest, FramesTheReaderHeldAtTheFrontierAreCountedAsConcealed) {
  const auto made = graphPeriodRoad(Network{}, 31);
  NetworkRoad& road = *made;
  holdOneMoment(road, 25.0, 0.030, 0.008);
  // What the engine reports it concealed, second by second.
  int64_t reported = 0;
  road.receiver->onDiagnostics = [&](const PCMAudioDiagnostics& d) { reported += d.concealedFramesPerSecond; };
  const auto runUntil = [&](double seconds) {
    while (road.roadSeconds() < seconds) road.cycle();
  };
  runUntil(24);
  road.receiverPeer.diagnosticsTick();
  reported = 0;
  const size_t from = road.output->recordedOutputChannel(0).size();
  runUntil(27);
  road.receiverPeer.diagnosticsTick();
  // A held sample repeats; a tone repeats one at most once, at its peak.
  const std::vector<float> out = road.output->recordedOutputChannel(0);
  int64_t held = 0;
  for (size_t f = std::max<size_t>(from, 1); f < out.size();) {
    size_t end = f;
    while (end < out.size() && out[end] == out[f - 1]) ++end;
    if (end - f >= 2) held += static_cast<int64_t>(end - f);
    f = end + 1;
  }
  std::printf("  frames repeating the one before %lld, reported concealed %lld\n", static_cast<long long>(held),
              static_cast<long long>(reported));
  EXPECT_GT(held, 0);
  EXPECT_GE(reported, held);
}

// One outage of a clean link (a radio link's moment, a route's change) at
// a graph's 1024-frame periods, 10 ms packets, the buffer left to the
// engine: one loss, however many sequences it took, and no loss that
// recurs. Counted by sequences, the six of 60 ms read as recurring loss,
// and the automatic buffer held a repair's room (60 to 120 ms) for the
// minute their count took to fade; 150 ms held it for longer than that.
TEST(BadNetworkRoadTest, OneOutageLeavesTheAutomaticBufferWhereItWas) {
  for (const double outage : {0.06, 0.15, 0.4}) {
    SCOPED_TRACE(outage);
    const auto made = graphPeriodRoad(Network{}, 1);
    NetworkRoad& road = *made;
    road.hold = [&road, outage](std::span<const uint8_t> bytes) {
      const double now = road.roadSeconds();
      if (now < 15.0 || now >= 15.0 + outage) road.deliverAfter(0.0, bytes);
      return true;
    };
    while (road.roadSeconds() < 14.5) road.cycle();
    const int64_t before = road.receiveBufferFrames();
    int64_t highest = 0;
    while (road.roadSeconds() < 75) {
      road.cycle();
      highest = std::max(highest, road.receiveBufferFrames());
    }
    std::printf("  outage of %.0f ms: automatic buffer %.1f ms before it, at most %.1f ms in the minute after\n",
                outage * 1000, static_cast<double>(before) / 48, static_cast<double>(highest) / 48);
    EXPECT_EQ(highest, before);
  }
}

// 10 ms sequences cut into four datagrams, each delayed on its own by up
// to 40 ms, at 1024-frame periods, the buffer left to the engine: a
// sequence plays once its last datagram is in, so the automatic buffer
// must cover the lateness of the latest of them. Counted at each
// sequence's first datagram only, the lateness read 21 to 33 ms, the
// buffer held 80 ms, and 9 % of the audio played as silence (two programs
// through a relay varying their datagrams by +-20 ms: 1 to 23 % of blocks
// clean). Nothing is lost, and the buffer stays within what the variation
// accounts for: replays that came before originals that were only late
// once read as losses that recur, and the target went from 100 to 240 ms
// for a repair's room.
TEST(BadNetworkRoadTest, AnAutomaticBufferWaitsForTheLastDatagramOfASequence) {
  constexpr uint32_t kPeriod = 1024;
  NetworkRoad road({.packetFrames = 480,
                    .periodFrames = kPeriod,
                    .outputPeriodFrames = kPeriod + kPeriod / 16,
                    .sync = true,
                    .recordFrames = 48000,
                    .receiveBufferMs = 40,
                    .channels = 3,
                    .senderSubsteps = 16},
                   kTwentyMs, true, 19u);
  road.receiver->recordHALOutputCallback(kPeriod + kPeriod / 16, 0);
  const auto periodsUntil = [](double seconds) {
    return static_cast<int64_t>(std::ceil(seconds * 48000 / static_cast<double>(kPeriod + kPeriod / 16)));
  };
  road.run(periodsUntil(20));
  const auto source = road.receiverPeer.source(4242);
  const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
  const int64_t skippedBefore = source->playout.diagSkippedFrames();
  int64_t highest = 0;
  for (int64_t p = periodsUntil(20); p < periodsUntil(50); ++p) {
    road.cycle();
    highest = std::max(highest, road.receiveBufferFrames());
  }
  const int64_t silence = source->playout.diagSilenceFilledFrames() - silenceBefore;
  const int64_t skipped = source->playout.diagSkippedFrames() - skippedBefore;
  // Twice the variation, a packet, a period and 10 ms.
  const double boundMs = 2 * 40 + 10 + static_cast<double>(kPeriod + kPeriod / 16) / 48 + 10;
  std::printf("  target up to %.1f ms (bound %.1f), %lld frames of silence and %lld skipped in 30 s\n",
              static_cast<double>(highest) / 48, boundMs, static_cast<long long>(silence),
              static_cast<long long>(skipped));
  EXPECT_LE(silence + skipped, 30 * 48000 / 100);
  EXPECT_LE(static_cast<double>(highest) / 48, boundMs);
}

// 3 % of the datagrams lost in runs of one to five, 10 ms sequences cut
// into four datagrams, at a graph's 1024-frame periods, the buffer left to
// the engine: every loss is asked for again, and the buffer must hold a
// loss request's round as the losses recur, met without a gap when it
// rises. Two programs through a relay losing 3 % in bursts played 92 to
// 95 % of their blocks clean. Seeds where a burst takes a replay twice or
// more in a row: a second request must not wait out a cooldown meant for
// replays still on their way.
TEST(BadNetworkRoadTest, LossInRunsIsRepairedBeforePlayout) {
  for (const uint32_t seed : {20261215u, 19u, 7u}) {
    SCOPED_TRACE(seed);
    NetworkCase c{"3 % lost in runs, 10 ms packets", kLossInRuns, 0, 480, 1024, 0, seed};
    c.judgeDelay = false;
    expectHeldThrough(c);
  }
}

// Half the lost datagrams rebuilt from parity, the rest asked for again,
// as two programs' transport hands them in: a rebuilt datagram's outer
// header carries a time after it was handed in, no departure of its own.
// Taken for sightings of the link, they held the sender's host-to-host
// clock leg thousands of ppm in doubt for as long as its windows reach,
// and the pitch was left to the arrivals alone: on one clock through the
// programs 5 to 11 ppm off for tens of seconds, and here, through +-20 ms
// of variation, 5 to 14 ppm off a sender 50 ppm slow in 10 s stretches
// where the legs pin it within half a ppm. The road's arrivals on one
// clock come exact and read one clock all the same: that case holds the
// ratio at exactly one with parity in the road.
// One test per seed, so that sharding spreads them.
class RebuiltFromParitySeedTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RebuiltFromParitySeedTest, LeaveTheSendersClockAlone) {
  const uint32_t seed = GetParam();
  struct RebuiltCase {
    const char* name;
    Network network;
    double ppm;
    int64_t packetFrames;
    uint32_t periodFrames;
  };
  const RebuiltCase cases[] = {
      {"3 % lost in runs, half rebuilt, 10 ms packets, one clock",
       Network{.lossFraction = 0.03, .burst = 5, .rebuiltFraction = 0.5}, 0, 480, 1024},
      {"+-20 ms, 3 % lost in runs, half rebuilt, -50 ppm",
       Network{.variationSeconds = 0.040, .lossFraction = 0.03, .burst = 5, .rebuiltFraction = 0.5}, -50, 120, 128},
  };
  // The pitch of every 10 s stretch of a minute, once 30 s have let the
  // legs firm up through +-20 ms (within two ppm by then without parity).
  constexpr int64_t kSettleSeconds = 30;
  constexpr int kStretches = 6;
  for (const RebuiltCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    const uint32_t outputPeriod = c.periodFrames + c.periodFrames / 16;
    NetworkRoad road({.packetFrames = c.packetFrames,
                      .periodFrames = c.periodFrames,
                      .outputPeriodFrames = outputPeriod,
                      .sync = true,
                      .senderPpm = c.ppm,
                      .recordFrames = 48000 * (kSettleSeconds + 10 * kStretches + 1),
                      .receiveBufferMs = 40,
                      .channels = 3,
                      .senderSubsteps = c.periodFrames >= 512 ? 16 : 0},
                     c.network, true, seed);
    road.receiver->recordHALOutputCallback(outputPeriod, 0);
    const auto periodsUntil = [&](double seconds) {
      return static_cast<int64_t>(std::ceil(seconds * 48000 / static_cast<double>(outputPeriod)));
    };
    road.run(periodsUntil(kSettleSeconds));
    std::vector<double> stretchPpm;
    for (int s = 1; s <= kStretches; ++s) {
      double sum = 0;
      int64_t n = 0;
      while (static_cast<int64_t>(road.output->cycleCount()) < periodsUntil(kSettleSeconds + 10.0 * s)) {
        road.cycle();
        sum += road.ratioPpm();
        ++n;
      }
      stretchPpm.push_back(sum / static_cast<double>(n));
    }
    // Every 100 ms block of the minute on the lowest and the highest tone.
    constexpr int64_t kBlock = 4800;
    int64_t blocks = 0, clean = 0;
    const std::vector<float> low = road.played(0), high = road.played(2);
    for (int64_t b = kSettleSeconds * 48000; b + kBlock <= (kSettleSeconds + 10 * kStretches) * 48000; b += kBlock) {
      const double lowDb = fitSine(low.data() + b, kBlock, TwoEngineRoad::frequency(0) * (1 + c.ppm / 1e6) / 48000).snrDb;
      const double highDb = fitSine(high.data() + b, kBlock, TwoEngineRoad::frequency(2) * (1 + c.ppm / 1e6) / 48000).snrDb;
      ++blocks;
      if (std::min(lowDb, highDb) >= 60) ++clean;
    }
    std::printf("  %s, seed %u: %.1f %% clean, pitch by stretch (ppm):", c.name, seed,
                100.0 * static_cast<double>(clean) / static_cast<double>(blocks));
    for (const double p : stretchPpm) std::printf(" %.2f", p);
    std::printf("\n");
    EXPECT_GE(static_cast<double>(clean) / static_cast<double>(blocks), 0.99);
    for (size_t s = 0; s < stretchPpm.size(); ++s) EXPECT_NEAR(stretchPpm[s], c.ppm, 5.0) << "stretch " << s + 1;
  }
}

#if defined(__SANITIZE_THREAD__)
// Each seed is minutes of one thread's audio under ThreadSanitizer, which
// has nothing to look at here: the first seed only.
INSTANTIATE_TEST_SUITE_P(BadNetworkRoadTest, RebuiltFromParitySeedTest, ::testing::Values(20261215u));
#else
INSTANTIATE_TEST_SUITE_P(BadNetworkRoadTest, RebuiltFromParitySeedTest, ::testing::Values(20261215u, 19u, 7u, 1u));
#endif

// An automatic buffer's target moves while the link plays: raised by 10 ms
// (four 2.5 ms blocks) as the arrivals would raise it, then brought down a
// block at a time as they no longer ask for it. Each change is made at
// once, on every channel at one frame, by a crossfade: no silence (a rise
// placed as a gap concealed 10 to 25 ms of every channel), no pitch off
// (a fall played out at 250 ppm held that for 40 s a block), no click (a
// fall skipped outright jumps the tone's phase from one sample to the
// next), and at most the 100 ms block each change falls in unclean.
TEST(BadNetworkRoadTest, AnAutomaticBuffersChangesAreCrossfadedNotGappedOrTrimmed) {
  struct ChangeCase {
    const char* name;
    int64_t packetFrames;
    uint32_t periodFrames;
    double ppm;
    int64_t raisedBlocks;
  };
  // 2.5 ms blocks against 128-frame periods, at one clock (the reader
  // copies) and between two (it reads through its filter); 10 ms blocks
  // at a graph's 1024-frame periods, as two programs on one graph run.
  const ChangeCase cases[] = {
      {"2.5 ms packets, 128-frame periods, one clock", 120, 128, 0.0, 4},
      {"2.5 ms packets, 128-frame periods, +50 ppm", 120, 128, 50.0, 4},
      {"10 ms packets, 1024-frame periods, one clock", 480, 1024, 0.0, 2},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double ppm = c.ppm;
    const uint32_t kOutputPeriod = c.periodFrames + c.periodFrames / 16;
    const int64_t kRaisedBlocks = c.raisedBlocks;
    NetworkRoad road({.packetFrames = c.packetFrames,
                      .periodFrames = c.periodFrames,
                      .outputPeriodFrames = kOutputPeriod,
                      .sync = true,
                      .senderPpm = ppm,
                      .recordFrames = 48000 * 41,
                      .receiveBufferMs = c.packetFrames <= 120 ? 10.0 : 40.0,
                      .channels = 3,
                      .senderSubsteps = c.periodFrames >= 512 ? 16 : 0},
                     Network{.variationSeconds = 0.002}, true);
    road.receiver->recordHALOutputCallback(kOutputPeriod, 0);
    const auto periodsUntil = [&](double seconds) {
      return static_cast<int64_t>(std::ceil(seconds * 48000 / static_cast<double>(kOutputPeriod)));
    };
    road.run(periodsUntil(20));
    const auto source = road.receiverPeer.source(4242);
    const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
    const uint64_t concealsBefore = road.receiver->playoutCounters().jitterConceals;
    const int64_t splicesBefore = source->playout.diagSplices();
    const int64_t skippedBefore = source->playout.diagSkippedFrames();
    const int64_t repeatedBefore = source->playout.diagRepeatedFrames();
    const int64_t targetBefore = road.receiveBufferFrames();
    road.receiverPeer.raiseAutomaticBuffer(4242, kRaisedBlocks);
    // The output frame each change was heard at (the render call that made
    // it), and the target after it.
    std::vector<int64_t> changedAt;
    int64_t target = road.receiveBufferFrames();
    int64_t highestTarget = target;
    int64_t changes = 1;
    double worstPitch = 0;
    changedAt.push_back(static_cast<int64_t>(road.output->cycleCount()) * kOutputPeriod);
    while (static_cast<int64_t>(road.output->cycleCount()) < periodsUntil(40)) {
      road.cycle();
      worstPitch = std::max(worstPitch, std::abs(road.ratioPpm() - ppm));
      const int64_t now = road.receiveBufferFrames();
      if (now != target) {
        ++changes;
        target = now;
        changedAt.push_back(static_cast<int64_t>(road.output->cycleCount()) * kOutputPeriod);
      }
      highestTarget = std::max(highestTarget, now);
    }

    // Every 100 ms block from the raise on, fitted with its own sine at the
    // sender's pitch, on the lowest and the highest tone.
    constexpr int64_t kBlock = 4800;
    const std::vector<float> low = road.played(0), high = road.played(2);
    int64_t unclean = 0;
    for (int64_t b = 20 * 48000; b + kBlock <= 40 * 48000; b += kBlock) {
      const double lowDb = fitSine(low.data() + b, kBlock, TwoEngineRoad::frequency(0) * (1 + ppm / 1e6) / 48000).snrDb;
      const double highDb = fitSine(high.data() + b, kBlock, TwoEngineRoad::frequency(2) * (1 + ppm / 1e6) / 48000).snrDb;
      if (std::min(lowDb, highDb) < 60) ++unclean;
    }
    // A click: around each change, a step from one sample to the next
    // beyond what the tone itself takes (its largest over the second
    // before). A crossfade of a few ms bends the tone's phase smoothly; a
    // skipped 2.5 ms block jumps a 204 Hz tone by over three radians.
    double worstStep = 0;
    for (const int64_t at : changedAt) {
      for (const auto* played : {&low, &high}) {
        const auto step = [&](int64_t from, int64_t to) {
          double largest = 0;
          for (int64_t m = std::max<int64_t>(from, 1); m < std::min<int64_t>(to, static_cast<int64_t>(played->size())); ++m) {
            largest = std::max(largest, static_cast<double>(std::abs((*played)[m] - (*played)[m - 1])));
          }
          return largest;
        };
        const double own = step(at - 48000, at - 4800);
        worstStep = std::max(worstStep, step(at - 4800, at + 4800) / own);
      }
    }
    std::printf("  %s: automatic target %.1f ms raised to %.1f, %lld changes: %lld unclean blocks of 200, "
                "pitch within %.2f ppm, largest step %.2f x the tone's own, %lld frames of silence, %llu concealments, "
                "%lld splices (%lld frames skipped, %lld repeated)\n",
                c.name, static_cast<double>(targetBefore) / 48, static_cast<double>(highestTarget) / 48,
                static_cast<long long>(changes), static_cast<long long>(unclean), worstPitch, worstStep,
                static_cast<long long>(source->playout.diagSilenceFilledFrames() - silenceBefore),
                static_cast<unsigned long long>(road.receiver->playoutCounters().jitterConceals - concealsBefore),
                static_cast<long long>(source->playout.diagSplices() - splicesBefore),
                static_cast<long long>(source->playout.diagSkippedFrames() - skippedBefore),
                static_cast<long long>(source->playout.diagRepeatedFrames() - repeatedBefore));
    // The raise and its way back down were made within the run.
    EXPECT_GE(highestTarget, targetBefore + kRaisedBlocks * c.packetFrames);
    EXPECT_EQ(target, targetBefore);
    EXPECT_LE(unclean, changes);
    EXPECT_LE(worstPitch, 5.0);
    EXPECT_LE(worstStep, 2.0);
    EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceBefore);
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, concealsBefore);
  }
}

// On one clock an automatic buffer holds, of its least target, only what
// the calls and the range the frames ahead take at them need (the floor).
// When that range widens (the network's variation grows), the floor holds
// more: made at once, as the buffer's own changes are, by a crossfade that
// plays audio again, not by silence written in before the later blocks.
TEST(BadNetworkRoadTest, AnAutomaticBuffersFloorWidensWithACrossfadeNotAGap) {
  constexpr uint32_t kPeriod = 1024;
  NetworkRoad road({.packetFrames = 480,
                    .periodFrames = kPeriod,
                    .outputPeriodFrames = kPeriod,
                    .sync = true,
                    .recordFrames = 48000 * 41,
                    .receiveBufferMs = 40.0,
                    .channels = 3,
                    .senderSubsteps = 16},
                   Network{.variationSeconds = 0.001}, true);
  road.receiver->recordHALOutputCallback(kPeriod, 0);
  const auto periodsUntil = [&](double seconds) {
    return static_cast<int64_t>(std::ceil(seconds * 48000 / static_cast<double>(kPeriod)));
  };
  road.run(periodsUntil(20));
  const auto source = road.receiverPeer.source(4242);
  const int64_t slackBefore = source->appliedFloorSlackFrames.get();
  const int64_t silenceBefore = source->playout.diagSilenceFilledFrames();
  const int64_t splicesBefore = source->playout.diagSplices();
  const int64_t repeatedBefore = source->playout.diagRepeatedFrames();
  road.network.variationSeconds = 0.008;
  road.run(periodsUntil(40) - periodsUntil(20));
  const int64_t slackAfter = source->appliedFloorSlackFrames.get();
  std::printf("  floor slack %lld -> %lld frames, %lld frames of silence, %lld splices (%lld frames repeated)\n",
              static_cast<long long>(slackBefore), static_cast<long long>(slackAfter),
              static_cast<long long>(source->playout.diagSilenceFilledFrames() - silenceBefore),
              static_cast<long long>(source->playout.diagSplices() - splicesBefore),
              static_cast<long long>(source->playout.diagRepeatedFrames() - repeatedBefore));
  // The floor held less than the least target, and more once the range widened.
  ASSERT_GT(slackBefore, 0);
  EXPECT_LT(slackAfter, slackBefore);
  EXPECT_EQ(source->playout.diagSilenceFilledFrames(), silenceBefore);
  EXPECT_GE(source->playout.diagRepeatedFrames() - repeatedBefore, slackBefore - slackAfter);
}

// A road whose datagrams the test times itself (`hold`): 2.5 ms packets,
// 128-frame capture periods against 136-frame output periods, the output
// recorded.
constexpr uint32_t kTimedRoadOutputPeriod = 136;
std::unique_ptr<NetworkRoad> timedRoad(double bufferMs, Network n, bool automatic, double senderPpm = 0) {
  auto road = std::make_unique<NetworkRoad>(InProcessEngineRoad::Options{.packetFrames = 120,
                                                                         .periodFrames = 128,
                                                                         .outputPeriodFrames = kTimedRoadOutputPeriod,
                                                                         .sync = true,
                                                                         .senderPpm = senderPpm,
                                                                         .recordFrames = 48000,
                                                                         .receiveBufferMs = bufferMs,
                                                                         .channels = 3},
                                            n, automatic);
  road->receiver->recordHALOutputCallback(kTimedRoadOutputPeriod, 0);
  return road;
}

// A sender whose graph stalls sends a third of a second of audio at once
// when it comes back: every datagram of it late together. Counted one by
// one, 30 arrivals 320 ms late held two programs' buffers at 157 to 320
// ms for minutes after; the stall is one event, and the buffer stays at
// what the network's own spread asks.
TEST(BadNetworkRoadTest, ASendersStallLeavesTheAutomaticBufferWhereItWas) {
  const auto made = timedRoad(10, kFiveMs, true);
  NetworkRoad& road = *made;
  std::mt19937 random(11);
  road.hold = [&](std::span<const uint8_t> bytes) {
    const double now = road.roadSeconds();
    const double variation = std::uniform_real_distribution<double>(0, 0.010)(random);
    // Held from 10 s to 10.32 s, then all sent at once.
    const double stalled = now >= 10.0 && now < 10.32 ? 10.32 - now : 0.0;
    road.deliverAfter(stalled + variation, bytes);
    return true;
  };
  const auto periods = [](double seconds) { return static_cast<int64_t>(seconds * 48000 / kTimedRoadOutputPeriod); };
  road.run(periods(9.5));
  const int64_t before = road.receiveBufferFrames();
  int64_t highest = 0;
  while (road.roadSeconds() < 40) {
    road.cycle();
    if (road.roadSeconds() > 11) highest = std::max(highest, road.receiveBufferFrames());
  }
  std::printf("  automatic buffer before the stall %.1f ms, at most %.1f ms after it\n", static_cast<double>(before) / 48,
              static_cast<double>(highest) / 48);
  EXPECT_LE(highest, before + 120);
}

// The smallest setting on one clock holds, of its target, a call, the
// range the frames ahead of the reader take at the calls, and a margin. A
// moment in which the audio comes sooner than it otherwise does (here: the
// datagrams that wait 4 ms on their way come straight through for 20 ms)
// widens the range the calls meet. Taken at once, it moved the floor and
// back half a minute later, two edits of the audio for a moment that did
// not come again; held as the widest range ever seen, it took the floor's
// slack for the rest of the session. One moment leaves the floor alone;
// once they recur, the floor widens and stays wide while they do.
TEST(BadNetworkRoadTest, AMomentLeavesTheFloorAloneAndItWidensWhileTheyRecur) {
  const auto made = timedRoad(5, Network{}, false);
  NetworkRoad& road = *made;
  std::vector<double> moments;
  road.hold = [&](std::span<const uint8_t> bytes) {
    const double now = road.roadSeconds();
    bool straight = false;
    for (const double at : moments) straight = straight || (now >= at && now < at + 0.020);
    road.deliverAfter(straight ? 0.0 : 0.004, bytes);
    return true;
  };
  const auto source = [&] { return road.receiverPeer.source(4242); };
  const auto runUntil = [&](double seconds) {
    while (road.roadSeconds() < seconds) road.cycle();
  };
  runUntil(8);
  ASSERT_TRUE(source());
  ASSERT_TRUE(source()->driftLocked);
  const int64_t settled = source()->appliedFloorSlackFrames.get();
  ASSERT_GT(settled, 0);

  moments = {8.5};
  runUntil(10);
  const int64_t afterOne = source()->appliedFloorSlackFrames.get();
  runUntil(45);
  const int64_t later = source()->appliedFloorSlackFrames.get();
  for (double at = 45.3; at < 90; at += 5) moments.push_back(at);
  // From the second on, they recur.
  runUntil(51);
  // The most slack the floor kept while they recurred.
  int64_t whileRecurring = 0;
  while (road.roadSeconds() < 90) {
    road.cycle();
    whileRecurring = std::max(whileRecurring, source()->appliedFloorSlackFrames.get());
  }
  std::printf("  floor slack %lld; after one early moment %lld, 36 s later %lld, while they recur at most %lld\n",
              static_cast<long long>(settled), static_cast<long long>(afterOne), static_cast<long long>(later),
              static_cast<long long>(whileRecurring));
  EXPECT_EQ(afterOne, settled);
  EXPECT_EQ(later, settled);
  EXPECT_LT(whileRecurring, settled);
}

// A loaded sender on the receiver's own clock: for ten minutes, runs of a
// fraction of a second to a few seconds in which its datagrams all go up
// to 4 ms late (its threads waiting for cores), between runs on time. The
// pitch was pulled to 200-450 ppm on one clock by a build beside two
// programs; the load is no drift, and the ratio may move no further than
// the level's trim allows.
TEST(BadNetworkRoadTest, LoadOnOneClockMovesThePitchNoFurtherThanTheTrim) {
  const auto made = timedRoad(20, Network{}, false);
  NetworkRoad& road = *made;
  road.holdAsALoadedSender(7);
  const auto periods = [](double seconds) { return static_cast<int64_t>(seconds * 48000 / kTimedRoadOutputPeriod); };
  road.run(periods(5));
  double worst = 0;
  for (int64_t i = 0; i < periods(600); ++i) {
    road.cycle();
    worst = std::max(worst, std::abs(road.ratioPpm()));
  }
  std::printf("  worst ratio over ten minutes of a loaded sender on one clock: %.2f ppm\n", worst);
  EXPECT_LE(worst, ReceiveSourceRuntime::kMaxTrimPpm);
}

// Two programs starting on one graph, two cores each running four busy
// loops: for their first seconds every datagram meets more of the load
// than later (their own start-up beside the busy cores), so the least
// delay from a datagram's build to its arrival falls, by 120 to 170 us
// over three or four seconds in the runs looked at and by 293 us over
// seven in one, then stays, each second's least scattered by tens of us.
// The host-to-host leg read that fall as the sender's clock (55.9 +- 2.1
// ppm over 5.2 s, 43.7 +- 4.6 over 6.7 s), the pitch went there, and
// held it for the rest of the run after the fit had lost its footing. The
// load is no drift: the pitch stays on one clock.
TEST(BadNetworkRoadTest, ALeastDelayFallingAtTheStartLeavesOneClockAlone) {
  struct Fall {
    double seconds;
    double by;
  };
  for (const Fall fall : {Fall{4, 0.00015}, Fall{3, 0.0002}, Fall{7, 0.0003}}) {
    SCOPED_TRACE(std::to_string(fall.by * 1e6) + " us over " + std::to_string(fall.seconds) + " s");
    const auto made = timedRoad(20, Network{}, false);
    NetworkRoad& road = *made;
    road.holdAsALoadedStart(fall.seconds, fall.by, 5);
    const auto periods = [](double seconds) { return static_cast<int64_t>(seconds * 48000 / kTimedRoadOutputPeriod); };
    double worst = 0;
    for (int64_t i = 0; i < periods(40); ++i) {
      road.cycle();
      worst = std::max(worst, std::abs(road.receiverPeer.source(4242)->asrcIntegralPpm.get()));
    }
    std::printf("  least delay falling by %3.0f us over %2.0f s at the start of one clock: worst drift %.2f ppm\n",
                fall.by * 1e6, fall.seconds, worst);
    EXPECT_EQ(worst, 0.0);
  }
}

// The same start between two clocks: the sender's audio against its own
// host clock is exact from its first seconds, and the hosts are one. The
// fall is no drift of the hosts, and the drift is the graphs' alone:
// within a ppm of it from 10 s on. Taken as one estimate with the
// host-to-host leg, two programs' graphs 100 ppm apart played at one clock
// for the first 12 s (an estimate through the network must span more than
// a loaded start-up) and then 5 to 13 ppm short of their drift while the
// start left that leg 5 to 25 ppm off. Here, with the host-to-host leg's
// line through its windows, the fall also read as 40 ppm, firm to 5, for
// the five seconds after it, until that line counted itself as bent.
TEST(BadNetworkRoadTest, ALeastDelayFallingAtTheStartLeavesTheGraphsDriftAlone) {
  struct Case {
    double ppm;
    double seconds;
    double by;
  };
  for (const Case c : {Case{100, 7, 0.0003}, Case{-50, 3, 0.0002}}) {
    SCOPED_TRACE(std::to_string(c.ppm) + " ppm, " + std::to_string(c.by * 1e6) + " us over " +
                 std::to_string(c.seconds) + " s");
    const auto made = timedRoad(20, Network{}, false, c.ppm);
    NetworkRoad& road = *made;
    road.holdAsALoadedStart(c.seconds, c.by, 5);
    const auto periods = [](double seconds) { return static_cast<int64_t>(seconds * 48000 / kTimedRoadOutputPeriod); };
    road.run(periods(10));
    double worst = 0;
    for (int64_t i = 0; i < periods(30); ++i) {
      road.cycle();
      worst = std::max(worst, std::abs(road.receiverPeer.source(4242)->asrcIntegralPpm.get() - c.ppm));
    }
    std::printf("  least delay falling by %3.0f us over %2.0f s between clocks %+.0f ppm apart: drift off by %.2f ppm "
                "at worst from 10 s on\n",
                c.by * 1e6, c.seconds, c.ppm, worst);
    EXPECT_LE(worst, 1.0);
  }
}

}  // namespace
}  // namespace ardvex::engine

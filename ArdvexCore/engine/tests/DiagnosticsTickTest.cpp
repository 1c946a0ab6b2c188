// The diagnostics tick's detectors on synthetic counters: each fires on the
// tick its streak (and warm-up) says, with its exact text, and no sooner.

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "ArdvexCore/policies/ArdvexRXBudgetPolicy.h"

namespace ardvex::engine {
namespace {

constexpr uint32_t kStream = 9;

// An engine that is not started: nothing counts but what a case adds, and
// the tick runs when the case says. 480-frame packets at 48 kHz: 10 ms blocks.
struct TickRig {
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function(), false});
  CoreAudioPCMBridgeTestPeer peer{*bridge};
  std::vector<std::string> statuses;

  explicit TickRig(double bufferMs) {
    bridge->configure(480, 48000, 48000, false, bufferMs);
    peer.setPlaybackOutputActive(true);
    bridge->onStatus = [this](const std::string& text) { statuses.push_back(text); };
  }
  void routeStream() {
    PCMReceiveRoute a;
    a.streamID = kStream;
    a.receiveChannel = 1;
    PCMReceiveRoute b = a;
    b.receiveChannel = 2;
    peer.installReceiveRoutes({a, b});
  }
  // Automatic latency with an extra that puts the actual latency at
  // `actualBlocks` blocks; the controller holds it (no jitter state, so
  // never settled).
  void holdActualLatency(int64_t actualBlocks) {
    routeStream();
    peer.setAutoLatency(kStream, true);
    peer.refresh(kStream);
    auto source = peer.source(kStream);
    source->adaptiveLatencyBlocks = actualBlocks - source->configuredReceiveTargetBlocks;
    peer.refresh(kStream);
    ASSERT_EQ(source->actualLatencyBlocks.get(), actualBlocks);
  }
  // One 480-frame packet of the routed stream's two channels.
  void receive(uint32_t sequence) {
    std::vector<float> samples(960, 0.25f);
    wire::NativeAudioPacket::Fields f;
    f.streamID = kStream;
    f.sequenceNumber = sequence;
    f.timestamp = sequence * 0.01;
    f.codec = Codec::pcm;
    f.sampleRate = 48000;
    f.frameCount = 480;
    f.payloadChannelCount = 2;
    f.samples = samples;
    bridge->receivePacket(wire::NativeAudioPacket(std::move(f)));
  }
  std::string tick() {
    return loggedDuring([&] { peer.diagnosticsTick(); });
  }
};

TEST(DiagnosticsTick, EveryDetectorFiresOnItsStreak) {
  using Figures = CoreAudioPCMBridgeTestPeer::TickFigures;
  char undersizedTail[160];
  std::snprintf(undersizedTail, sizeof undersizedTail,
                " stream=9 configuredMs=39 observedJitterP95Ms=0 recommendedMs=40 suggestedPresetMs=%d "
                "concealedFramesPerSecond=100 consecutiveTicks=3\n",
                static_cast<int>(ArdvexRXBudgetPolicy::recommendedBufferMs(0)));
  struct Case {
    const char* name;
    double bufferMs;
    std::function<void(TickRig&)> setup;
    std::function<void(TickRig&, int)> beforeTick;  // tick numbers from 1
    int ticks;
    std::set<int> firing;       // ticks whose lines hold `event`
    const char* event;
    std::string firstLineTail;  // the first firing line ends so
  };
  const std::vector<Case> cases = {
      {"send rate: a session after an idle tick waits out 5 ticks of warm-up", 20, nullptr,
       [](TickRig& r, int t) {
         if (t == 2) r.peer.installSessions({session("tx", Codec::pcm, 480, 48000, 2, 77)});
       },
       12, {9, 12}, "event=tx-rate-anomaly",
       " sent=0 expected=400 lowerBound=280 upperBound=520 consecutiveTicks=3 activeSessions=1\n"},
      {"receive buffer one block above the 5 s envelope, every fifth tick", 20,
       [](TickRig& r) { r.holdActualLatency(503); }, nullptr, 10, {5, 10}, "event=rx-buffer-anomaly",
       " stream=9 reason=above-backstop actualLatencyMs=5030 configuredBufferMs=20 envelopeUpperMs=5020 "
       "consecutiveTicks=5\n"},
      {"receive buffer exactly at the envelope", 20, [](TickRig& r) { r.holdActualLatency(502); }, nullptr, 6, {},
       "event=rx-buffer-anomaly", ""},
      {"manual 39 ms buffer concealing: the 3rd and the 63rd undersized tick", 39,
       [](TickRig& r) { r.routeStream(); },
       [](TickRig& r, int) { r.peer.source(kStream)->receiveChannels[0]->concealedFrames += 100; },
       64, {4, 64}, "event=manual-buffer-undersized", undersizedTail},
      {"render concealment", 20, nullptr,
       [](TickRig& r, int t) {
         Figures f;
         f.jitterConceals = t == 2 ? 7 : 0;
         r.peer.addTickFigures(f);
       },
       3, {2}, "event=rx-render-conceal", " jitterConcealFrames=7\n"},
      {"sequences sent, every tenth tick", 20, nullptr,
       [](TickRig& r, int) {
         Figures f;
         f.emittedByStream[77] = 50;
         r.peer.addTickFigures(f);
       },
       20, {10, 20},
       "event=tx-sequence-rate", " stream=77 emitted=50\n"},
      {"overrun breakdown", 20, nullptr,
       [](TickRig& r, int t) {
         if (t != 1) return;
         Figures f;
         f.overrunSequences = 1;
         f.outboundOverflows = 2;
         f.captureOverruns = 3;
         f.playbackOverruns = 4;
         f.encodeOverBudget = 5;
         f.maxEncodeMs = 3.5;
         r.peer.addTickFigures(f);
       },
       2, {1}, "event=overrun-breakdown",
       " total=15 receiveQueue=1 outboundQueue=2 capturePool=3 playbackPool=4 encodeBudget=5 maxEncodeMs=3.5\n"},
      {"workgroup joins", 20,
       [](TickRig& r) {
         r.bridge->takeWorkgroupJoinCounts = [calls = 0]() mutable {
           return ++calls == 1 ? std::pair<int64_t, int64_t>{2, 1} : std::pair<int64_t, int64_t>{0, 0};
         };
       },
       nullptr, 2, {1}, "event=workgroup-joins", " input=2 output=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickRig rig(c.bufferMs);
    if (c.setup) c.setup(rig);
    std::set<int> fired;
    std::string first;
    for (int t = 1; t <= c.ticks; ++t) {
      if (c.beforeTick) c.beforeTick(rig, t);
      rig.clock.advance(1.0);
      const std::string log = rig.tick();
      const size_t at = log.find(c.event);
      if (at == std::string::npos) continue;
      EXPECT_EQ(occurrences(log, c.event), 1u) << t;
      fired.insert(t);
      if (first.empty()) first = log.substr(at + std::string(c.event).size(), log.find('\n', at) + 1 - at - std::string(c.event).size());
    }
    EXPECT_EQ(fired, c.firing);
    if (!c.firstLineTail.empty()) {
      EXPECT_EQ(first, c.firstLineTail);
    }
  }
}

// The spread of a channel's queue-depth history: the population standard
// deviation of the entries written, also once newer ones replace the oldest.
TEST(DiagnosticsTick, ChannelDepthSpreadCoversTheWrittenHistory) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> runs;  // (depth, how many)
    double spread;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0.0},
      {"1, 2, 3", {{1, 1}, {2, 1}, {3, 1}}, std::sqrt(2.0 / 3.0)},
      {"a full history of 10, half replaced by 2", {{10, 1200}, {2, 600}}, 4.0},
      {"replaced twice over by one value", {{7, 1300}, {3, 2400}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveChannelRuntime channel(0);
    for (const auto& [depth, count] : c.runs) {
      for (int64_t i = 0; i < count; ++i) channel.recordBlockHistory(depth, 0, 0);
    }
    EXPECT_NEAR(ReceiveChannelDiagnosticsSnapshot::capture(channel).bufferLengthJitterBlocks, c.spread, 1e-9);
  }
}

TEST(DiagnosticsTick, FirstRecordsShowTheConfiguredAndEffectiveBuffer) {
  ManualClock clock;
  auto bridge = CoreAudioPCMBridge::create({clock.function(), false});
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  std::vector<PCMAudioDiagnostics> records;
  bridge->onDiagnostics = [&](const PCMAudioDiagnostics& d) { records.push_back(d); };
  bridge->attachToAudioUnit(0, 0);
  peer.runDiagnosticsTick();
  bridge->stop();
  bridge->configure(480, 48000, 48000, true, 20);
  peer.runDiagnosticsTick();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_DOUBLE_EQ(records[0].jitterTargetMs, 20.0);
  EXPECT_NEAR(records[0].effectiveJitterTargetMs, 40.0 / 3.0, 1e-9);
  EXPECT_DOUBLE_EQ(records[1].jitterTargetMs, 20.0);
  EXPECT_DOUBLE_EQ(records[1].effectiveJitterTargetMs, 20.0);
}

TEST(DiagnosticsTick, LatencyChangeAndQuietSummaryLines) {
  TickRig rig(20);
  rig.routeStream();
  rig.peer.setAutoLatency(kStream, true);
  // 10 ms blocks for 2 s, every twentieth 14.9 ms late: ten that recur
  // (the arrivals of a quarter second count once it has closed).
  // The automatic buffer covers them, a block, the level's tolerance (half
  // a block) and 1 ms: 31 ms, four blocks, in one step. The late ones were
  // bad network events (out of order): the step is a reaction to them.
  std::vector<std::pair<double, uint32_t>> arrivals;
  for (uint32_t q = 1; q <= 200; ++q) arrivals.emplace_back(q * 0.01 + (q % 20 == 0 ? 0.0149 : 0.0), q);
  std::sort(arrivals.begin(), arrivals.end());
  double at = 0;
  for (const auto& [when, q] : arrivals) {
    rig.clock.advance(when - at);
    at = when;
    rig.receive(q);
  }
  rig.peer.stream(kStream)->jitter.packetsSinceRetarget = 50;  // settled
  rig.clock.advance(1.0);
  const std::string first = rig.tick();
  const size_t at0 = first.find("event=actual-latency-change stream=9 configured=");
  ASSERT_NE(at0, std::string::npos) << first;
  const std::string line = first.substr(at0, first.find('\n', at0) + 1 - at0);
  EXPECT_NE(line.find(" actual=40.0ms "), std::string::npos) << line;
  const std::string tail = " stress=no action=increase reason=reactive baseline=0.0ms clean=0.0s\n";
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;

  // With nothing received, the summaries wait for the tenth tick.
  TickRig quiet(20);
  std::vector<PCMAudioDiagnostics> records;
  quiet.bridge->onDiagnostics = [&](const PCMAudioDiagnostics& d) { records.push_back(d); };
  std::string log;
  for (int t = 1; t <= 10; ++t) {
    quiet.clock.advance(1.0);
    const std::string l = quiet.tick();
    EXPECT_EQ(l.find("event=receive-stress-summary") == std::string::npos, t < 10) << t;
    log += l;
  }
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "event=receive-stress-summary scope=aggregate receivedBlocks=0 assembledFrames=0 playedFrames=0 "
                "dropped=0 underruns=0 concealed=0 correction=0 queueBlocks=0 queuedLatency=0.0ms "
                "queuedLatencyMean=0.0ms arrivalJitter=0.0ms configuredBuffer=%.1fms effectiveBuffer=%.1fms "
                "lossPercent=0.00%% lossIntervalPercent=0.00%% outputPeak=0.000 captureDriftPpm=-- "
                "playbackDriftPpm=-- recoveryDuplicates=0\n",
                records.back().jitterTargetMs, records.back().effectiveJitterTargetMs);
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(log.find("scope=stream"), std::string::npos);
}

// A stream's summary carries its own figures in their places. Sequences 1
// to 10 sent 10 ms apart, 3 and 4 not come, all arriving at once, into a
// 200 ms buffer still filling: nothing lost yet, since loss counts what a
// sequence played without. Nothing has played (a fill moves on a block
// a block time, and no time passed): 8 queued blocks, 80 ms. Per channel, arrival
// spacing 0 against a 10 ms block is 10 ms of interval jitter every time;
// the sender's spacing is off by 20 ms once (2 to 5), and ten samples since
// leave 20 x 0.9375^10 = 10.49 ms; the transit jitter, one sample a packet
// time, rose to 10 + (30 - 10) / 16 = 11.25 ms (10, then 30, then 10 ms
// samples), shown as its peak; the relative delay stayed in its lowest 5 ms
// bucket.
TEST(DiagnosticsTick, AStreamSummaryGivesItsOwnFigures) {
  TickRig rig(200);
  rig.routeStream();
  // Summaries come every tenth tick when nothing went missing.
  for (int t = 1; t <= 9; ++t) rig.tick();
  // Sequences 3 and 4 are still awaited, not lost: loss counts only what
  // its sequence played without (nothing plays while the buffer fills).
  for (uint32_t sequence = 1; sequence <= 10; ++sequence) {
    if (sequence != 3 && sequence != 4) rig.receive(sequence);
  }
  const std::string log = rig.tick();
  const size_t at = log.find("event=receive-stress-summary scope=stream ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.substr(at, log.find('\n', at) - at),
            "event=receive-stress-summary scope=stream stream=9 receivedBlocks=8 playedFrames=0 missing=0 "
            "concealed=0 queueBlocks=8 queuedLatency=80.0ms queuedLatencyMean=0.0ms arrivalJitter=11.2ms "
            "senderIntervalJitter=10.49ms arrivalIntervalJitter=10.00ms relativeDelayP95=5.0ms lossPercent=0.00% "
            "lossIntervalPercent=0.00%");
}

TEST(DiagnosticsTick, DriftStatusOnAQueueStepWithUnderrunsAtMostEveryTenSeconds) {
  TickRig rig(20);
  rig.routeStream();
  const std::string prefix = "Sample-clock drift detected \xE2\x80\x94 receive queue depth is changing (target ";
  const std::string suffix = " ms). Increase Audio Buffer if you hear under/overruns.";
  std::vector<size_t> statusesAfter;
  for (int t = 1; t <= 8; ++t) {
    CoreAudioPCMBridgeTestPeer::TickFigures underrun;
    underrun.underrunFrames = 1;
    rig.peer.addTickFigures(underrun);
    // Eight more queued blocks from the fourth tick: the newer half of six
    // ticks lies 8 blocks above the older.
    if (t == 4) {
      for (uint32_t s = 1; s <= 8; ++s) rig.peer.queueAssembly(kStream, s, 1);
    }
    rig.clock.advance(t == 8 ? 10.0 : 1.0);
    rig.tick();
    statusesAfter.push_back(rig.statuses.size());
  }
  // Drift first shows on tick 6; tick 7 is within 10 s of it, tick 8 is not.
  EXPECT_EQ(statusesAfter, (std::vector<size_t>{0, 0, 0, 0, 0, 1, 1, 2}));
  for (const std::string& s : rig.statuses) {
    EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - suffix.size()), suffix);
    EXPECT_NE(s.find(" ms, effective "), std::string::npos);
  }
  // Without underruns (or missing, overrun, concealed frames) the same
  // drift says nothing.
  TickRig quiet(20);
  quiet.routeStream();
  for (int t = 1; t <= 8; ++t) {
    if (t == 4) {
      for (uint32_t s = 1; s <= 8; ++s) quiet.peer.queueAssembly(kStream, s, 1);
    }
    quiet.clock.advance(1.0);
    quiet.tick();
  }
  EXPECT_TRUE(quiet.statuses.empty());
}

// Each second's "event=receive-loss" line on a stream's counts as they
// stood at that second's tick (400 datagrams a second). A loss taken back
// (its original came after all, a second or more after the loss was told)
// is never told as a negative count: the following seconds' gains of the
// same kind pay it off first, and a line comes when anything is left to
// tell, so that the lines add up to the counts once all is paid off. The
// second's lost share is the line's.
TEST(DiagnosticsTick, ALossTakenBackIsPaidOffByTheFollowingSeconds) {
  struct Second {
    ReceiveLossCounts counts;  // expected, lost, repaired, unrepaired, lateRepaired, late
    const char* line;          // after "expected=400 "; none: no line
  };
  struct Case {
    const char* name;
    int idleSeconds;  // before the first: the tenth second's line tells what came late
    std::vector<Second> seconds;
  };
  const Case cases[] = {
      {"a repair taken back, paid off by the next",
       0,
       {{{400, 1, 1, 0, 0, 0}, "lost=1 repaired=1 unrepaired=0 lateRepaired=0 late=0"},
        {{800, 0, 0, 0, 0, 1}, nullptr},
        {{1200, 2, 2, 0, 0, 1}, "lost=1 repaired=1 unrepaired=0 lateRepaired=0 late=0"}}},
      {"three taken back, paid off over two seconds",
       0,
       {{{400, 3, 3, 0, 0, 0}, "lost=3 repaired=3 unrepaired=0 lateRepaired=0 late=0"},
        {{800, 0, 0, 0, 0, 3}, nullptr},
        {{1200, 2, 2, 0, 0, 3}, nullptr},
        {{1600, 4, 4, 0, 0, 3}, "lost=1 repaired=1 unrepaired=0 lateRepaired=0 late=0"}}},
      // Of each kind from its own kind: the second that took an unrepaired
      // one back and repaired a new one tells the repair alone.
      {"an unrepaired one taken back as another is repaired",
       0,
       {{{400, 1, 0, 1, 0, 0}, "lost=1 repaired=0 unrepaired=1 lateRepaired=0 late=0"},
        {{800, 1, 1, 0, 0, 1}, "lost=0 repaired=1 unrepaired=0 lateRepaired=0 late=1"},
        {{1200, 2, 1, 1, 0, 1}, "lost=1 repaired=0 unrepaired=0 lateRepaired=0 late=0"},
        {{1600, 3, 1, 2, 0, 1}, "lost=1 repaired=0 unrepaired=1 lateRepaired=0 late=0"}}},
      {"a late repair's original taken back",
       0,
       {{{400, 1, 0, 1, 0, 0}, "lost=1 repaired=0 unrepaired=1 lateRepaired=0 late=0"},
        {{800, 1, 0, 1, 1, 0}, "lost=0 repaired=0 unrepaired=0 lateRepaired=1 late=0"},
        {{1200, 0, 0, 0, 0, 1}, nullptr},
        {{1600, 1, 0, 1, 1, 1}, nullptr},
        {{2000, 2, 0, 2, 2, 1}, "lost=1 repaired=0 unrepaired=1 lateRepaired=1 late=0"}}},
      {"taken back on the tenth second",
       8,
       {{{400, 1, 1, 0, 0, 0}, "lost=1 repaired=1 unrepaired=0 lateRepaired=0 late=0"},
        {{800, 0, 0, 0, 0, 1}, "lost=0 repaired=0 unrepaired=0 lateRepaired=0 late=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickRig rig(200);
    rig.routeStream();
    rig.receive(1);  // the stream, still filling: nothing plays or counts
    ASSERT_NE(rig.peer.stream(kStream), nullptr);
    std::vector<PCMAudioDiagnostics> records;
    rig.bridge->onDiagnostics = [&](const PCMAudioDiagnostics& d) { records.push_back(d); };
    for (int t = 0; t < c.idleSeconds; ++t) {
      EXPECT_EQ(rig.tick().find("event=receive-loss"), std::string::npos);
    }
    int second = 0;
    for (const Second& s : c.seconds) {
      SCOPED_TRACE(++second);
      rig.peer.stream(kStream)->lossCounts = s.counts;
      const std::string log = rig.tick();
      const size_t at = log.find("event=receive-loss ");
      long long expected = 0, lost = 0;
      if (!s.line) {
        EXPECT_EQ(at, std::string::npos) << log;
      } else {
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.substr(at, log.find('\n', at) - at),
                  std::string("event=receive-loss stream=9 expected=400 ") + s.line);
        ASSERT_EQ(std::sscanf(s.line, "lost=%lld", &lost), 1);
        expected = 400;
      }
      ASSERT_FALSE(records.empty());
      ASSERT_EQ(records.back().receiveStreams.size(), 1u);
      const PCMReceiveStreamDiagnostics& d = records.back().receiveStreams[0];
      const double share = expected > 0 ? static_cast<double>(lost) / static_cast<double>(expected) : 0.0;
      EXPECT_DOUBLE_EQ(d.fractionLostInterval, share);
      EXPECT_DOUBLE_EQ(d.lossPercent, share * 100);
    }
  }
}

}  // namespace
}  // namespace ardvex::engine

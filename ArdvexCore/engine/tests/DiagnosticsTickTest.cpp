// The diagnostics tick's detectors on synthetic counters: each fires on the
// tick its streak (and warm-up) says, with its exact text, and no sooner.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ardvex::engine

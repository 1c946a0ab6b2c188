// Adaptive latency, output activation, loss repair and the diagnostics tick.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

// ---- Adaptive latency controller.

// 2.5 ms blocks rendered 136 frames a call, least target 2 blocks: what an
// automatic buffer asks for is the recurring lateness, a block, a call, the
// level's tolerance (2 ms here) and 1 ms, in whole blocks.
AdaptiveLatencyInputs automaticInputs(double now, double latenessSeconds) {
  AdaptiveLatencyInputs in;
  in.automatic = true;
  in.queueBlocks = 4;
  in.blockSeconds = 0.0025;
  in.outputCallSeconds = 136.0 / 48000;
  in.minimumBlocks = 2;
  in.latenessKnown = true;
  in.latenessSeconds = latenessSeconds;
  in.now = now;
  return in;
}

TEST(AdaptiveLatency, AnAutomaticBufferAsksForTheLatenessItsArrivalsShow) {
  struct Case {
    const char* name;
    double lateness;
    double repair;
    bool known;
    bool stressed;
    const char* action;
    const char* reason;
    int64_t actual;
  };
  // 10 ms: 10 + 2.5 + 2.833 + 2 + 1 = 18.33 ms, 8 blocks. A repair's 32 ms
  // is a lateness like any arrival's: 32 + 2.5 + 2.833 + 2 + 1 = 40.33 ms,
  // 17 blocks (asked for as it stood, 13, a repair landed a call and the
  // deadband short of its sequence's playout). Arrivals on time still want the
  // block, the call and the tolerance: 4. Nothing known yet: the least
  // target, held.
  const Case cases[] = {
      {"10 ms late, calm", 0.010, 0, true, false, "increase", "predictive", 8},
      {"10 ms late, concealing", 0.010, 0, true, true, "increase", "reactive", 8},
      {"repairs wanted", 0.0, 0.032, true, false, "increase", "predictive", 17},
      {"not known yet", 0.010, 0, false, false, "hold", "retarget-settling", 2},
      {"on time", 0.0, 0, true, false, "increase", "predictive", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveSourceRuntime source(1, 2, 16, 48000, 0);
    source.applyLatencyTarget(2, 120, true);
    AdaptiveLatencyInputs in = automaticInputs(1, c.lateness);
    in.repairSeconds = c.repair;
    in.latenessKnown = c.known;
    in.stressed = c.stressed;
    const AdaptiveLatencyDecision d = source.evaluateAdaptiveLatency(in);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(source.actualLatencyBlocks.get(), c.actual);
  }
}

TEST(AdaptiveLatency, AnAutomaticBufferFallsABlockAtATimeOnceQuiet) {
  struct Step {
    double now;
    double lateness;
    bool stressed;
    const char* action;
    const char* reason;
    int64_t actual;
    double lateOnce = 0;  // the lateness one remembered event still reaches
  };
  struct Trace {
    const char* name;
    bool conservative;
    std::vector<Step> steps;
  };
  // Up to 8 blocks at once; with the lateness gone (4 blocks wanted) down
  // one block at a time, 2 s apart (3 s conservative) from the last move,
  // once less has been wanted for 5 s (10 s) without a break, and not
  // within 5 s (10 s) of trouble. Less wanted for one tick only, as a
  // lateness at a block's edge dips below it, moves nothing: falling then,
  // the target rose again the next tick. Nor does less wanted by what
  // recurs while a late event is still remembered: the target falls only
  // as far as that event's lateness allows, once it has faded that far.
  const std::vector<Trace> traces = {
      {"plain",
       false,
       {{1.0, 0.010, false, "increase", "predictive", 8},
        {2.0, 0.0, false, "hold", "clean-window", 8},
        {6.9, 0.0, false, "hold", "clean-window", 8},
        {7.1, 0.0, false, "decrease", "percentile-low", 7},
        {8.0, 0.0, false, "hold", "cooldown", 7},
        {9.2, 0.0, true, "hold", "clean-window", 7},
        {14.3, 0.0, false, "decrease", "percentile-low", 6},
        {16.4, 0.010, false, "increase", "predictive", 8}}},
      {"less wanted for a tick",
       false,
       {{1.0, 0.010, false, "increase", "predictive", 8},
        {30.0, 0.010, false, "steady", "clean", 8},
        {31.0, 0.0, false, "hold", "clean-window", 8},
        {32.0, 0.010, false, "steady", "clean", 8},
        {33.0, 0.0, false, "hold", "clean-window", 8},
        {37.5, 0.0, false, "hold", "clean-window", 8},
        {38.0, 0.0, false, "decrease", "percentile-low", 7}}},
      {"late once, fading",
       false,
       {{1.0, 0.010, false, "increase", "predictive", 8, 0.010},
        {20.0, 0.0, false, "steady", "clean", 8, 0.010},
        {40.0, 0.0, false, "hold", "clean-window", 8, 0.005},
        {45.1, 0.0, false, "decrease", "percentile-low", 7, 0.005},
        {47.2, 0.0, false, "decrease", "percentile-low", 6, 0.005},
        {49.3, 0.0, false, "steady", "clean", 6, 0.005}}},
      {"conservative",
       true,
       {{1.0, 0.010, true, "increase", "reactive", 8},
        {3.5, 0.0, false, "hold", "clean-window", 8},
        {11.1, 0.0, false, "hold", "clean-window", 8},
        {13.6, 0.0, false, "decrease", "percentile-low", 7},
        {14.2, 0.0, false, "hold", "cooldown", 7},
        {16.7, 0.0, false, "decrease", "percentile-low", 6}}},
  };
  for (const Trace& trace : traces) {
    SCOPED_TRACE(trace.name);
    ReceiveSourceRuntime source(1, 2, 16, 48000, 0);
    source.applyLatencyTarget(2, 120, true);
    for (const Step& step : trace.steps) {
      SCOPED_TRACE(step.now);
      AdaptiveLatencyInputs in = automaticInputs(step.now, step.lateness);
      in.conservative = trace.conservative;
      in.stressed = step.stressed;
      in.lateOnceSeconds = step.lateOnce;
      const AdaptiveLatencyDecision d = source.evaluateAdaptiveLatency(in);
      EXPECT_EQ(d.action, step.action);
      EXPECT_EQ(d.reason, step.reason);
      EXPECT_EQ(source.actualLatencyBlocks.get(), step.actual);
    }
  }
  // Probing holds; switched off gives "off"/"manual" and drops the extra.
  ReceiveSourceRuntime source(2, 2, 16, 48000, 0);
  source.applyLatencyTarget(2, 120, true);
  AdaptiveLatencyInputs in = automaticInputs(1, 0.010);
  in.probing = true;
  EXPECT_EQ(source.evaluateAdaptiveLatency(in).reason, "probe");
  in.probing = false;
  EXPECT_EQ(source.evaluateAdaptiveLatency(in).action, "increase");
  in.automatic = false;
  EXPECT_EQ(source.evaluateAdaptiveLatency(in).action, "off");
  EXPECT_EQ(source.actualLatencyBlocks.get(), 2);
  // A new least target (a longer device period) keeps what the arrivals
  // set: nothing to refill, nothing reset.
  in.automatic = true;
  EXPECT_EQ(source.evaluateAdaptiveLatency(in).action, "increase");
  source.applyLatencyTarget(3, 120, true);
  EXPECT_EQ(source.actualLatencyBlocks.get(), 8);
  EXPECT_FALSE(source.deepRetargetPending);
}

// ---- Output activation.

struct Receiver {
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer{*bridge};
};

TEST(OutputActivation, SwitchesResetWhatWasQueuedForActiveStreams) {
  {
    SCOPED_TRACE("no streams: only the output line");
    Receiver r;
    const std::string log = loggedDuring([&] { r.bridge->setPlaybackOutputActive(false, "hal-input-start", false); });
    EXPECT_NE(log.find("event=receive-playback-output-paused reason=hal-input-start streams=0 discardedQueued=0 "
                       "discardedFragments=0\n"),
              std::string::npos);
    EXPECT_EQ(log.find("receive-playback-state-reset"), std::string::npos);
    EXPECT_EQ(loggedDuring([&] { r.bridge->setPlaybackOutputActive(false, "again", false); }).find("event=receive-playback"),
              std::string::npos);
  }
  struct Case {
    const char* name;
    bool preserve;
    const char* outputLine;
    const char* resetTail;
    int64_t queuedAfter;
  };
  for (const Case& c : {Case{"discard", false, "streams=1 discardedQueued=2 discardedFragments=8", "discardedFragments=8\n", 1},
                        Case{"preserve", true, "streams=1 discardedQueued=0 discardedFragments=0",
                             "discardedFragments=0 preserveQueued=1\n", 3}}) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.peer.setActiveStreamIDs({7});
    r.peer.queueAssembly(7, 1, 3);
    r.peer.queueAssembly(7, 2, 5);
    r.peer.queueAssembly(9, 1, 4);  // not active: stays
    const std::string log = loggedDuring([&] { r.bridge->setPlaybackOutputActive(false, "hal-output-restart", c.preserve); });
    EXPECT_NE(log.find(std::string("event=receive-playback-output-paused reason=hal-output-restart ") + c.outputLine),
              std::string::npos);
    EXPECT_NE(log.find(std::string("event=receive-playback-state-reset reason=hal-output-restart streams=1 ")),
              std::string::npos);
    EXPECT_NE(log.find(c.resetTail), std::string::npos);
    EXPECT_EQ(r.bridge->queuedSequenceCount(), c.queuedAfter);
  }
}

// ---- Loss repair: replay.

struct Sender {
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function()});
  CoreAudioPCMBridgeTestPeer peer{*bridge};
  // PCM stereo at `frames` (one datagram a packet up to 137 frames), or,
  // for 2880 frames, one Opus mono channel: 17 datagrams a second.
  explicit Sender(int64_t frames) {
    bridge->configure(frames, 48000, 48000, false, 20);
    peer.installSessions({frames == 2880 ? session("tx", Codec::opus, frames, 48000, 1, 77)
                                          : session("tx", Codec::pcm, frames, 48000, 2, 77)});
  }
};

TEST(LossRepair, ReplaysRetainedDatagramsWithinTheSessionBudget) {
  struct Case {
    const char* name;
    int64_t frames;
    std::optional<std::string> from;
    int64_t alreadyReplayed;
    size_t replayed;
    const char* tail;
  };
  const std::string peer = "10.0.0.2:32102";
  const std::vector<Case> cases = {
      {"17 a second: cap 10", 2880, peer, 0, 10, "tickReplayed=10 cap=10 capHit=true"},
      // The whole line: an empty queue of 4096 places; a pool of 258 slots
      // (1 datagram a packet time x (2 x 25 packet times a 2880-frame block
      // touches + 8 the pacing holds ahead) + a budget of 200), 25 of them
      // kept for the next block; 12 sequences in 2 datagrams each retained.
      {"400 a second: cap 200", 120, peer, 0, 24,
       " replayed=24 availableQueueSlots=4096 availablePoolSlots=258 poolReserve=25 poolRefused=0 retainEntries=24 "
       "tickReplayed=24 cap=200\n"},
      {"second request continues the count", 2880, peer, 10, 0, "tickReplayed=10 cap=10 capHit=true"},
      {"no key, one session", 120, std::nullopt, 0, 24, "cap=200\n"},
      {"a third endpoint gets nothing", 120, std::string("10.9.9.9:1"), 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender s(c.frames);
    for (uint32_t seq = 1; seq <= 12; ++seq) {
      s.peer.retain("tx", seq, 0, {uint8_t(seq), 0});
      s.peer.retain("tx", seq, 1, {uint8_t(seq), 1});  // the same sequence in a second datagram
    }
    std::vector<uint32_t> all;
    for (uint32_t seq = 1; seq <= 12; ++seq) all.push_back(seq);
    if (c.alreadyReplayed > 0) {
      s.bridge->handleNACK(77, all, c.from);
      s.peer.takePendingSends();
    }
    // Answered on the caller's thread without allocating; the line follows
    // with the next tick.
    std::string log;
    {
      test::AllocationCounter allocations;
      s.bridge->handleNACK(77, all, c.from);
      EXPECT_EQ(allocations.count(), 0u);
    }
    log = loggedDuring([&] { s.peer.reportNACKReplays(); });
    const auto sends = s.peer.takePendingSends();
    EXPECT_EQ(sends.size(), c.replayed);
    for (const auto& [endpoint, bytes] : sends) EXPECT_EQ(endpoint, peer);  // the session's own endpoint
    if (c.replayed >= 2) {
      EXPECT_EQ(sends[0].second, (std::vector<uint8_t>{1, 0}));
      EXPECT_EQ(sends[1].second, (std::vector<uint8_t>{1, 1}));
    }
    if (*c.tail) {
      EXPECT_NE(log.find("event=nack-replay session=tx stream=77 requestedSeqs=12"), std::string::npos) << log;
      EXPECT_NE(log.find(c.tail), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("nack-replay"), std::string::npos);
    }
  }
  Sender s(120);
  EXPECT_TRUE(loggedDuring([&] {
                s.bridge->handleNACK(77, {}, std::nullopt);
                s.peer.reportNACKReplays();
              }).find("nack-replay") == std::string::npos);
}

// Replay reports wait for the next tick in a queue of 64: requests beyond it
// are still answered, and the lines they lose are counted in one line, once.
TEST(LossRepair, ReplayReportsBeyondTheQueueAreCountedInOneLine) {
  Sender s(120);
  constexpr size_t kOverflow = 6;
  const std::vector<uint32_t> missing{1};
  for (size_t i = 0; i < NACKReplayReportQueue::kCapacity + kOverflow; ++i) {
    s.bridge->handleNACK(77, missing, std::nullopt);
  }
  const std::string log = loggedDuring([&] { s.peer.reportNACKReplays(); });
  size_t lines = 0;
  for (size_t at = log.find("event=nack-replay session=tx"); at != std::string::npos;
       at = log.find("event=nack-replay session=tx", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, NACKReplayReportQueue::kCapacity);
  EXPECT_NE(log.find("event=nack-replay-reports-dropped count=" + std::to_string(kOverflow) + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(loggedDuring([&] { s.peer.reportNACKReplays(); }).find("nack-replay"), std::string::npos);
}

// ---- Loss repair: requests.

// A sequence less than 7.5 ms of packets behind the newest may still be on
// its way (three at 2.5 ms, two at 5 ms); one a later 10 ms or 20 ms packet
// passed is asked for at once: counted as three sequences there too, a
// request went out 30 or 60 ms after the loss, and at 20 ms a replay lost in
// turn came back after its sequence had played from a 100 ms buffer.
TEST(LossRepair, RequestsMissingSequencesThatCanStillArrive) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    double detectedAgo;
    uint32_t behind;  // how far the missing sequence lies behind the newest
    bool requested;
  };
  const std::vector<Case> cases = {
      {"2.5 ms, 1 behind waits for reordering", 120, 0, 1, false},
      {"2.5 ms, 2 behind waits for reordering", 120, 0, 2, false},
      {"2.5 ms, 3 behind is requested", 120, 0, 3, true},
      {"5 ms, 1 behind waits for reordering", 240, 0, 1, false},
      {"5 ms, 2 behind is requested", 240, 0, 2, true},
      {"10 ms, 1 behind is requested", 480, 0, 1, true},
      {"20 ms, 1 behind is requested", 960, 0, 1, true},
      {"50 ms old of 100: 50 left, 60 needed", 480, 0.05, 5, false},
      {"30 ms old of 100", 480, 0.03, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.bridge->configure(c.packetFrames, 48000, 48000, false, 100);
    r.peer.setActiveStreamIDs({5});
    r.peer.setEndpointRTT(5, "10.0.0.9:1", 0.05);
    std::vector<wire::NativeNACKMessage> sent;
    r.bridge->sendNACK = [&](const wire::NativeNACKMessage& m, const std::optional<std::string>&) { sent.push_back(m); };
    const double t0 = 10.0;
    const uint32_t missing = 100;
    r.peer.gapTracker().observe(5, 0, missing - 1, t0 - c.detectedAgo);
    r.peer.gapTracker().observe(5, 0, missing + c.behind, t0 - c.detectedAgo);
    r.clock.set(t0);
    r.peer.emitNACKRequests();
    const bool asked = !sent.empty() && std::find(sent[0].missingSequences.begin(), sent[0].missingSequences.end(),
                                                  missing) != sent[0].missingSequences.end();
    EXPECT_EQ(asked, c.requested);
  }
}

// A sequence asked for before waits a cooldown that follows the round trip,
// and is asked for at most eight times.
TEST(LossRepair, RequestsWaitTheirCooldownAndStopAfterEight) {
  struct Case {
    const char* name;
    std::optional<double> rtt;
    int attempts;         // requests already made, the last `sinceLast` ago
    double sinceLast;
    bool requested;
  };
  const std::vector<Case> cases = {
      // A tenth of a millisecond either side of each cooldown.
      {"no round trip: 75 ms, not yet", std::nullopt, 1, 0.0749, false},
      {"no round trip: 75 ms", std::nullopt, 1, 0.0751, true},
      {"10 ms round trip: the 30 ms floor, not yet", 0.01, 1, 0.0299, false},
      {"10 ms round trip: the 30 ms floor", 0.01, 1, 0.0301, true},
      {"100 ms round trip: 150 ms, not yet", 0.1, 1, 0.1499, false},
      {"100 ms round trip: 150 ms", 0.1, 1, 0.1501, true},
      {"seventh request made: the eighth goes", 0.01, 7, 1.0, true},
      {"eighth request made: no more", 0.01, 8, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.bridge->configure(480, 48000, 48000, false, 60000);  // a budget no case runs out of
    r.peer.setActiveStreamIDs({5});
    r.bridge->onAudioEndpointChangedForStream(5, "10.0.0.9:1");
    if (c.rtt) r.bridge->updatePeerRTT("10.0.0.9:1", *c.rtt);
    std::vector<wire::NativeNACKMessage> sent;
    r.bridge->sendNACK = [&](const wire::NativeNACKMessage& m, const std::optional<std::string>&) { sent.push_back(m); };
    r.peer.gapTracker().observe(5, 0, 99, 1.0);
    r.peer.gapTracker().observe(5, 0, 110, 1.0);
    const std::vector<uint32_t> one{100};
    for (int i = 0; i < c.attempts; ++i) r.peer.gapTracker().markRequested(5, 0, one, 2.0);
    r.clock.set(2.0 + c.sinceLast);
    r.peer.emitNACKRequests();
    const bool asked = !sent.empty() && std::find(sent[0].missingSequences.begin(), sent[0].missingSequences.end(),
                                                  100u) != sent[0].missingSequences.end();
    EXPECT_EQ(asked, c.requested);
  }
}

// A message carries 128 sequences: 200 candidates go out as two, and each
// sequence is marked requested once its message is sent.
TEST(LossRepair, ManyCandidatesGoOutInMessagesOf128EachMarkedWhenSent) {
  Receiver r;
  r.bridge->configure(120, 48000, 48000, false, 1000);
  r.peer.setActiveStreamIDs({5});
  r.peer.setEndpointRTT(5, "10.0.0.8:1", 0);
  std::vector<wire::NativeNACKMessage> sent;
  r.bridge->sendNACK = [&](const wire::NativeNACKMessage& m, const std::optional<std::string>&) { sent.push_back(m); };
  r.clock.set(5);
  // Two shards miss the same 200 sequences (in 200-wide jumps below the
  // tracker's window).
  for (uint16_t offset : {uint16_t{0}, uint16_t{64}}) {
    r.peer.gapTracker().observe(5, offset, 1000, 5.0);
    r.peer.gapTracker().observe(5, offset, 1203, 5.0);  // 1201 and 1202 may still be reordered
  }
  const std::string log = loggedDuring([&] { r.peer.emitNACKRequests(); });
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].missingSequences.size(), 128u);
  ASSERT_EQ(sent[1].missingSequences.size(), 72u);
  EXPECT_EQ(sent[0].missingSequences.front(), 1001u);
  EXPECT_EQ(sent[1].missingSequences.front(), 1129u);
  EXPECT_EQ(sent[1].missingSequences.back(), 1200u);
  EXPECT_NE(log.find("event=nack-request stream=5 shards=2 requestedSeqs=128 firstSeq=1001 lastSeq=1128 cooldownMs=30 "
                     "rttMs=0 latencyBudgetMs=1000\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("event=nack-request stream=5 shards=2 requestedSeqs=72 firstSeq=1129 lastSeq=1200 cooldownMs=30 "
                     "rttMs=0 latencyBudgetMs=1000\n"),
            std::string::npos)
      << log;
  for (uint16_t offset : {uint16_t{0}, uint16_t{64}}) {
    for (uint32_t q : {1001u, 1128u, 1129u, 1200u}) EXPECT_EQ(r.peer.gapTracker().missing(5, offset, q)->attempts, 1) << q;
  }
  // A zero round trip still waits the 30 ms floor before asking again.
  sent.clear();
  r.clock.set(5.02);
  r.peer.emitNACKRequests();
  EXPECT_TRUE(sent.empty());
  r.clock.set(5.031);
  r.peer.emitNACKRequests();
  EXPECT_EQ(sent.size(), 2u);
}

// ---- Diagnostics tick.

TEST(DiagnosticsTick, RecordAndSendRateAnomaly) {
  Sender s(480);
  std::vector<PCMAudioDiagnostics> records;
  s.bridge->onDiagnostics = [&](const PCMAudioDiagnostics& d) { records.push_back(d); };
  s.bridge->configure(480, 48000, 48000, true, 20);
  // A reconfigure leaves no session sending: the owner applies its
  // sessions again.
  s.peer.installSessions({session("tx", Codec::pcm, 480, 48000, 2, 77)});
  std::string log;
  for (int i = 0; i < 6; ++i) log += loggedDuring([&] { s.peer.runDiagnosticsTick(); });
  ASSERT_EQ(records.size(), 6u);
  EXPECT_DOUBLE_EQ(records[0].jitterTargetMs, 20.0);
  EXPECT_DOUBLE_EQ(records[0].effectiveJitterTargetMs, 20.0);
  EXPECT_EQ(records[0].activeCodec, Codec::pcm);
  EXPECT_DOUBLE_EQ(records[0].effectivePacketLatencyMs, 10.0);
  EXPECT_FALSE(records[0].effectiveFECEnabled);
  EXPECT_TRUE(records[0].receiveStreams.empty());
  // Nothing sent against 400 expected (4 datagrams a packet): lines on the third and sixth tick.
  EXPECT_EQ(occurrences(log, "event=tx-rate-anomaly"), 2u);
  EXPECT_NE(log.find("event=tx-rate-anomaly sent=0 expected=400 lowerBound=280 upperBound=520 consecutiveTicks=3 "
                     "activeSessions=1\n"),
            std::string::npos)
      << log;
}

TEST(DiagnosticsTick, QueueDepthDriftNeedsSixTicksAndAMeanStepOfFour) {
  BufferLengthHistory h{std::vector<int64_t>(16, 0), 0, 0};
  for (int64_t v : {0, 0, 0, 4, 4}) h.append(v);
  EXPECT_FALSE(h.hasDrift(4.0));
  h.append(8);  // older 0 0 0, newer 4 4 8: 5.33 apart
  EXPECT_TRUE(h.hasDrift(4.0));
  BufferLengthHistory flat{std::vector<int64_t>(16, 0), 0, 0};
  for (int64_t v : {2, 2, 2, 5, 5, 5}) flat.append(v);
  EXPECT_FALSE(flat.hasDrift(4.0));
}

}  // namespace
}  // namespace ardvex::engine

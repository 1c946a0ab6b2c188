/*
 * Checks how the bridge starts, stops, fails and reconfigures, and what state outlives each step.
 * Tests bring it up either with start, which registers IO procs on fake devices, or with
 * attachToAudioUnit, which runs the engine without procs, and then compare the device's proc
 * counts with the bridge's own IDs, counters, status texts and debug state. Where a test needs a
 * moment the public calls cannot give, the test peer supplies it by holding the lock, ticking the
 * drain or working on the outbound queue. The last test sends audio through the transmit fixture
 * to show that packet numbers run on across a reconfigure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/engine/PCMBridgeError.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"

namespace ardvex::engine {
namespace {

using audio::FakeAudioCall;

// Stops the bridge however a test ends. Devices are declared before it, so they are destroyed
// after it and are still registered when that last stop runs.
struct Started {
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create();
  std::vector<std::string> statuses;
  Started() {
    bridge->onStatus = [this](const std::string& s) { statuses.push_back(s); };
  }
  ~Started() { bridge->stop(); }
};

TEST(CoreAudioPCMBridgeLifecycleTest, StopOnANeverStartedEngineLeavesItIdle) {
  Started s;
  // The destructor stops it once more, so this also covers two stops in a row.
  s.bridge->stop();
  EXPECT_FALSE(s.bridge->isRunning());
  EXPECT_FALSE(s.bridge->inputIOProcID());
  const auto counters = s.bridge->transmitCounters();
  EXPECT_EQ(counters.captureOverrunCount, 0u);
  EXPECT_EQ(counters.sentPacketCount, 0u);
  EXPECT_EQ(s.bridge->takeInputPeak(), 0.0f);
  EXPECT_TRUE(s.statuses.empty());
}

TEST(CoreAudioPCMBridgeLifecycleTest, OneDuplexDeviceGetsOneProcDestroyedOnce) {
  RegisteredDevice device(steppedDuplex(2));
  Started s;
  s.bridge->start(device.id());
  EXPECT_EQ(device->ioProcCount(), 1u);
  EXPECT_EQ(s.bridge->inputIOProcID(), s.bridge->outputIOProcID());
  EXPECT_TRUE(s.bridge->isRunning());
  EXPECT_EQ(s.statuses, std::vector<std::string>{"PCM Core Audio started"});
  s.bridge->stop();
  EXPECT_EQ(device->ioProcCount(), 0u);
  // Both direction IDs name this one proc, so a teardown that went by direction would destroy it
  // twice.
  EXPECT_EQ(device->callCount(FakeAudioCall::destroyIOProcID), 1u);
  EXPECT_FALSE(s.bridge->outputIOProcID());
  EXPECT_EQ(s.bridge->inputDeviceID(), device.id());  // device IDs stay
}

// The transport's receive thread ends its bursts whenever packets come,
// also while the owner stops and restarts the engine (a device change, the
// window closing): waking the drain worker then must find it whole.
TEST(CoreAudioPCMBridgeLifecycleTest, TheEndOfAReceiveBurstMayComeWhileTheEngineStopsAndStarts) {
  RegisteredDevice device(steppedDuplex(2));
  Started s;
  CoreAudioPCMBridgeTestPeer peer(*s.bridge);
  s.bridge->start(device.id());
  std::atomic<bool> done{false};
  std::thread receive([&] {
    while (!done.load()) {
      // Puts the worker back into the parked state each time round, so that the burst end below
      // has a worker to wake while stop and start run on the other thread.
      peer.parkDrainWorkerWithSequencesQueued();
      s.bridge->receiveBurstEnded();
    }
  });
  for (int i = 0; i < 20; ++i) {
    s.bridge->stop();
    s.bridge->start(device.id());
    EXPECT_TRUE(s.bridge->isRunning());
  }
  s.bridge->stop();
  done.store(true);
  // Must come before the test returns: the thread uses the peer and the bridge, and a std::thread
  // destroyed while still joinable ends the process.
  receive.join();
}

TEST(CoreAudioPCMBridgeLifecycleTest, TwoDevicesEachRunOneDirection) {
  auto inputConfig = steppedDuplex(2);
  // An empty layout takes the direction away, leaving an input-only device here and an output-only
  // one below.
  inputConfig.outputLayout = {};
  auto outputConfig = steppedDuplex(2);
  outputConfig.inputLayout = {};
  RegisteredDevice input(inputConfig);
  RegisteredDevice output(outputConfig);
  Started s;
  CoreAudioPCMBridgeTestPeer peer(*s.bridge);
  s.bridge->start(input.id(), output.id());
  peer.haltOutboundWorker();
  EXPECT_NE(s.bridge->inputIOProcID(), s.bridge->outputIOProcID());
  // The output device's cycles have no input: they must not add blocks.
  output->runCycles(5);
  EXPECT_EQ(peer.captureRing().readableCount(), 0);
  input->runCycles(3);
  EXPECT_EQ(peer.captureRing().readableCount(), 3);
}

// Failures of the second proc undo the first; the texts carry the status.
TEST(CoreAudioPCMBridgeLifecycleTest, ProcFailuresPropagateWithTheirTextsAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    FakeAudioCall call;
    audio::AudioStatus status;
    bool noHandle;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"create fails", FakeAudioCall::createIOProcID, -50, false, "AudioDeviceCreateIOProcID failed: -50"},
      {"create gives no handle", FakeAudioCall::createIOProcID, 0, true, "AudioDeviceCreateIOProcID failed: 0"},
      {"start fails", FakeAudioCall::startIOProc, audio::kAudioBadDeviceError, false,
       "AudioDeviceStart failed: " + std::to_string(audio::kAudioBadDeviceError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteredDevice input(steppedDuplex(2));
    RegisteredDevice output(steppedDuplex(2));
    // Here the create call reports success but hands back no proc, which must count as a failure
    // too; that is why the expected text carries status 0.
    if (c.noHandle) {
      output->setCreateGivesNoHandle(true);
    } else {
      output->setCallStatus(c.call, c.status);
    }
    Started s;
    try {
      s.bridge->start(input.id(), output.id());
      // Records a failure without leaving the test, so the state checks below still run.
      ADD_FAILURE() << "start succeeded";
    } catch (const PCMBridgeError& e) {
      EXPECT_EQ(e.kind(), PCMBridgeError::Kind::coreAudio);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(input->ioProcCount(), 0u);
    EXPECT_EQ(input->runningIOProcCount(), 0u);
    EXPECT_EQ(output->ioProcCount(), 0u);
    EXPECT_FALSE(s.bridge->inputIOProcID());
    EXPECT_FALSE(s.bridge->isRunning());
    EXPECT_EQ(s.bridge->outboundBackstopPeriodNs(), 0u);  // no outbound worker
    EXPECT_TRUE(s.statuses.empty());
  }
}

TEST(CoreAudioPCMBridgeLifecycleTest, AttachRunsWithoutProcsAndRestartsOnASecondCall) {
  RegisteredDevice device(steppedDuplex(2));
  Started s;
  s.bridge->attachToAudioUnit(device.id(), device.id());
  // Must restart rather than return early or fail: the second status text below is the proof.
  s.bridge->attachToAudioUnit(device.id(), device.id());
  EXPECT_EQ(device->ioProcCount(), 0u);
  EXPECT_TRUE(s.bridge->isRunning());
  EXPECT_EQ(s.statuses, (std::vector<std::string>{"PCM runtime attached to HAL AudioUnit",
                                                  "PCM runtime attached to HAL AudioUnit"}));
}

TEST(CoreAudioPCMBridgeLifecycleTest, RestartFromTheOutboundQueueRunsInline) {
  Started s;
  CoreAudioPCMBridgeTestPeer peer(*s.bridge);
  s.bridge->attachToAudioUnit(0, 0);
  bool ran = false;
  peer.onOutboundQueue([&] {
    s.bridge->restartOutbound();  // would deadlock if it queued behind us
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_NE(s.bridge->outboundBackstopPeriodNs(), 0u);
}

TEST(CoreAudioPCMBridgeLifecycleTest, DrainTickUnderAHeldLockOnlyCountsASkip) {
  Started s;
  CoreAudioPCMBridgeTestPeer peer(*s.bridge);
  const uint64_t before = s.bridge->playbackDrainSkipCount();
  {
    // The tick below runs on the thread that holds this lock, which is not recursive, so a tick
    // that waited for it would hang the test.
    auto held = peer.holdLock();
    peer.drainTick();
  }
  EXPECT_EQ(s.bridge->playbackDrainSkipCount(), before + 1);
  peer.drainTick();
  EXPECT_EQ(s.bridge->playbackDrainSkipCount(), before + 1);
}

TEST(CoreAudioPCMBridgeLifecycleTest, OutboundBackstopFollowsTheFastestActiveBucket) {
  Started s;
  CoreAudioPCMBridgeTestPeer peer(*s.bridge);
  s.bridge->attachToAudioUnit(0, 0);
  // From the worker's start: an engine that never sends has only its
  // capture to discard.
  EXPECT_EQ(s.bridge->outboundBackstopPeriodNs(), 20'000'000u);
  peer.installSessions({});
  EXPECT_EQ(s.bridge->outboundBackstopPeriodNs(), 20'000'000u);
  // 120 / 48000 s is 2.5 ms and 960 / 48000 s is 20 ms. The shorter one has to win, or the fast
  // session could wait up to 20 ms for its backstop.
  peer.installSessions({session("a", Codec::pcm, 120, 48000, 2), session("b", Codec::pcm, 960, 48000, 2)});
  EXPECT_EQ(s.bridge->outboundBackstopPeriodNs(), 2'500'000u);
  s.bridge->restartOutbound();
  EXPECT_EQ(s.bridge->outboundBackstopPeriodNs(), 2'500'000u);
  peer.installSessions({session("b", Codec::pcm, 960, 48000, 2)});
  EXPECT_EQ(s.bridge->outboundBackstopPeriodNs(), 20'000'000u);
}

TEST(CoreAudioPCMBridgeLifecycleTest, StreamIDIsNeverZeroAndDiffersBetweenEngines) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(CoreAudioPCMBridge::create()->streamID());
  for (uint32_t id : ids) EXPECT_NE(id, 0u);
  std::sort(ids.begin(), ids.end());
  // std::unique only drops equal neighbours, hence the sort; getting the end back means that no ID
  // came twice.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(CoreAudioPCMBridgeLifecycleTest, DebugStateAfterStopKeepsSessionsAndSequencesButNoDestinations) {
  Started s;
  CoreAudioPCMBridgeTestPeer peer(*s.bridge);
  s.bridge->attachToAudioUnit(0, 0);
  auto quiet = session("q", Codec::pcm24, 480, 48000, 4);
  quiet.endpointKey.reset();  // never active
  peer.installSessions({session("a", Codec::pcm24, 480, 48000, 4), quiet});
  s.bridge->setTransmitSequences("a", 41, 7);
  const auto running = s.bridge->transmitRuntimeDebugState();
  EXPECT_EQ(running.activeDestinationCount, 1);
  // 480 frames at 48000 Hz are 10 ms, which is where the bucket's name comes from.
  EXPECT_EQ(running.sendBucketsBySessionID.at("a"), "send10");
  s.bridge->stop();
  const auto stopped = s.bridge->transmitRuntimeDebugState();
  EXPECT_EQ(stopped.sessionIDs, (std::vector<std::string>{"a", "q"}));
  EXPECT_EQ(stopped.activeDestinationCount, 0);
  EXPECT_TRUE(stopped.sendBucketsBySessionID.empty());
  EXPECT_EQ(stopped.activeChannelCount, 4);
  EXPECT_EQ(stopped.sequenceBySessionID.at("a"), 41u);
  EXPECT_EQ(stopped.levelSequenceBySessionID.at("a"), 7u);
}

// A reconfigure puts one session without a destination in place of the
// transmit sessions: nothing goes out in the old shape until the owner's
// next route update, whose sessions go on counting where they stopped.
using ConfigureTransmitTest = EngineTransmitFixture;
TEST_F(ConfigureTransmitTest, AReconfigureSendsNothingUntilTheNextRouteUpdate) {
  bridge->configure(480, 48000, 48000, false, 20);
  const auto packetTime = [&] {
    // 480 frames match the session's packet size at the same rate, so each call captures one
    // packet's worth of audio.
    capture(2, 480, [](uint32_t, uint32_t) { return 0.1f; });
    pumpAndRelease();
  };
  peer->installSessions({session("tx", Codec::pcm24, 480, 48000, 2)});
  packetTime();
  ASSERT_FALSE(sent.empty());
  const uint32_t last = sent.back().audio.sequenceNumber();
  // Leaves a count of 256 behind, so that the zero checked after the reconfigure means it was
  // cleared, not that it was never set.
  bridge->recordHALOutputCallback(256, 0);

  bridge->configure(480, 48000, 48000, false, 20);
  const auto sessions = bridge->appliedTransmitSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].sessionID, "default");
  EXPECT_FALSE(sessions[0].endpointKey);
  EXPECT_EQ(bridge->transmitRuntimeDebugState().activeDestinationCount, 0);
  EXPECT_EQ(bridge->halCallbackCounters().outputLatestFrameCount, 0u);
  // Drops the packets from before, so that whatever turns up next was sent after the reconfigure.
  sent.clear();
  packetTime();
  EXPECT_TRUE(sent.empty());

  peer->installSessions({session("tx", Codec::pcm24, 480, 48000, 2)});
  packetTime();
  ASSERT_FALSE(sent.empty());
  // The audio captured in the gap used up no number: if the last packet was 5, this one is 6.
  EXPECT_EQ(sent.front().audio.sequenceNumber(), last + 1);
}

}  // namespace
}  // namespace ardvex::engine

// The full route update, the debounced and lighter receive updates, and the
// small route operations, on a state whose engine is never started: what
// the engine was handed is read back from it.

#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Kind = devices::InternalAudioEndpoint::Kind;

// A state with a two-channel capture device "mic" selected and one direct
// row "Studio B" in PCM 24 at 5 ms, its channels 1-2 patched from mic 1-2.
struct RouteHarness : IdleHarness {
  // Builds the state but applies no routes, so a test's first updateAudioRoutes is the first
  // update the engine receives. The order matters: patchTransmit reads id, so the row's ID has to
  // be stored before the channels are patched.
  RouteHarness() {
    devices::CoreAudioDeviceInfo mic;
    mic.id = 7;
    mic.uid = "mic";
    mic.inputChannels = 2;
    state->setAudioDevices({mic});
    state->setSelectedInputDeviceID(7);
    ArdvexConnection row = direct("Studio B", "127.0.0.3", "40000");
    row.transmitMode = TransmitStreamMode::pcm24;
    row.transmitLatencyMs = 5;
    state->setConnections({row});
    id = row.id;
    for (int64_t channel : {1, 2}) patchTransmit(channel, channel);
    // Reads off whatever the setup itself logged, so that the next newLines call in a test returns
    // only lines written after construction.
    m.newLines("Bridge");
    m.newLines("RuntimeAudit");
  }
  void patchTransmit(int64_t capture, int64_t network) {
    // The capture side is identified by device UID and channel, the network side by the row's
    // route ID and channel. The constructor passes the same number for both, which gives the
    // straight 1-1, 2-2 patch.
    state->bridgeRouting().toggleRoute({Kind::coreAudioInput, "mic", "Mic", capture},
                                       {Kind::connectionOutput, BridgeAppState::connectionRouteID(id), "", network});
  }
  // The row receives from stream `streamID` with RX 1 on OUT 1 at `mix`.
  void receive(uint32_t streamID, double mix) {
    // Both halves are needed: the table entry ties the incoming stream to this row, and the
    // crosspoint patches the row's channel to an output. The crosspoint map is replaced as a
    // whole, so a second call changes the mix of the single patch instead of adding another. Mix
    // 10 reaches the engine as gain 1.0 and mix 5 as 0.5.
    state->runtimeTables().connectionStreamIDs[streamID] = id;
    ReceiveCrosspoint crosspoint{id.uuidString(), 1, 1, mix};
    state->setReceiveCrosspoints({{crosspoint.id(), crosspoint}});
  }
  // Edits a copy and hands the full list back through setConnections, so the change takes the same
  // way in as the constructor's row. The harness has one row, hence at(0).
  void editRow(const std::function<void(ArdvexConnection&)>& edit) {
    auto rows = state->connections();
    edit(rows.at(0));
    state->setConnections(rows);
  }
  devices::HALAudioEngine& engine() { return state->audioEngine(); }
  // Full, receive-only and buffer updates handed to the engine so far.
  std::array<int64_t, 3> updates() {
    // The counts run up over the engine's life. Tests either expect totals from a fresh harness or
    // subtract an earlier reading.
    return {engine().audioRouteUpdateCount(), engine().receiveRouteUpdateCount(), engine().receiveBufferUpdateCount()};
  }
  Uuid id;
  // Number of mix edits made on this harness; it lets a repeated step produce a different mix each
  // time.
  int edits = 0;
};

// One harness goes through five updates in a row: first, unchanged, after a cache reset, with a
// new receive patch, and with only the gain changed. Each expectation builds on the counts and
// records left by the step before.
TEST(AudioRouteApplicationTest, FullUpdateAppliesOnlyWhatChanged) {
  RouteHarness h;
  // The gain key is the route ID plus the one-based network channel, so "|2" shows up below in
  // sendGains[1].
  h.state->setTransmitGains({{BridgeAppState::connectionRouteID(h.id) + "|2", 0.5f}});
  h.state->updateAudioRoutes();
  // The frame count follows from latency and rate: 5 ms at 48000 Hz is 240 frames. The destination
  // is "none" because no peer stream has been tied to the row yet.
  EXPECT_EQ(h.m.newLines("RuntimeAudit"),
            std::vector<std::string>{"event=audio-routes-update sendSessions=1 sendDetails=Studio_B:ch=2:mode=PCM "
                                     "24:lat=5.0ms:frames=240:rate=48000:codec=pcm24:dst=none receiveCrosspoints=0 "
                                     "receiveBuffers= receiveAuto= receiveConservativeRelease= globalLatency=false"});
  EXPECT_EQ(h.m.newLines("Bridge"),
            std::vector<std::string>{"Audio routes updated: 1 connection send sessions, 0 receive crosspoints"});
  // A full update also counts as one buffer update, so the first and third numbers move together
  // while the receive-only count stays at 0.
  EXPECT_EQ(h.updates(), (std::array<int64_t, 3>{1, 0, 1}));
  const auto sessions = h.engine().compatibility().appliedTransmitSessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The map is indexed by zero-based network channel and holds the one-based capture channel, with
  // 0 for an unpatched channel. Channels 1 and 2 therefore fill entries 0 and 1, and the other 126
  // stay 0.
  std::vector<int> sendMap(128, 0);
  sendMap[0] = 1;
  sendMap[1] = 2;
  EXPECT_EQ(sessions[0].sendMap, sendMap);
  EXPECT_EQ(sessions[0].sendGains[1], 0.5f);
  EXPECT_EQ(sessions[0].packetFrameCount, 240);
  EXPECT_EQ(sessions[0].endpointKey, std::optional<std::string>("127.0.0.3:40000"));
  EXPECT_EQ(sessions[0].streamID, h.state->localStreamID(h.id));

  // Unchanged: no engine call, no line.
  h.state->updateAudioRoutes();
  EXPECT_EQ(h.updates(), (std::array<int64_t, 3>{1, 0, 1}));
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty());

  // After a reset the same state reaches the engine again; the audit
  // record is not repeated.
  h.state->resetLastAppliedRouteCaches();
  h.state->updateAudioRoutes();
  EXPECT_EQ(h.updates(), (std::array<int64_t, 3>{2, 0, 2}));
  EXPECT_EQ(h.m.newLines("Bridge").size(), 1u);
  EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty());

  // A peer stream and a receive patch: a new record; then only the gain
  // changes, which reaches the engine without a record.
  h.receive(100, 10);
  h.state->updateAudioRoutes();
  // The record is written again because its text differs: the destination is now stream 100, one
  // crosspoint exists, and the buffer fields have an entry for that stream.
  EXPECT_EQ(h.m.newLines("RuntimeAudit"),
            std::vector<std::string>{"event=audio-routes-update sendSessions=1 sendDetails=Studio_B:ch=2:mode=PCM "
                                     "24:lat=5.0ms:frames=240:rate=48000:codec=pcm24:dst=100 receiveCrosspoints=1 "
                                     "receiveBuffers=100:80ms receiveAuto=100:off receiveConservativeRelease=100:off "
                                     "globalLatency=false"});
  // Same patch at half the mix. The audit text carries no gain, so it comes out identical and is
  // not written, while the engine still has to get the new value.
  h.receive(100, 5);
  h.state->updateAudioRoutes();
  EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty());
  EXPECT_EQ(h.m.newLines("Bridge").back(), "Audio routes updated: 1 connection send sessions, 1 receive crosspoints");
  EXPECT_EQ(h.engine().compatibility().appliedReceiveRoutes()[0],
            (std::vector<engine::PCMReceiveRoute>{{100, 1, 0.5f, true}}));
  EXPECT_EQ(h.engine().compatibility().appliedTransmitSessions()[0].destinationStreamID, 100u);
}

// Each case spoils one condition of a working harness. The first three drop the session silently;
// the last two also log a reason and show it as status text.
TEST(AudioRouteApplicationTest, SkippedConnections) {
  struct Case {
    const char* what;
    std::function<void(RouteHarness&)> setup;
    std::vector<std::string> lines;
    std::string status;
  } cases[] = {
      {"no capture device",
       [](RouteHarness& h) { h.state->setAudioDevices({}); },
       {"Audio routes updated: 0 connection send sessions, 0 receive crosspoints"}, ""},
      {"transmit off", [](RouteHarness& h) { h.editRow([](ArdvexConnection& r) { r.transmitEnabled = false; }); },
       {"Audio routes updated: 0 connection send sessions, 0 receive crosspoints"}, ""},
      {"no endpoint key", [](RouteHarness& h) { h.editRow([](ArdvexConnection& r) { r.host = ""; }); },
       {"Audio routes updated: 0 connection send sessions, 0 receive crosspoints"}, ""},
      {"voice under 20 ms",
       [](RouteHarness& h) {
         // Only the voice mode makes this latency invalid: the harness row already runs at 5 ms in
         // PCM 24 without complaint.
         h.editRow([](ArdvexConnection& r) {
           r.transmitMode = TransmitStreamMode::voice;
           r.transmitLatencyMs = 10;
         });
       },
       {"Route skipped for Studio B: To use latencies under 20ms, Mode must be set to 'Audio'.",
        "Audio routes updated: 0 connection send sessions, 0 receive crosspoints"},
       "To use latencies under 20ms, Mode must be set to 'Audio'."},
      {"ramp outside the Opus sizes, unnamed row",
       [](RouteHarness& h) {
         h.editRow([](ArdvexConnection& r) {
           r.transmitMode = TransmitStreamMode::audio;
           r.name = "";
         });
         // The effective latency overrides the row's own setting for the frame size: 7 ms at 48000
         // Hz is 336 frames, which is not an Opus frame length. The message still quotes the row's
         // configured 5.0 ms. With the name empty, the row is logged as "Connection".
         h.state->runtimeTables().effectiveTransmitLatencyMsByConnectionID[h.id] = 7;
       },
       {"Route skipped for Connection: Opus route has invalid frame size 336 at 5.0 ms.",
        "Audio routes updated: 0 connection send sessions, 0 receive crosspoints"},
       "Opus route has invalid frame size 336 at 5.0 ms."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteHarness h;
    // Starts from an empty status, so that an empty result in the silent cases shows that the
    // update wrote none.
    h.state->setStatusText("");
    c.setup(h);
    h.state->updateAudioRoutes();
    EXPECT_EQ(h.m.newLines("Bridge"), c.lines);
    EXPECT_EQ(h.state->statusText(), c.status);
    EXPECT_TRUE(h.engine().compatibility().appliedTransmitSessions().empty());
    // Skipping the row does not skip the update: the engine is still called once, with an empty
    // session list.
    EXPECT_EQ(h.engine().audioRouteUpdateCount(), 1);
  }
}

// Each debounce case: requests at fake times, then what the flush wrote and
// which engine updates ran.
TEST(AudioRouteApplicationTest, DebouncedUpdates) {
  using Step = std::function<void(RouteHarness&)>;
  // Mixes run 1 to 9 and then start at 1 again, so ten edits give 1, 2, ... 9, 1. Each differs
  // from the one before, and the receive routes really have changed when the flush comes.
  const Step mixEdit = [](RouteHarness& h) {
    h.receive(100, 1 + h.edits++ % 9);
    h.state->scheduleRealtimeReceiveRuntimeUpdate(true);
  };
  // The flag says whether routes are wanted besides buffers. If buffers are requested first and
  // routes 10 ms later, the single flush reports routes=true.
  const Step buffers = [](RouteHarness& h) { h.state->scheduleRealtimeReceiveRuntimeUpdate(false); };
  const Step routes = [](RouteHarness& h) { h.state->scheduleRealtimeReceiveRuntimeUpdate(true); };
  const Step full = [](RouteHarness& h) { h.state->scheduleRealtimeAudioRouteUpdate(); };
  const Step wait10 = [](RouteHarness& h) { h.m.scheduler->advance(10ms); };
  // The flush picks the lightest update that covers the change: buffers only, receive routes with
  // buffers, or a full update when the caches are unknown or the global latency switch changed.
  // While connecting, it reports running=true and calls nothing. A full request replaces a pending
  // receive request, so that case expects no flush line.
  struct Case {
    const char* what;
    Step prepare;  // after the first full update
    std::vector<Step> steps;
    std::vector<std::string> flushes;
    std::array<int64_t, 3> updates;  // full, receive-only, buffers: after the first full update
    std::vector<std::string> status;
  } cases[] = {
      {"ten mix edits 10 ms apart", nullptr,
       {mixEdit, wait10, mixEdit, wait10, mixEdit, wait10, mixEdit, wait10, mixEdit, wait10, mixEdit, wait10, mixEdit,
        wait10, mixEdit, wait10, mixEdit, wait10, mixEdit},
       {"event=receive-runtime-update-flush routes=true running=false"}, {0, 1, 1},
       {"Receive routes updated: 1 receive crosspoints; transmit sessions preserved"}},
      {"buffers then routes", [](RouteHarness& h) { h.receive(100, 10); }, {buffers, wait10, routes},
       {"event=receive-runtime-update-flush routes=true running=false"}, {0, 1, 1},
       {"Receive routes updated: 1 receive crosspoints; transmit sessions preserved"}},
      {"routes then a full request", [](RouteHarness& h) { h.receive(100, 10); }, {routes, wait10, full}, {}, {1, 0, 1},
       {"Audio routes updated: 1 connection send sessions, 1 receive crosspoints"}},
      {"caches reset: the flush ends in a full update",
       [](RouteHarness& h) { h.state->resetLastAppliedRouteCaches(); }, {routes},
       {"event=receive-runtime-update-flush routes=true running=false"}, {1, 0, 1},
       {"Audio routes updated: 1 connection send sessions, 0 receive crosspoints"}},
      {"buffers after the global switch changed",
       [](RouteHarness& h) { h.state->setAutomaticLatencyAdjustmentEnabled(true); }, {buffers},
       {"event=receive-runtime-update-flush routes=false running=false"}, {1, 0, 1},
       {"Audio routes updated: 1 connection send sessions, 0 receive crosspoints"}},
      {"buffers alone changed",
       [](RouteHarness& h) {
         // Applies the receive patch with its 80 ms buffer first, so that the later edit to 120 ms
         // is the only difference left for the flush to find.
         h.receive(100, 10);
         h.state->updateAudioRoutes();
         h.m.newLines("Bridge");
         h.m.newLines("RuntimeAudit");
         h.editRow([](ArdvexConnection& r) { r.receiveAudioBufferMs = 120; });
       },
       {buffers},
       {"event=receive-runtime-update-flush routes=false running=false",
        "event=receive-buffer-update receiveBuffers=100:120ms receiveAuto=100:off receiveConservativeRelease=100:off "
        "sendSessionsPreserved=1"},
       {0, 0, 1}, {}},
      {"nothing changed", nullptr, {routes},
       {"event=receive-runtime-update-flush routes=true running=false"}, {0, 0, 0}, {}},
      {"running while connecting",
       [](RouteHarness& h) { h.state->setConnectionState(ConnectionState::connecting); }, {buffers},
       {"event=receive-runtime-update-flush routes=false running=true"}, {0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteHarness h;
    // Fills the caches of applied routes. Without this the flush would end in a full update, as
    // the reset case shows.
    h.state->updateAudioRoutes();
    // A case without preparation holds an empty std::function, and calling that would throw.
    if (c.prepare) c.prepare(h);
    // Taken after the preparation, because one case runs a full update of its own there and that
    // must not count towards the expected differences.
    const auto base = h.updates();
    h.m.newLines("Bridge");
    h.m.newLines("RuntimeAudit");
    for (const auto& step : c.steps) step(h);
    // Fake time stops 1 ms short of the delay counted from the last request. Ten edits 10 ms apart
    // already span 90 ms, so a timer that did not restart on each request would have flushed by
    // now and failed the next check.
    h.m.scheduler->advance(49ms);
    EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty()) << "nothing before 50 ms after the last request";
    h.m.scheduler->advance(1ms);
    auto audit = h.m.newLines("RuntimeAudit");
    // Drops the full and receive-route records, whose text other tests compare in full. The flush
    // line and the buffer-only record stay in the comparison.
    std::erase_if(audit, [](const std::string& line) {
      return line.starts_with("event=audio-routes-update") || line.starts_with("event=receive-routes-update");
    });
    EXPECT_EQ(audit, c.flushes);
    const auto after = h.updates();
    EXPECT_EQ((std::array<int64_t, 3>{after[0] - base[0], after[1] - base[1], after[2] - base[2]}), c.updates);
    EXPECT_EQ(h.m.newLines("Bridge"), c.status);
    // Holds for each case, including those where the flush changed nothing: no request and no
    // routes flag may be left over for the next debounce.
    EXPECT_FALSE(h.state->realtimeAudioRouteUpdatePending());
    EXPECT_FALSE(h.state->realtimeReceiveRuntimeUpdatePending());
    EXPECT_FALSE(h.state->pendingReceiveRuntimeNeedsRoutes());
  }
}

// Calls the receive update directly, without the debounce. The full update beforehand gives it a
// known transmit side to preserve.
TEST(AudioRouteApplicationTest, ReceiveOnlyUpdateKeepsTheSessions) {
  RouteHarness h;
  h.state->updateAudioRoutes();
  h.receive(100, 10);
  h.m.newLines("RuntimeAudit");
  h.state->updateReceiveRoutes();
  EXPECT_EQ(h.m.newLines("RuntimeAudit"),
            std::vector<std::string>{"event=receive-routes-update receiveCrosspoints=1 receiveBuffers=100:80ms "
                                     "receiveAuto=100:off receiveConservativeRelease=100:off sendSessionsPreserved=1 "
                                     "globalLatency=false"});
  // Receive-only updates also hand over the buffers: the second and third counts go up by one
  // while the full count stays at 1.
  EXPECT_EQ(h.updates(), (std::array<int64_t, 3>{1, 1, 2}));
  EXPECT_EQ(h.engine().compatibility().appliedTransmitSessions().size(), 1u);
  EXPECT_EQ(h.engine().compatibility().appliedReceiveRoutes()[0],
            (std::vector<engine::PCMReceiveRoute>{{100, 1, 1.0f, true}}));
  // The transmit side stays known; the receive side becomes unknown and is
  // handed over again though unchanged.
  h.state->resetLastAppliedReceiveRouteCaches();
  h.state->updateReceiveRoutes();
  EXPECT_EQ(h.updates(), (std::array<int64_t, 3>{1, 2, 3}));
  // A full update cancels a pending debounce.
  h.state->scheduleRealtimeReceiveRuntimeUpdate(true);
  h.state->updateAudioRoutes();
  EXPECT_FALSE(h.state->realtimeReceiveRuntimeUpdatePending());
  h.m.newLines("RuntimeAudit");
  // Read after the full update, so the comparison below covers only what a leftover timer might
  // do. The 100 ms that follow are twice the debounce delay.
  const auto updates = h.updates();
  h.m.scheduler->advance(100ms);
  EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty());
  EXPECT_EQ(h.updates(), updates);
}

TEST(AudioRouteApplicationTest, ReleaseExclusiveAccess) {
  namespace prop = audio::AudioDeviceProperty;
  // The device is hogged in all cases; held only says whether the state knows about it. With held
  // false the release must leave the device alone, so the property keeps this process's ID. A
  // value of -1 means that no process owns the device.
  struct Case {
    const char* what;
    bool held;
    std::optional<std::string> name;
    bool writeFails;
    std::vector<std::string> lines;
    int32_t owner;  // the hog property afterwards
  } cases[] = {
      {"nothing held", false, "Desk", false, {}, static_cast<int32_t>(::getpid())},
      {"held", true, "Desk", false, {"Exclusive access released on Desk"}, -1},
      {"held without a name", true, std::nullopt, false, {"Exclusive access released on playback device"}, -1},
      {"release refused", true, "Desk", true, {"Exclusive access release failed: Unable to set hog mode: -1"},
       static_cast<int32_t>(::getpid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio::FakeAudioDeviceConfig config;
    config.outputLayout = audio::AudioBufferLayout::interleaved(2);
    auto device = std::make_shared<audio::FakeAudioDevice>(config);
    // The registry is shared by the whole process, so the device is taken out again at the end of
    // each case.
    const uint32_t deviceID = audio::AudioDeviceRegistry::shared().add(device);
    // Has to come before the write failure is set up, otherwise taking ownership would fail as
    // well and there would be nothing to release.
    engine::CoreAudioPCMBridge::setHogMode(deviceID, true);
    if (c.writeFails) device->properties().fail(audio::globalProperty(prop::kHogMode), -1, audio::kAudioPropertyWrite);
    IdleHarness h;
    if (c.held) h.state->setExclusiveAccessDeviceForTesting(deviceID, c.name);
    h.state->releaseExclusiveAccess();
    EXPECT_EQ(h.m.newLines("Bridge"), c.lines);
    // The state forgets device and name even when the release was refused and the property still
    // shows this process as owner.
    EXPECT_FALSE(h.state->exclusiveAccessDeviceID());
    EXPECT_FALSE(h.state->exclusiveAccessDeviceName());
    // Starts at 0, which is neither -1 nor this process's ID, so a read that delivers nothing
    // cannot match an expected owner.
    int32_t owner = 0;
    uint32_t size = sizeof owner;
    device->getPropertyData(audio::globalProperty(prop::kHogMode), &size, &owner);
    EXPECT_EQ(owner, c.owner);
    audio::AudioDeviceRegistry::shared().remove(deviceID);
  }
}

TEST(AudioRouteApplicationTest, ReceivePatchCountAndDriverDevice) {
  IdleHarness h;
  ArdvexConnection row = h.direct("A", "127.0.0.3", "40000");
  h.state->setConnections({row});
  // An ID that belongs to no listed connection, though one crosspoint below refers to it.
  const Uuid other = Uuid::random();
  ReceiveCrosspoints crosspoints;
  // Two of these four count for the row: channel 1, and channel 128 even though its mix is 0.
  // Channel 129 lies beyond the capacity of 128, and the last one belongs to the unlisted ID.
  for (const ReceiveCrosspoint& c :
       {ReceiveCrosspoint{row.id.uuidString(), 1, 1, 10}, ReceiveCrosspoint{row.id.uuidString(), 128, 2, 0},
        ReceiveCrosspoint{row.id.uuidString(), 129, 3, 10}, ReceiveCrosspoint{other.uuidString(), 1, 1, 10}}) {
    crosspoints[c.id()] = c;
  }
  h.state->setReceiveCrosspoints(crosspoints);
  struct Case {
    const char* what;
    std::optional<Uuid> id;
    int64_t capacity;
    int64_t patches;
  } cases[] = {
      {"listed row: beyond 128 is left out", row.id, 128, 2},
      {"unlisted row", other, 0, 0},
      {"no row", std::nullopt, 0, 0},
  };
  // Capacity and count go together: an ID without a listed row has capacity 0, so its stored
  // crosspoint is not counted either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h.state->receiveChannelCapacity(c.id), c.capacity);
    EXPECT_EQ(h.state->receivePatchCount(c.id), c.patches);
  }

  devices::CoreAudioDeviceInfo driver, plain;
  driver.id = 4;
  driver.uid = devices::ArdvexDriver::deviceUID;
  plain.id = 5;
  plain.uid = "spk";
  // Has the driver's UID but the plain device's ID. Because it is listed after the plain device, a
  // lookup of ID 5 that went on past the first match would wrongly report the driver.
  devices::CoreAudioDeviceInfo shadow = driver;
  shadow.id = 5;
  h.state->setAudioDevices({driver, plain, shadow});
  EXPECT_TRUE(h.state->isDriverDeviceID(4));
  EXPECT_FALSE(h.state->isDriverDeviceID(5)) << "the first entry with the ID decides";
  // An ID that is not in the list, and no ID at all, both count as not the driver.
  EXPECT_FALSE(h.state->isDriverDeviceID(6));
  EXPECT_FALSE(h.state->isDriverDeviceID(std::nullopt));
}

}  // namespace
}  // namespace ardvex::app::test

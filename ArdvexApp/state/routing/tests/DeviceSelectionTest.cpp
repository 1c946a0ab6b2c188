// The pickers' choice on fake devices: idle and live, each side, each
// failure, with what the running engine is bound to afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"

namespace ardvex::app::test {
namespace {

using Strings = std::vector<std::string>;
using Kind = devices::InternalAudioEndpoint::Kind;
using Device = devices::CoreAudioDeviceInfo;

// Mic (2 in) and Desk (2 out) selected, a row whose channels 1-2 come from
// Mic 1-2, and two more devices to choose: Mic 2 (1 in) and Monitors.
struct SelectionHarness : DeviceHarness {
  // The order of the steps matters: devices are listed before they are selected, and the row
  // exists before patches name it as their destination. The state is still idle at this point, so
  // the two selections start no engine.
  explicit SelectionHarness(bool running) {
    mic = addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
    mic2 = addDevice({.name = "Mic 2", .inputs = 1, .outputs = 0});
    desk = addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
    monitors = addDevice({.name = "Monitors", .inputs = 0, .outputs = 2});
    state->selectAudioDevice(mic.id, false);
    state->selectAudioDevice(desk.id, true);
    ArdvexConnection row = direct("Studio B", "127.0.0.3", "40000");
    state->setConnections({row});
    id = row.id;
    // Channel 1 of Mic feeds network channel 1 and channel 2 feeds network channel 2, so patches()
    // begins as {1: uid-Mic 1, 2: uid-Mic 2}. Two patches are needed to tell a moved one from a
    // dropped one when the next device has a single input.
    for (int64_t channel : {1, 2}) {
      state->bridgeRouting().toggleRoute({Kind::coreAudioInput, mic.uid, mic.name, channel},
                                         {Kind::connectionOutput, BridgeAppState::connectionRouteID(id), "", channel});
    }
    // The engine starts last, once devices and patches are in place, so it comes up bound to Mic
    // and Desk. live() only sets the connection state; without startAudioRuntime() there would be
    // no running unit to swap.
    if (running) {
      live();
      state->startAudioRuntime();
    }
    // What the setup itself wrote is discarded, so a test sees only the effects of its own choice.
    // An empty status text afterwards means that the choice reported nothing.
    state->setStatusText("");
    m.newLines("Bridge");
    m.newLines("RuntimeAudit");
    calls.clear();
  }
  // Source device UID and channel of each transmit patch, by network channel.
  std::map<int64_t, std::pair<std::string, int64_t>> patches() {
    // Keyed by destination channel alone, which is unique here because both patches go to the one
    // row. With a second connection, patches to the same channel number would overwrite each other
    // in this map.
    std::map<int64_t, std::pair<std::string, int64_t>> result;
    for (const auto& [destination, route] : state->bridgeRouting().routes()) {
      // The device name is left out, so a stale or changed name does not show in patches(); a test
      // that cares about it has to read routes() itself.
      result[destination.channel] = {route.source.deviceUID, route.source.channel};
    }
    return result;
  }
  // Audit records other than the route update's own.
  Strings audit() { return newLinesWithout("RuntimeAudit", {"event=audio-routes-update", "event=receive-runtime", "event=receive-routes-update"}); }
  // Copies of what addDevice returned. They do not follow later list changes, so after an unplug
  // the copy still carries the old ID, which the tests use for comparison.
  Device mic, mic2, desk, monitors;
  Uuid id;
};

using OptionalID = std::optional<uint32_t>;

// Idle, a choice changes only the stored selection and, for capture, the patches. Clearing capture
// leaves the patches on uid-Mic; they move only when another capture device is chosen.
TEST(DeviceSelectionTest, IdleChoices) {
  struct Case {
    const char* what;
    // A function rather than an ID, because the devices are registered anew by each case's harness
    // and their IDs are not known while the table is built.
    std::function<OptionalID(SelectionHarness&)> choice;
    bool playback;
    std::string status;
    // Configuration writes caused by the choice alone. A changed capture side is expected to write
    // twice, even when it is only cleared, and a changed playback side once.
    int saves;
    std::function<OptionalID(SelectionHarness&)> selectedAfter;
    std::string patchSource;  // of network channel 1
  } cases[] = {
      {"the same device: nothing, not even a save", [](auto& h) { return OptionalID(h.mic.id); }, false, "", 0,
       [](auto& h) { return OptionalID(h.mic.id); }, "uid-Mic"},
      {"an ID not in the list clears the side", [](auto&) { return OptionalID(4242); }, false,
       "Capture device set to Please Select", 2, [](auto&) { return OptionalID(); }, "uid-Mic"},
      {"a playback device chosen for capture clears it", [](auto& h) { return OptionalID(h.desk.id); }, false,
       "Capture device set to Please Select", 2, [](auto&) { return OptionalID(); }, "uid-Mic"},
      {"a new capture device takes the patches", [](auto& h) { return OptionalID(h.mic2.id); }, false,
       "Capture device set to Mic 2", 2, [](auto& h) { return OptionalID(h.mic2.id); }, "uid-Mic 2"},
      {"a new playback device: no patch moves", [](auto& h) { return OptionalID(h.monitors.id); }, true,
       "Playback device set to Monitors", 1, [](auto& h) { return OptionalID(h.monitors.id); }, "uid-Mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelectionHarness h(false);
    // Building the harness already wrote the configuration through its own selections, so the
    // count is compared as a difference.
    const int saves = h.saves();
    h.state->selectAudioDevice(c.choice(h), c.playback);
    EXPECT_EQ(h.state->statusText(), c.status);
    EXPECT_EQ(h.saves() - saves, c.saves);
    EXPECT_EQ(c.playback ? h.state->selectedOutputDeviceID() : h.state->selectedInputDeviceID(), c.selectedAfter(h));
    // Indexing the returned map yields an empty UID if channel 1 has lost its patch, so a missing
    // patch shows up as a plain mismatch.
    EXPECT_EQ(h.patches()[1].first, c.patchSource);
    EXPECT_FALSE(h.state->audioEngine().isRunning());
    EXPECT_TRUE(h.audit().empty());
  }
}

TEST(DeviceSelectionTest, RetargetDropsChannelsTheDeviceLacksAndIgnoresANameChange) {
  SelectionHarness h(false);
  h.state->selectAudioDevice(h.mic2.id, false);
  // Mic 2 has one input, so the patch from channel 1 moves over with its channel number kept,
  // while the patch from channel 2 has no source there and is removed instead of being folded onto
  // channel 1.
  EXPECT_EQ(h.patches(), (std::map<int64_t, std::pair<std::string, int64_t>>{{1, {"uid-Mic 2", 1}}}));
  EXPECT_TRUE(h.m.logged("Bridge", "Transmit routes retargeted to Mic 2"));

  // The same UID under a new name: nothing written, nothing logged.
  auto list = h.state->audioDevices();
  // Only the name is edited, on a copy of the list; ID and UID stay, so the patches already point
  // at the right device when the list is set again.
  for (auto& device : list) {
    if (device.id == h.mic2.id) device.name = "Mic 2 renamed";
  }
  h.state->setAudioDevices(list);
  h.m.newLines("Bridge");
  // Called directly, since choosing the device already selected while idle does nothing and would
  // not reach the retargeting.
  h.state->retargetTransmitRoutes(h.mic2.uid);
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  // The route keeps the name it was given when it was retargeted: the UID decides whether a patch
  // is out of date.
  EXPECT_EQ(h.state->bridgeRouting().routes().begin()->second.source.deviceName, "Mic 2");
}

TEST(DeviceSelectionTest, LiveChoices) {
  // Hog mode is recorded as the holder's process ID, so a device held by the state under test
  // shows this process as its owner.
  const int32_t self = int32_t(::getpid());
  struct Case {
    const char* what;
    // Runs after the engine has started on Mic and Desk, so a fault set here meets the swap and
    // not the first start. Null when the case needs no setup.
    std::function<void(SelectionHarness&)> prepare;
    std::function<OptionalID(SelectionHarness&)> choice;
    bool playback;
    // Expected.
    std::string status;
    // Compared whole and in order, so an empty list demands that no hot-swap record was written,
    // as in the rows where the swap fails.
    Strings audit;
    Strings alerts;
    // What the engine is bound to, kept apart from selectedAfter because the two can differ: when
    // a new device will not start, the state keeps it selected although its side is not running.
    std::function<OptionalID(SelectionHarness&)> engineInput;
    std::function<OptionalID(SelectionHarness&)> engineOutput;
    std::function<OptionalID(SelectionHarness&)> selectedAfter;
    bool exclusiveAfter;
  } cases[] = {
      {"capture: a new device, playback untouched", nullptr, [](auto& h) { return OptionalID(h.mic2.id); }, false,
       "Transmit capture device set to Mic 2; receive playback preserved",
       {"event=capture-device-hot-swap device=Mic 2 receivePlayback=preserved routeUpdate=true connection=preserved"},
       {}, [](auto& h) { return OptionalID(h.mic2.id); }, [](auto& h) { return OptionalID(h.desk.id); },
       [](auto& h) { return OptionalID(h.mic2.id); }, false},
      {"capture: cleared", nullptr, [](auto&) { return OptionalID(); }, false,
       "Transmit capture device cleared; receive playback preserved",
       {"event=capture-device-hot-swap device=none receivePlayback=preserved routeUpdate=true connection=preserved"},
       {}, [](auto&) { return OptionalID(); }, [](auto& h) { return OptionalID(h.desk.id); },
       [](auto&) { return OptionalID(); }, false},
      {"capture: the new device will not start",
       [](auto& h) { h.fake(h.mic2).setCallStatus(audio::FakeAudioCall::startIOProc, -50); },
       [](auto& h) { return OptionalID(h.mic2.id); }, false, "Input device hot-swap failed: *. Connection preserved.",
       {}, {}, [](auto&) { return OptionalID(); }, [](auto& h) { return OptionalID(h.desk.id); },
       [](auto& h) { return OptionalID(h.mic2.id); }, false},
      {"playback: a new device, capture untouched", nullptr, [](auto& h) { return OptionalID(h.monitors.id); }, true,
       "Receive playback device set to Monitors; audio runtime preserved",
       {"event=playback-device-hot-swap device=Monitors captureInput=preserved receivePlayback=fresh "
        "routeUpdate=true sampleRate=48000 connection=preserved"},
       {}, [](auto& h) { return OptionalID(h.mic.id); }, [](auto& h) { return OptionalID(h.monitors.id); },
       [](auto& h) { return OptionalID(h.monitors.id); }, false},
      {"playback: cleared with capture", nullptr, [](auto&) { return OptionalID(); }, true,
       "Receive playback device cleared; transmit and connection preserved",
       {"event=playback-device-cleared device=none captureInput=preserved transport=preserved "
        "receivePlayback=paused routeUpdate=true connection=preserved"},
       {}, [](auto& h) { return OptionalID(h.mic.id); }, [](auto&) { return OptionalID(); },
       [](auto&) { return OptionalID(); }, false},
      {"playback: cleared without capture",
       [](auto& h) {
         // Capture is cleared through the same call under test, which writes its own audit record;
         // that record is dropped so only the playback one is compared.
         h.state->selectAudioDevice(std::nullopt, false);
         h.m.newLines("RuntimeAudit");
       },
       [](auto&) { return OptionalID(); }, true,
       "Receive playback device cleared; connection and receive runtime preserved",
       {"event=playback-device-cleared device=none captureInput=none transport=preserved audioRuntime=preserved "
        "receivePlayback=paused routeUpdate=true connection=preserved"},
       {}, [](auto&) { return OptionalID(); }, [](auto&) { return OptionalID(); },
       [](auto&) { return OptionalID(); }, false},
      {"playback with exclusive access: the held device given back, the new one held",
       [](auto& h) {
         // The switch is turned on when the engine already runs on Desk, so Desk is acquired
         // explicitly. The swap then has a held device to release before the run ends with
         // Monitors held.
         h.state->setOpenExclusiveAccess(true);
         h.state->acquireExclusiveAccess(h.desk);
       },
       [](auto& h) { return OptionalID(h.monitors.id); }, true,
       "Receive playback device set to Monitors; audio runtime preserved",
       {"event=playback-device-hot-swap device=Monitors captureInput=preserved receivePlayback=fresh "
        "routeUpdate=true sampleRate=48000 connection=preserved"},
       {}, [](auto& h) { return OptionalID(h.mic.id); }, [](auto& h) { return OptionalID(h.monitors.id); },
       [](auto& h) { return OptionalID(h.monitors.id); }, true},
      {"playback: hog mode refused, swapped anyway and the switch off",
       [](auto& h) {
         h.state->setOpenExclusiveAccess(true);
         // The refusal concerns hog mode only; the device itself can still start. The swap is
         // therefore expected to complete, with the status -16 carried into the alert.
         h.fake(h.monitors).properties().fail(DeviceHarness::hogAddress(), -16);
       },
       [](auto& h) { return OptionalID(h.monitors.id); }, true,
       "Receive playback device set to Monitors; audio runtime preserved",
       {"event=playback-device-hot-swap device=Monitors captureInput=preserved receivePlayback=fresh "
        "routeUpdate=true sampleRate=48000 connection=preserved"},
       {"Exclusive Access: Couldn't set hog mode on playback device Monitors: Unable to set hog mode: -16"},
       [](auto& h) { return OptionalID(h.mic.id); }, [](auto& h) { return OptionalID(h.monitors.id); },
       [](auto& h) { return OptionalID(h.monitors.id); }, false},
      {"playback: the new device will not start, hog mode given back before the text",
       [](auto& h) {
         h.state->setOpenExclusiveAccess(true);
         h.fake(h.monitors).setCallStatus(audio::FakeAudioCall::startIOProc, -50);
       },
       [](auto& h) { return OptionalID(h.monitors.id); }, true,
       "Output device hot-swap failed: *. Connection preserved.", {}, {},
       [](auto& h) { return OptionalID(h.mic.id); }, [](auto&) { return OptionalID(); },
       [](auto& h) { return OptionalID(h.monitors.id); }, false},
      {"a device with no readable rate: both sides restored",
       [](auto& h) {
         // Both the list of offered rates and the nominal rate are removed, leaving the device no
         // rate property to read. The choice is then undone, selection included, unlike a failed
         // start, which keeps the new selection.
         h.fake(h.monitors).properties().remove(DeviceHarness::offeredAddress());
         h.fake(h.monitors).properties().remove(DeviceHarness::rateAddress());
       },
       [](auto& h) { return OptionalID(h.monitors.id); }, true,
       "Ardvex could not read available sample rates for the selected Playback Device.", {},
       {"Sample Rate Not Supported: Ardvex could not read available sample rates for the selected Playback Device."},
       [](auto& h) { return OptionalID(h.mic.id); }, [](auto& h) { return OptionalID(h.desk.id); },
       [](auto& h) { return OptionalID(h.desk.id); }, false},
      {"System Default Output with no active device", 
       [](auto& h) { h.listSystemDefaultOutput(); },
       [](auto&) { return OptionalID(BridgeAppState::kSystemDefaultOutputDeviceID); }, true,
       "Output device hot-swap failed: System Default Output has no active device. Pick an output in the system's "
       "Sound settings.. Connection preserved.",
       {}, {}, [](auto& h) { return OptionalID(h.mic.id); }, [](auto& h) { return OptionalID(h.desk.id); },
       [](auto&) { return OptionalID(BridgeAppState::kSystemDefaultOutputDeviceID); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelectionHarness h(true);
    if (c.prepare) c.prepare(h);
    // Dropped after prepare, which may log on its own, so the status line looked for below has to
    // come from the choice.
    h.m.newLines("Bridge");
    h.state->selectAudioDevice(c.choice(h), c.playback);
    const std::string status = h.state->statusText();
    // A star stands for the engine's own error text, which is not pinned down. For "Input device
    // hot-swap failed: *. Connection preserved." the parts before and after the star must match
    // exactly; rows without a star are compared whole.
    if (const auto star = c.status.find('*'); star != std::string::npos) {
      EXPECT_TRUE(status.starts_with(c.status.substr(0, star)) && status.ends_with(c.status.substr(star + 1)))
          << status;
      // The pattern counts the star as one character, so a longer status means at least two
      // characters of error text. A message with nothing in the gap would be one shorter and fail.
      EXPECT_GT(status.size(), c.status.size());
    } else {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_TRUE(h.m.logged("Bridge", status));
    EXPECT_EQ(h.audit(), c.audit);
    EXPECT_EQ(h.alertTexts(), c.alerts);
    auto& engine = h.state->audioEngine();
    // A failed swap leaves the side as the engine's own failure left it;
    // only the untouched side is checked then.
    const bool failed = status.find(" failed: ") != std::string::npos;
    // A failed capture swap skips this check and a failed playback swap skips the output one
    // below. The unreadable-rate row has no " failed: " in its text, so both sides are checked
    // there, which proves the restore.
    if (!failed || c.playback) {
      EXPECT_EQ(engine.currentInputDeviceID(), c.engineInput(h));
    }
    if (!failed || !c.playback) {
      EXPECT_EQ(engine.currentOutputDeviceID(), c.engineOutput(h));
    }
    EXPECT_EQ(c.playback ? h.state->selectedOutputDeviceID() : h.state->selectedInputDeviceID(), c.selectedAfter(h));
    EXPECT_EQ(h.state->exclusiveAccessDeviceID(), c.exclusiveAfter ? OptionalID(h.monitors.id) : std::nullopt);
    // Holds for every row: Desk is either not held at all or given back by the swap to Monitors.
    EXPECT_EQ(h.hogOwner(h.desk), -1);
    // Asks the fake device itself, so the state's record of holding it is confirmed by the
    // property on the device.
    if (c.exclusiveAfter) {
      EXPECT_EQ(h.hogOwner(h.monitors), self);
    }
    // No device change touches the connection.
    EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
  }
}

TEST(DeviceSelectionTest, CaptureChangeLiveMovesThePatchesAndClearsStaleMeters) {
  SelectionHarness h(true);
  // Levels above zero are planted first; otherwise the zeros expected after capture is cleared
  // would prove nothing.
  h.state->setLocalMeters(LevelArray(kMeterChannels, 0.5f));
  h.state->selectAudioDevice(h.mic2.id, false);
  // Mic 2 has one channel: the patch from channel 2 is gone.
  EXPECT_EQ(h.patches(), (std::map<int64_t, std::pair<std::string, int64_t>>{{1, {"uid-Mic 2", 1}}}));
  EXPECT_EQ(h.state->preferredInputDeviceUID(), "uid-Mic 2");
  h.state->selectAudioDevice(std::nullopt, false);
  EXPECT_EQ(h.state->localMeters(), LevelArray(kMeterChannels, 0.0f));
  // Clearing capture removes the input unit altogether, while the output unit goes on for receive
  // playback.
  EXPECT_FALSE(h.state->audioEngine().hasInputUnit());
  EXPECT_TRUE(h.state->audioEngine().hasOutputUnit());
}

// A device that was unplugged and returned under a new ID, which the list
// refresh re-selected by its UID: while its side runs nothing, choosing it
// resumes it. Idle, the same choice stays no change.
TEST(DeviceSelectionTest, AReturnedDeviceCanBeResumed) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "live" : "idle");
    SelectionHarness h(running);
    // Live, the capture side has to be stopped first, because resuming applies only to a side that
    // runs nothing. Idle, there is no running side to stop.
    if (running) h.state->captureDeviceUnplugged();
    h.unplug(h.mic);
    // The same name gives the same default UID, "uid-Mic", under a fresh registry ID, which is how
    // a replugged device looks.
    const auto back = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
    // If the registry handed out the old ID again, the device would not count as returned and the
    // rest of the test would show nothing.
    ASSERT_NE(back.id, h.mic.id);
    // Sets the selection without binding the engine, so the choice below names the device already
    // selected. Only the stopped side tells a resume from no change.
    h.state->setSelectedInputDeviceID(back.id);  // the refresh following the UID
    h.state->setStatusText("");
    const int saves = h.saves();
    h.state->selectAudioDevice(back.id, false);
    if (running) {
      EXPECT_EQ(h.state->statusText(), "Transmit capture device set to Mic; receive playback preserved");
      EXPECT_EQ(h.state->audioEngine().currentInputDeviceID(), back.id);
      EXPECT_EQ(h.state->audioEngine().currentOutputDeviceID(), h.desk.id);
    } else {
      EXPECT_EQ(h.state->statusText(), "");
      EXPECT_EQ(h.saves(), saves);
    }
    // Choosing it again while it runs is no change.
    h.state->setStatusText("");
    // In the live pass the side now runs on this device, so the choice that resumed it a moment
    // ago must do nothing.
    h.state->selectAudioDevice(back.id, false);
    EXPECT_EQ(h.state->statusText(), "");
  }
}

}  // namespace
}  // namespace ardvex::app::test

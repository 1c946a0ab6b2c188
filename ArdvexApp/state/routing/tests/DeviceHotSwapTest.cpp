// Devices that vanish and return while connections run, on a live engine
// over fake devices: only the changed side is touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"

namespace ardvex::app::test {
namespace {

using Strings = std::vector<std::string>;
using Device = devices::CoreAudioDeviceInfo;
using OptionalID = std::optional<uint32_t>;

// Mic and Desk selected, the engine running on them, the state connected.
struct HotSwapHarness : DeviceHarness {
  // Order matters here: both devices are selected before the engine goes live, so it comes up on
  // Mic and Desk. The log reads at the end throw away the setup lines, which lets a test compare
  // its log against an exact list.
  HotSwapHarness() {
    mic = addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
    desk = addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
    // The flag picks the side: false selects for capture, true for playback.
    state->selectAudioDevice(mic.id, false);
    state->selectAudioDevice(desk.id, true);
    live();
    state->startAudioRuntime();
    m.newLines("Bridge");
    m.newLines("RuntimeAudit");
  }
  // Route updates are filtered out because they accompany many device changes; what is left is the
  // device events, compared as whole lists in which order and count both matter.
  Strings audit() { return newLinesWithout("RuntimeAudit", {"event=audio-routes-update", "event=receive-routes-update"}); }
  Strings bridge() { return newLinesWithout("Bridge", {"Audio routes updated", "Receive routes updated"}); }
  // The device comes back under a new ID, the refresh re-selects it, and
  // the engine's unit still runs on the old one.
  Device returned(const Device& gone, bool playback) {
    // Taken off the list rather than unplugged, so the engine's own loss handling does not stop
    // the unit and a stale ID remains to be re-bound.
    unlist(gone);
    // Name and channel counts are copied from the old device, so what comes back differs in its ID
    // and can still serve the same side.
    const auto back = addDevice({.name = gone.name,
                                 .inputs = uint32_t(gone.inputChannels),
                                 .outputs = uint32_t(gone.outputChannels)});
    // Setting the selected ID moves the selection without moving the engine. Until
    // rebindReturnedDevices runs, the engine still reports the old ID.
    if (playback) {
      state->setSelectedOutputDeviceID(back.id);
    } else {
      state->setSelectedInputDeviceID(back.id);
    }
    return back;
  }
  devices::HALAudioEngine& engine() { return state->audioEngine(); }
  Device mic, desk;
};

TEST(DeviceHotSwapTest, CaptureUnpluggedKeepsPlaybackAndConnections) {
  HotSwapHarness h;
  // The meters start at a non-zero level so that the zeros expected below prove the unplug cleared
  // them.
  h.state->setLocalMeters(LevelArray(kMeterChannels, 0.5f));
  const int64_t fullUpdates = h.engine().audioRouteUpdateCount();
  h.state->captureDeviceUnplugged();
  EXPECT_EQ(h.state->statusText(), "Transmit capture device unplugged — select a device to resume");
  EXPECT_EQ(h.bridge(), (Strings{"Transmit capture device unplugged — select a device to resume"}));
  EXPECT_EQ(h.audit(), (Strings{"event=capture-device-unplugged device=none receivePlayback=preserved "
                                "routeUpdate=true connection=preserved"}));
  EXPECT_EQ(h.state->localMeters(), LevelArray(kMeterChannels, 0.0f));
  EXPECT_EQ(h.engine().audioRouteUpdateCount(), fullUpdates + 1);  // sent anew after the cache reset
  // An empty ID means the capture side has no device at all, while playback must still report
  // Desk.
  EXPECT_FALSE(h.engine().currentInputDeviceID());
  EXPECT_EQ(h.engine().currentOutputDeviceID(), h.desk.id);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
}

TEST(DeviceHotSwapTest, PlaybackUnpluggedGivesUpHogModeFirst) {
  HotSwapHarness h;
  h.state->setOpenExclusiveAccess(true);
  h.state->acquireExclusiveAccess(h.desk);
  // Drops the lines written while Desk was being acquired, so the list below starts with the
  // release.
  h.m.newLines("Bridge");
  h.state->playbackDeviceUnplugged();
  // The list fixes the order: Desk is given back before the unplug is announced. Were the two
  // steps swapped, the comparison would fail.
  EXPECT_EQ(h.bridge(), (Strings{"Exclusive access released on Desk",
                                 "Receive playback device unplugged — select a device to resume"}));
  EXPECT_EQ(h.audit(), (Strings{"event=playback-device-unplugged device=none transport=preserved "
                                "receivePlayback=paused routeUpdate=true connection=preserved"}));
  // Core Audio reports -1 as hog owner when no process holds the device. The state must also
  // forget which device it held, or it would go on claiming access to one that is gone.
  EXPECT_EQ(h.hogOwner(h.desk), -1);
  EXPECT_FALSE(h.state->exclusiveAccessDeviceID());
  EXPECT_EQ(h.engine().currentInputDeviceID(), h.mic.id);
  EXPECT_FALSE(h.engine().currentOutputDeviceID());
}

// The output device vanishes under the engine, which keeps the input unit
// but lets it capture nothing: nothing is sent any more, and the status line
// and the session log say so and why.
TEST(DeviceHotSwapTest, AnOutputLostUnderTheEngineSaysTransmissionStopped) {
  HotSwapHarness h;
  // Unlike unlist, this lets the engine notice the loss and stop by itself. The test calls no
  // unplug method on the state.
  h.unplug(h.desk);
  // The engine's own loss handling first, then whatever reached the GUI
  // thread (its status, the device list's change).
  h.engine().listenerQueue().sync([] {});
  h.state->deliverThreadEvents();
  const std::string text =
      "Transmission stopped: the output device went away and capture waits for an output — select a playback "
      "device to send again";
  EXPECT_TRUE(h.engine().hasInputUnit());
  EXPECT_FALSE(h.engine().isRunning());
  EXPECT_EQ(h.state->statusText(), text);
  const Strings lines = h.bridge();
  // Both the engine's status and the device list change can lead to this message, so it must
  // appear exactly once. Other lines may stand beside it, which is why the whole list is not
  // compared.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
}

TEST(DeviceHotSwapTest, UnplugStopFailureLeavesRoutesAlone) {
  HotSwapHarness h;
  // Both teardown steps report an error, so the failure is there whichever of them the engine
  // checks.
  h.fake(h.mic).setCallStatus(audio::FakeAudioCall::stopIOProc, -50);
  h.fake(h.mic).setCallStatus(audio::FakeAudioCall::destroyIOProcID, -50);
  const int64_t fullUpdates = h.engine().audioRouteUpdateCount();
  h.state->captureDeviceUnplugged();
  // A unit that stops regardless is no failure; one that throws is reported.
  if (h.state->statusText().starts_with("Input device clear after unplug failed: ")) {
    EXPECT_TRUE(h.state->statusText().ends_with(". Connection preserved."));
    // A successful unplug adds one full route update; a failed one must leave the count where it
    // was.
    EXPECT_EQ(h.engine().audioRouteUpdateCount(), fullUpdates);
  } else {
    EXPECT_EQ(h.state->statusText(), "Transmit capture device unplugged — select a device to resume");
  }
}

// Each case returns Mic (and Desk) under new IDs while the engine's units
// still run on the old ones (a device that left the registry would have
// been stopped by the engine's own loss handling, leaving nothing to
// re-bind).
TEST(DeviceHotSwapTest, ReturnedDevicesAreReboundOnlyWhereTheirSideStillRuns) {
  // The connection state decides first: idle and error re-bind nothing, while connecting and
  // connected go on to judge the two sides separately.
  struct Case {
    const char* what;
    ConnectionState state;
    bool unpluggedFirst;  // the unplug stop ran for Mic
    bool noInputs;        // Mic returns without input channels
    bool defaultOutput;   // Desk's side follows System Default Output
    Strings audit;        // with MIC_NEW / MIC_OLD / DESK_NEW / DESK_OLD for the IDs
    Strings bridge;
  } cases[] = {
      {"connecting: both sides re-bound", ConnectionState::connecting, false, false, false,
       {"event=device-replug-rebind side=input newID=MIC_NEW staleID=MIC_OLD",
        "event=device-replug-rebind side=output newID=DESK_NEW staleID=DESK_OLD"},
       {"Input device returned with a new handle — re-bound live engine",
        "Output device returned with a new handle — re-bound live engine"}},
      {"idle: nothing", ConnectionState::idle, false, false, false, {}, {}},
      {"error: nothing", ConnectionState::error, false, false, false, {}, {}},
      {"capture stopped by the unplug: it waits for a choice", ConnectionState::connected, true, false, false,
       {"event=device-replug-rebind side=output newID=DESK_NEW staleID=DESK_OLD"},
       {"Output device returned with a new handle — re-bound live engine"}},
      {"returned without inputs: not re-bound", ConnectionState::connected, false, true, false,
       {"event=device-replug-rebind side=output newID=DESK_NEW staleID=DESK_OLD"},
       {"Output device returned with a new handle — re-bound live engine"}},
      {"System Default Output: never re-bound here", ConnectionState::connected, false, false, true,
       {"event=device-replug-rebind side=input newID=MIC_NEW staleID=MIC_OLD"},
       {"Input device returned with a new handle — re-bound live engine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HotSwapHarness h;
    // This clears the engine's input, so when Mic returns there is no running capture unit left to
    // move, and just the output is expected to follow.
    if (c.unpluggedFirst) h.state->captureDeviceUnplugged();
    h.unlist(h.mic);
    // Mic is added by hand because returned() would copy its channel counts. With noInputs it
    // comes back as 0 in and 2 out, so it is selected for capture yet cannot capture.
    const auto mic = h.addDevice({.name = "Mic", .inputs = c.noInputs ? 0u : 2u, .outputs = c.noInputs ? 2u : 0u});
    h.state->setSelectedInputDeviceID(mic.id);
    const auto desk = h.returned(h.desk, true);
    // Replaces the ID that returned() has just selected, so the playback side no longer names a
    // particular device.
    if (c.defaultOutput) h.state->setSelectedOutputDeviceID(BridgeAppState::kSystemDefaultOutputDeviceID);
    h.state->setConnectionState(c.state);
    h.m.newLines("Bridge");
    h.m.newLines("RuntimeAudit");
    // Kept for the sides that must not move. After a prior unplug the input is empty here and has
    // to stay empty; otherwise it is the old ID.
    const auto inputBefore = h.engine().currentInputDeviceID();
    const auto outputBefore = h.engine().currentOutputDeviceID();
    h.state->rebindReturnedDevices();
    Strings audit;
    for (std::string line : c.audit) {
      // IDs are known only at run time, so the table holds placeholders. With IDs 7 and 3,
      // "newID=MIC_NEW staleID=MIC_OLD" becomes "newID=7 staleID=3". A key that is absent leaves
      // the line as it was.
      auto put = [&line](const std::string& key, uint32_t id) {
        if (auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), std::to_string(id));
      };
      put("MIC_NEW", mic.id);
      put("MIC_OLD", h.mic.id);
      put("DESK_NEW", desk.id);
      put("DESK_OLD", h.desk.id);
      audit.push_back(line);
    }
    EXPECT_EQ(h.audit(), audit);
    EXPECT_EQ(h.bridge(), c.bridge);
    // Which sides should have moved is read from the expected log lines, so the table need not
    // state it twice and the two cannot disagree.
    const bool inputRebound = std::any_of(c.bridge.begin(), c.bridge.end(),
                                          [](const std::string& l) { return l.starts_with("Input"); });
    const bool outputRebound = std::any_of(c.bridge.begin(), c.bridge.end(),
                                           [](const std::string& l) { return l.starts_with("Output"); });
    EXPECT_EQ(h.engine().currentInputDeviceID(), inputRebound ? OptionalID(mic.id) : inputBefore);
    EXPECT_EQ(h.engine().currentOutputDeviceID(), outputRebound ? OptionalID(desk.id) : outputBefore);
  }
}

TEST(DeviceHotSwapTest, AFailedRebindIsLoggedAndTheOtherSideStillRuns) {
  HotSwapHarness h;
  h.unlist(h.mic);
  const auto mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
  // The fault sits on the returned Mic alone, so its start fails while Desk can still be re-bound.
  h.fake(mic).setCallStatus(audio::FakeAudioCall::startIOProc, -50);
  h.state->setSelectedInputDeviceID(mic.id);
  const auto desk = h.returned(h.desk, true);
  h.state->rebindReturnedDevices();
  const auto lines = h.bridge();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Input device re-bind after replug failed: ")) << lines[0];
  // Something must follow the prefix, so the log gives a reason; its wording is left open.
  EXPECT_GT(lines[0].size(), std::string("Input device re-bind after replug failed: ").size());
  // The input is handled first, so this second line shows that its failure did not end the pass
  // before the output's turn.
  EXPECT_EQ(lines[1], "Output device returned with a new handle — re-bound live engine");
  EXPECT_EQ(h.engine().currentOutputDeviceID(), desk.id);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
}

TEST(DeviceHotSwapTest, EngineFedChangeWithoutAOneSidedSwitchRebuilds) {
  struct Case {
    const char* what;
    bool startFails;
    std::string status;
    Strings audit;
    bool running;
  } cases[] = {
      {"rebuilt", false, "Audio device set to Mic; connection preserved",
       {"event=engine-fed-device-rebuild device=Mic engineFed=false connection=preserved"}, true},
      {"the rebuild fails: the engine stays stopped", true,
       "Audio device set to Mic failed: *. Connection preserved.", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HotSwapHarness h;
    // Set after the harness has started the engine, so the first start succeeds and the one made
    // by the rebuild fails.
    if (c.startFails) h.fake(h.mic).setCallStatus(audio::FakeAudioCall::startIOProc, -50);
    h.state->applyEngineFedDeviceChange("Mic");
    const std::string status = h.state->statusText();
    // A star stands for error text the test does not pin down. "Audio device set to Mic failed: *.
    // Connection preserved." is checked as a beginning up to the star and an ending after it.
    const auto star = c.status.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(status, c.status);
    } else {
      EXPECT_TRUE(status.starts_with(c.status.substr(0, star)) && status.ends_with(c.status.substr(star + 1)))
          << status;
    }
    // The rebuild event is expected on success alone; after a failure the list is empty and the
    // status line carries the news.
    EXPECT_EQ(h.audit(), c.audit);
    EXPECT_EQ(h.engine().isRunning(), c.running);
    EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
  }
}

}  // namespace
}  // namespace ardvex::app::test

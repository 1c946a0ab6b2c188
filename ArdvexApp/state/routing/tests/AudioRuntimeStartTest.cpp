// The audio runtime start on fake devices: which engine variant runs, the
// rates it runs at, packet size and receive buffer, hog mode, and what a
// failure leaves behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"
#include "ArdvexCore/engine/PCMBridgeError.h"

namespace ardvex::app::test {
namespace {

using Strings = std::vector<std::string>;

// Turns a failed start into its message so that cases can compare plain strings; an empty string
// means that nothing was thrown. Other exception types are not caught and fail the test.
std::string startError(BridgeAppState& state) {
  try {
    state.startAudioRuntime();
  } catch (const engine::PCMBridgeError& error) {
    return error.what();
  }
  return "";
}

// Mic and Desk are present in each case, and only the selection differs. The start must therefore
// take what was selected and not whatever happens to be listed.
TEST(AudioRuntimeStartTest, OneVariantPerSelection) {
  struct Case {
    const char* what;
    bool capture;
    bool playback;
    std::string line;
    bool inputUnit;
    bool outputUnit;
  } cases[] = {
      {"nothing selected", false, false,
       "Connected with no audio device — transport only; select Transmit/Receive devices to start audio", false,
       false},
      {"capture only", true, false, "Real PCM audio enabled: transmit-only capture Mic; no receive playback device",
       true, false},
      {"playback only", false, true, "Real PCM audio enabled: receive-only playback Desk; no transmit capture device",
       false, true},
      {"both", true, true, "Real PCM audio enabled: capture Mic -> playback Desk", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    const auto mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
    const auto desk = h.addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
    if (c.capture) h.state->setSelectedInputDeviceID(mic.id);
    if (c.playback) h.state->setSelectedOutputDeviceID(desk.id);
    // The meters start at a level other than zero, so that clearing them is visible. With capture
    // the 0.5 has to survive the start; without it the start sets them to 0.
    h.state->setLocalMeters(LevelArray(kMeterChannels, 0.5f));
    h.state->startAudioRuntime();
    // Only the last line is compared, because the start logs others before it, such as the routes
    // update.
    EXPECT_EQ(h.m.newLines("Bridge").back(), c.line);
    auto& engine = h.state->audioEngine();
    EXPECT_EQ(engine.hasInputUnit(), c.inputUnit);
    EXPECT_EQ(engine.hasOutputUnit(), c.outputUnit);
    EXPECT_EQ(engine.currentInputDeviceID(), c.capture ? std::optional<uint32_t>(mic.id) : std::nullopt);
    EXPECT_EQ(engine.currentOutputDeviceID(), c.playback ? std::optional<uint32_t>(desk.id) : std::nullopt);
    // Without capture no stale level stays on screen.
    EXPECT_EQ(h.state->localMeters(), LevelArray(kMeterChannels, c.capture ? 0.5f : 0.0f));
    // The routes reached the engine before it started.
    EXPECT_EQ(engine.audioRouteUpdateCount(), 1);
    EXPECT_FALSE(h.state->localDeviceSampleRateConverted());
    // The playback device was picked directly and not through the System Default Output, so there
    // is no bound default to remember.
    EXPECT_FALSE(h.state->lastBoundDefaultOutputID());
  }
}

// The engine is configured with one packet size, taken from a sending row. Opus modes count it at
// 48 kHz, PCM modes at the rate of the device.
TEST(AudioRuntimeStartTest, PacketSizeAndReceiveBufferComeFromTheFirstRows) {
  struct Case {
    const char* what;
    double captureRate;
    std::vector<double> offered;
    std::function<void(ArdvexConnection&)> sender;  // null: no transmitting row
    // The expected sizes are 2.5 ms x 48000 = 120, 20 ms x 48000 = 960 and 10 ms x 44100 = 441.
    // The 960 would be 882 if Voice were counted at the device's 44.1 kHz.
    int64_t packetFrames;
  } cases[] = {
      {"no sending row: 2.5 ms at the capture rate", 48000, {48000}, nullptr, 120},
      {"Voice at 20 ms on a 44.1 kHz device: a 48 kHz basis", 44100, {44100},
       [](ArdvexConnection& r) {
         r.transmitMode = TransmitStreamMode::voice;
         r.transmitLatencyMs = 20;
       },
       960},
      {"PCM 24 at 10 ms on a 44.1 kHz device: the device's rate", 44100, {44100},
       [](ArdvexConnection& r) {
         r.transmitMode = TransmitStreamMode::pcm24;
         r.transmitLatencyMs = 10;
       },
       441},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    // The device offers nothing but its current rate, so the start cannot move the 44.1 kHz ones
    // to 48 kHz and hide the difference between the modes.
    const auto mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0, .rate = c.captureRate, .offered = c.offered});
    h.state->setSelectedInputDeviceID(mic.id);
    // The disabled row stands first on purpose: the packet size has to come from the row after it.
    ArdvexConnection idle = h.direct("Idle", "127.0.0.3", "40000");
    idle.enabled = false;
    ArdvexConnection row = h.direct("Studio B", "127.0.0.4", "40000");
    row.transmitEnabled = c.sender != nullptr;
    row.receiveAudioBufferMs = 40;
    // The case's changes have to be made before setConnections, because the braces copy the row
    // into the list.
    if (c.sender) c.sender(row);
    h.state->setConnections({idle, row});
    h.state->startAudioRuntime();
    EXPECT_EQ(h.state->audioEngine().configuredPacketFrameCount(), c.packetFrames);
  }
}

// The start first tries to bring the device to the set rate of 48 kHz. If the device does not
// offer it, either the setting follows the device, when 44.1 kHz is what it has, or the engine
// converts, as with 88.2 kHz.
TEST(AudioRuntimeStartTest, DeviceRatesAreAppliedAndAdopted) {
  struct Case {
    const char* what;
    double deviceRate;
    std::vector<double> offered;
    ConnectSampleRate outgoingAfter;
    bool converted;
  } cases[] = {
      {"offered: switched to the setting", 44100, {44100, 48000}, ConnectSampleRate::rate48000, false},
      {"stays at 88.2 kHz: the engine converts", 88200, {88200}, ConnectSampleRate::rate48000, true},
      {"stays at 44.1 kHz: the setting follows", 44100, {44100}, ConnectSampleRate::rate44100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    const auto mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0, .rate = c.deviceRate, .offered = c.offered});
    h.state->setSelectedInputDeviceID(mic.id);
    // Counted after the device is selected, so that only saves made by the start itself are
    // measured.
    const int saves = h.saves();
    h.state->startAudioRuntime();
    EXPECT_EQ(h.state->outgoingSampleRate(), c.outgoingAfter);
    // Adopting the device's rate changes a stored setting and must be saved once. In the other two
    // cases the setting stays as it was and nothing is saved.
    EXPECT_EQ(h.saves() - saves, c.outgoingAfter == ConnectSampleRate::rate48000 ? 0 : 1);
    EXPECT_EQ(h.state->localDeviceSampleRateConverted(), c.converted);
    // Without conversion the device and the setting must end at the same rate. With it the device
    // keeps 88200 while the setting stays at 48000.
    EXPECT_EQ(h.fake(mic).nominalSampleRate(), c.converted ? 88200 : rawValue(c.outgoingAfter));
  }
}

// Failures at different depths of the start: before any device is touched, while taking hog mode,
// and in the engine itself. Whatever the depth, the engine must not be running afterwards and this
// process must not hold the device.
TEST(AudioRuntimeStartTest, Failures) {
  const int32_t self = int32_t(::getpid());
  struct Case {
    const char* what;
    std::function<void(DeviceHarness&, const devices::CoreAudioDeviceInfo&, const devices::CoreAudioDeviceInfo&)> setup;
    // Empty does not mean success here: the start must still throw, but the text is the engine's
    // own and is not compared.
    std::string error;
    Strings bridge;
    // -1 means that nobody owns the device. 0 is a marker for "do not compare", used where the hog
    // property itself was made to fail.
    int32_t hogOwner;  // of Duplex
    // The device begins at 96000. A case that expects 48000 failed after the rate had been
    // applied, which also shows that the rate is set before hog mode is tried and is not put back
    // on failure.
    double duplexRate;
  } cases[] = {
      {"one device, two settings: nothing touched",
       [](DeviceHarness& h, const auto& duplex, const auto&) {
         h.state->setSelectedInputDeviceID(duplex.id);
         h.state->setSelectedOutputDeviceID(duplex.id);
         h.state->setIncomingSampleRate(ConnectSampleRate::rate44100);
       },
       "The same audio device is selected for Transmit and Receive. Set Capture and Playback to the same Sample Rate.",
       {}, -1, 96000},
      {"System Default Output with no active device",
       [](DeviceHarness& h, const auto&, const auto&) {
         h.listSystemDefaultOutput();
         h.state->setSelectedOutputDeviceID(BridgeAppState::kSystemDefaultOutputDeviceID);
         h.state->setOpenExclusiveAccess(true);
       },
       "System Default Output has no active device. Pick an output in the system's Sound settings.", {}, -1, 96000},
      {"hog mode refused: not started",
       [](DeviceHarness& h, const auto& duplex, const auto&) {
         h.state->setSelectedOutputDeviceID(duplex.id);
         h.state->setOpenExclusiveAccess(true);
         h.fake(duplex).properties().fail(DeviceHarness::hogAddress(), -16);
       },
       "Couldn't set hog mode on playback device Duplex: Unable to set hog mode: -16",
       {"Couldn't set hog mode on playback device Duplex: Unable to set hog mode: -16"}, 0, 48000},
      {"engine start fails with exclusive access on: released first",
       [](DeviceHarness& h, const auto& duplex, const auto& mic) {
         h.state->setSelectedInputDeviceID(mic.id);
         h.state->setSelectedOutputDeviceID(duplex.id);
         h.state->setOpenExclusiveAccess(true);
         h.fake(mic).setCallStatus(audio::FakeAudioCall::startIOProc, -50);
       },
       "",
       {"Exclusive access acquired on Duplex", "Exclusive access released on Duplex",
        "Exclusive access released after audio start failure on Duplex"},
       -1, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    const auto duplex = h.addDevice({.name = "Duplex", .rate = 96000});
    const auto mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
    c.setup(h, duplex, mic);
    // Throws away the lines logged by the setup, so that the comparison below covers the start
    // alone.
    h.m.newLines("Bridge");
    const std::string error = startError(*h.state);
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty());  // the engine's own text, passed on unchanged
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(h.newLinesWithout("Bridge", {"Audio routes updated"}), c.bridge);
    if (c.hogOwner != 0) {
      EXPECT_EQ(h.hogOwner(duplex), c.hogOwner);
    }
    // Checked for every case, including the one that skips the exact owner above.
    EXPECT_NE(h.hogOwner(duplex), self);
    EXPECT_FALSE(h.state->exclusiveAccessDeviceID());
    EXPECT_FALSE(h.state->audioEngine().isRunning());
    // Tells a start that was refused up front, with the device untouched, from one that failed
    // later.
    EXPECT_EQ(h.fake(duplex).nominalSampleRate(), c.duplexRate);
  }
}

TEST(AudioRuntimeStartTest, ExclusiveAccessIsTakenOnThePlaybackDevice) {
  DeviceHarness h;
  const auto desk = h.addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
  h.state->setSelectedOutputDeviceID(desk.id);
  h.state->setOpenExclusiveAccess(true);
  h.state->startAudioRuntime();
  // The owner of hog mode is recorded as a process ID, so success means that the device names this
  // process.
  EXPECT_EQ(h.hogOwner(desk), int32_t(::getpid()));
  EXPECT_EQ(h.state->exclusiveAccessDeviceID(), desk.id);
  // The order matters: routes are handed over first, then the device is taken, and the success
  // line comes last, when both are done.
  EXPECT_EQ(h.m.newLines("Bridge"),
            (Strings{"Audio routes updated: 0 connection send sessions, 0 receive crosspoints",
                     "Exclusive access acquired on Desk",
                     "Real PCM audio enabled: receive-only playback Desk; no transmit capture device"}));
}

}  // namespace
}  // namespace ardvex::app::test

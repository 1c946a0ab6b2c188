// The capture and playback rate settings against fake devices that offer,
// lack, refuse or cannot report rates.

#include <gtest/gtest.h>

#include <cstring>

#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"
#include "ArdvexCore/engine/PCMBridgeError.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Reads the rate from the fake device itself, past the app's state, so a test can tell a changed
// setting from a changed device. The result stays 0 if the read writes nothing.
double nominalRate(audio::FakeAudioDevice& device) {
  double rate = 0;
  // The size goes in as the room available and may be rewritten by the call, hence a variable and
  // not a constant.
  uint32_t size = sizeof rate;
  device.getPropertyData(DeviceHarness::rateAddress(), &size, &rate);
  return rate;
}

TEST(DeviceSampleRatesTest, ApplyReportsTheRateTheDeviceRunsAt) {
  struct Case {
    const char* what;
    std::vector<double> offered;
    // Runs after the device exists, since it needs the device's info to find the fake behind it.
    // Null leaves the device as added.
    std::function<void(DeviceHarness&, const devices::CoreAudioDeviceInfo&)> fault;
    int64_t result;  // 0: throws
    Strings bridge;
    // Last and with a default, so a row leaves it out unless it asks for something other than
    // 96000, as the final row does.
    int64_t requested = 96000;
  } cases[] = {
      {"offered: set and read back", {44100, 48000, 96000}, nullptr, 96000, {}},
      {"lacking: native rate, converted", {44100, 48000}, nullptr, 48000,
       {"Capture device 'Mic' lacks 96000 Hz — using native 48000 Hz with sample-rate conversion"}},
      {"offered but settling elsewhere: converted",
       {44100, 48000, 96000},
       [](DeviceHarness& h, const devices::CoreAudioDeviceInfo& mic) {
         // The filter alters the bytes on their way in and still reports success: 96000 is
         // written, 44100 is stored. A result of 44100 therefore has to come from reading the rate
         // back and not from trusting the write.
         h.fake(mic).setPropertyWriteFilter([](const audio::AudioPropertyAddress& address,
                                               std::vector<unsigned char>& bytes) {
           // Writes to other properties pass through unchanged.
           if (address == DeviceHarness::rateAddress()) {
             const double locked = 44100;
             std::memcpy(bytes.data(), &locked, sizeof locked);
           }
           return audio::kAudioOK;
         });
       },
       44100, {"Capture device 'Mic' lacks 96000 Hz — using native 44100 Hz with sample-rate conversion"}},
      {"offered, the write refused: judged by the rate it reports",
       {44100, 48000, 96000},
       [](DeviceHarness& h, const devices::CoreAudioDeviceInfo& mic) {
         // Every write is refused, so the device stays at its initial 48000, and that is the rate
         // the call must return and convert from.
         h.fake(mic).setPropertyWriteFilter(
             [](const audio::AudioPropertyAddress&, std::vector<unsigned char>&) { return audio::AudioStatus(-50); });
       },
       48000, {"Capture device 'Mic' lacks 96000 Hz — using native 48000 Hz with sample-rate conversion"}},
      {"offered, no rate property: the request counts",
       {44100, 48000, 96000},
       [](DeviceHarness& h, const devices::CoreAudioDeviceInfo& mic) {
         // With no rate to read back, the offered list is the one source left. It contains 96000,
         // so the request itself becomes the result and no conversion is logged.
         h.fake(mic).properties().remove(DeviceHarness::rateAddress());
       },
       96000, {}},
      {"no offered rates and no rate: refused",
       {},
       [](DeviceHarness& h, const devices::CoreAudioDeviceInfo& mic) {
         // With both sources gone there is nothing to judge by, so the call must throw rather than
         // assume a rate.
         h.fake(mic).properties().remove(DeviceHarness::offeredAddress());
         h.fake(mic).properties().remove(DeviceHarness::rateAddress());
       },
       0, {}},
      {"offered rates unreadable, rate reported: native",
       {},
       [](DeviceHarness& h, const devices::CoreAudioDeviceInfo& mic) {
         // Removing the property is a different case from an empty list: the read itself fails.
         // The reported 48000 then decides.
         h.fake(mic).properties().remove(DeviceHarness::offeredAddress());
       },
       48000, {"Capture device 'Mic' lacks 96000 Hz — using native 48000 Hz with sample-rate conversion"}},
      {"offered rates unreadable, running at the rate asked: nothing to convert or say",
       {},
       [](DeviceHarness& h, const devices::CoreAudioDeviceInfo& mic) {
         // The same fault as in the row above, but the request equals the running rate, so no
         // conversion line may appear.
         h.fake(mic).properties().remove(DeviceHarness::offeredAddress());
       },
       48000, {}, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    const auto mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0, .offered = c.offered});
    if (c.fault) c.fault(h, mic);
    h.m.newLines("Bridge");
    // The refused row takes its own path because it must end in an error of this very type;
    // returning normally is reported as a failure.
    if (c.result == 0) {
      try {
        h.state->applyDeviceSampleRate(mic, c.requested, false);
        ADD_FAILURE() << "no error";
      } catch (const engine::PCMBridgeError& error) {
        EXPECT_STREQ(error.what(), "Ardvex could not read available sample rates for the selected Capture Device.");
      }
    } else {
      EXPECT_EQ(h.state->applyDeviceSampleRate(mic, c.requested, false), c.result);
    }
    // Checked after both paths, so the refused row also shows that throwing leaves no line in this
    // log.
    EXPECT_EQ(h.m.newLines("Bridge"), c.bridge);
  }
}

TEST(DeviceSampleRatesTest, AdoptTakesOnlyTheThreeRates) {
  struct Case {
    const char* what;
    // True puts the same device on both sides, which is what makes one adopted rate count for
    // capture and playback alike.
    bool shared;
    int64_t rate;
    bool playback;
    // The expected return value, and at the same time whether the settings are saved.
    bool changed;
    ConnectSampleRate outgoing;
    ConnectSampleRate incoming;
  } cases[] = {
      {"88200 is no setting", false, 88200, false, false, ConnectSampleRate::rate48000, ConnectSampleRate::rate48000},
      {"the current rate", false, 48000, true, false, ConnectSampleRate::rate48000, ConnectSampleRate::rate48000},
      {"capture 44100", false, 44100, false, true, ConnectSampleRate::rate44100, ConnectSampleRate::rate48000},
      {"playback 96000", false, 96000, true, true, ConnectSampleRate::rate48000, ConnectSampleRate::rate96000},
      {"one device: both sides", true, 96000, true, true, ConnectSampleRate::rate96000, ConnectSampleRate::rate96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    const auto duplex = h.addDevice({.name = "Duplex"});
    // Capture uses the device in all rows; playback joins it where the row is shared.
    h.state->setSelectedInputDeviceID(duplex.id);
    if (c.shared) h.state->setSelectedOutputDeviceID(duplex.id);
    // Setup may have saved already, so saves are counted from here.
    const int saves = h.saves();
    EXPECT_EQ(h.state->adoptDeviceSampleRate(c.rate, c.playback), c.changed);
    // One save even in the shared row, where both rates change; a rate that is ignored or already
    // set must not save at all.
    EXPECT_EQ(h.saves() - saves, c.changed ? 1 : 0);
    EXPECT_EQ(h.state->outgoingSampleRate(), c.outgoing);
    EXPECT_EQ(h.state->incomingSampleRate(), c.incoming);
  }
}

TEST(DeviceSampleRatesTest, TheUsersChoice) {
  struct Case {
    const char* what;
    // Separates storing a choice from applying it: idle rows expect the device to stay at 48000
    // after a request for 96000, while live rows act on the device.
    bool live;
    bool shared;
    bool playback;
    ConnectSampleRate rate;
    std::vector<double> offered;
    // Makes the choice impossible to check. The request for 44100 is then refused even while idle,
    // and the old 48000 setting is back afterwards.
    bool unreadable;  // neither offered rates nor a rate
    // Expected.
    ConnectSampleRate outgoing;
    ConnectSampleRate incoming;
    std::string status;
    Strings bridge;
    Strings audit;
    Strings alerts;
    // What the device itself runs at afterwards, which can differ from the setting. In the lacking
    // row the setting becomes 96 kHz while the device stays at 48000 and conversion covers the
    // gap.
    double deviceRate;
    // Expected in the live rows that change a rate; doing nothing, an idle change and a refusal
    // leave nothing pending.
    bool reconcile;
  } cases[] = {
      {"the rate already set: nothing", true, false, false, ConnectSampleRate::rate48000, {44100, 48000, 96000}, false,
       ConnectSampleRate::rate48000, ConnectSampleRate::rate48000, "", {}, {}, {}, 48000, false},
      {"idle: settings and status only", false, false, false, ConnectSampleRate::rate96000, {44100, 48000, 96000},
       false, ConnectSampleRate::rate96000, ConnectSampleRate::rate48000, "Capture device sample rate set to 96 kHz",
       {"Capture device sample rate set to 96 kHz"}, {}, {}, 48000, false},
      {"idle, one device: both settings", false, true, false, ConnectSampleRate::rate96000, {44100, 48000, 96000},
       false, ConnectSampleRate::rate96000, ConnectSampleRate::rate96000, "Capture device sample rate set to 96 kHz",
       {"Capture device sample rate set to 96 kHz"}, {}, {}, 48000, false},
      {"a device with no readable rate: refused and restored", false, false, true, ConnectSampleRate::rate44100, {},
       true, ConnectSampleRate::rate48000, ConnectSampleRate::rate48000,
       "Ardvex could not read available sample rates for the selected Playback Device.",
       {"Ardvex could not read available sample rates for the selected Playback Device."}, {},
       {"Sample Rate Not Supported: Ardvex could not read available sample rates for the selected Playback Device."},
       0, false},
      {"live, offered: the device switches", true, false, false, ConnectSampleRate::rate96000, {44100, 48000, 96000},
       false, ConnectSampleRate::rate96000, ConnectSampleRate::rate48000,
       "Capture device sample rate set to 96 kHz; connections preserved",
       {"Capture device sample rate set to 96 kHz; connections preserved"},
       {"event=sample-rate-change message=Capture device sample rate set to 96 kHz role=Capture shared=false "
        "transport=preserved"},
       {}, 96000, true},
      {"live, lacking: converted", true, false, true, ConnectSampleRate::rate96000, {44100, 48000}, false,
       ConnectSampleRate::rate48000, ConnectSampleRate::rate96000,
       "Playback device sample rate set to 96 kHz; connections preserved",
       {"Playback device 'Duplex' lacks 96000 Hz — using native 48000 Hz with sample-rate conversion",
        "Playback device sample rate set to 96 kHz; connections preserved"},
       {"event=sample-rate-change message=Playback device sample rate set to 96 kHz role=Playback shared=false "
        "transport=preserved"},
       {}, 48000, true},
      {"live, one device: shared", true, true, false, ConnectSampleRate::rate96000, {44100, 48000, 96000}, false,
       ConnectSampleRate::rate96000, ConnectSampleRate::rate96000,
       "Capture device sample rate set to 96 kHz; connections preserved",
       {"Capture device sample rate set to 96 kHz; connections preserved"},
       {"event=sample-rate-change message=Capture device sample rate set to 96 kHz role=Capture shared=true "
        "transport=preserved"},
       {}, 96000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    const auto duplex = h.addDevice({.name = "Duplex", .offered = c.offered});
    if (c.unreadable) {
      h.fake(duplex).properties().remove(DeviceHarness::offeredAddress());
      h.fake(duplex).properties().remove(DeviceHarness::rateAddress());
    }
    const auto other = h.addDevice({.name = "Other"});
    h.state->setSelectedInputDeviceID(duplex.id);
    // Duplex is the device under test and Other fills the opposite side. A capture row gives input
    // Duplex and output Other, a shared row Duplex twice. A playback row has Duplex on both sides
    // for a moment, until the next line moves the input to Other.
    h.state->setSelectedOutputDeviceID(c.shared || c.playback ? duplex.id : other.id);
    if (c.playback && !c.shared) h.state->setSelectedInputDeviceID(other.id);
    // Comes after the selections, so the engine starts on the devices the row is about.
    if (c.live) h.live();
    // Blanked so that the row expecting an empty status proves that choosing the current rate
    // writes nothing.
    h.state->setStatusText("");
    h.m.newLines("Bridge");
    h.calls.clear();
    h.state->selectDeviceSampleRate(c.rate, c.playback);
    EXPECT_EQ(h.state->outgoingSampleRate(), c.outgoing);
    EXPECT_EQ(h.state->incomingSampleRate(), c.incoming);
    EXPECT_EQ(h.state->statusText(), c.status);
    EXPECT_EQ(h.newLinesWithout("Bridge", {"Audio routes updated", "Receive routes updated"}), c.bridge);
    Strings audit;
    // This log was not emptied after setup, so just the events of this change are picked out. Rows
    // that were idle, refused or unchanged expect none.
    for (auto& line : h.m.newLines("RuntimeAudit")) {
      if (line.starts_with("event=sample-rate-change")) audit.push_back(line);
    }
    EXPECT_EQ(audit, c.audit);
    // A refusal has to reach the user as an alert as well as in the status and the log; the alert
    // puts a title before the same text.
    EXPECT_EQ(h.alertTexts(), c.alerts);
    // An unreadable device has lost its rate property, so there is nothing to compare and the 0 in
    // that row goes unused.
    if (!c.unreadable) {
      EXPECT_EQ(nominalRate(h.fake(duplex)), c.deviceRate);
    }
    EXPECT_EQ(h.state->deviceRateReconcilePending(), c.reconcile);
  }
}

}  // namespace
}  // namespace ardvex::app::test

// The audio server as the state object follows it, over fake devices and a
// fake server: away at launch, gone while the engine runs on its devices,
// and back, when the engine runs again on the chosen devices by itself
// (where an ordinary unplug waits for the user's choice).

#include <gtest/gtest.h>

#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"

namespace ardvex::app::test {
namespace {

using Strings = std::vector<std::string>;
using Availability = audio::AudioServerConnection::Availability;

// A device harness whose state follows a fake audio server.
struct ServerHarness : DeviceHarness {
  // `chosen`: the stored configuration names Mic and Desk as the devices.
  explicit ServerHarness(Availability initial, bool chosen = false) {
    server = std::make_shared<audio::FakeAudioServerConnection>(initial);
    m.audioServer = server;
    state.reset();
    if (chosen) {
      ConnectConfiguration configuration;
      configuration.selectedInputDeviceUID = "uid-Mic";
      configuration.selectedOutputDeviceUID = "uid-Desk";
      ConfigurationStorage(*m.settings, m.settingsFolder, [](const std::string&) {}).save(configuration);
    }
    state = std::make_unique<BridgeAppState>(m.platform());
    state->setLocalName("Studio A");
    m.newLines("RuntimeAudit");
  }
  // The server's devices appear in the registry, the list and the choices.
  void publish() {
    mic = addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
    desk = addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
  }
  void tell(Availability availability) {
    server->set(std::move(availability));
    state->deliverThreadEvents();
  }
  Strings bridge() { return newLinesWithout("Bridge", {"Audio routes updated", "Receive routes updated"}); }
  devices::HALAudioEngine& engine() { return state->audioEngine(); }

  std::shared_ptr<audio::FakeAudioServerConnection> server;
  devices::CoreAudioDeviceInfo mic, desk;
};

TEST(AudioServerAvailabilityTest, AServerAwayAtLaunchIsNamedAndItsDevicesRunOnceItIsBack) {
  ServerHarness h({false, "the PipeWire server cannot be reached"}, /*chosen=*/true);
  const std::string away = "Audio server unavailable: the PipeWire server cannot be reached";
  EXPECT_EQ(h.state->statusText(), away);
  EXPECT_TRUE(h.m.logged("Bridge", away));
  EXPECT_FALSE(h.state->audioServerAvailable());
  // A connection starts without devices: transport only, and the line the
  // connect cycle writes after the audio runtime's start gives way to why.
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  h.state->setConnections({h.direct("Studio B", "192.0.2.7", "")});
  h.state->startConnection(false, false);
  EXPECT_FALSE(h.engine().currentInputDeviceID());
  EXPECT_FALSE(h.engine().currentOutputDeviceID());
  EXPECT_EQ(h.state->statusText(), away);

  // The server answers with the stored choices: the engine runs on them.
  h.publish();
  h.tell({true, {}});
  EXPECT_TRUE(h.m.logged("Bridge", "Audio server connected: its devices are listed again"));
  EXPECT_TRUE(h.state->audioServerAvailable());
  EXPECT_EQ(h.engine().currentInputDeviceID(), h.mic.id);
  EXPECT_EQ(h.engine().currentOutputDeviceID(), h.desk.id);
  EXPECT_EQ(h.state->statusText(), "Audio restarted on the chosen devices: the audio server is back");
}

// While idle nothing starts: the connect cycle will start the runtime on
// whatever is listed then.
TEST(AudioServerAvailabilityTest, AServerThatReturnsWhileIdleStartsNothing) {
  ServerHarness h({false, "the PipeWire server cannot be reached"}, /*chosen=*/true);
  h.publish();
  h.tell({true, {}});
  EXPECT_FALSE(h.engine().currentInputDeviceID());
  EXPECT_FALSE(h.engine().isRunning());
  EXPECT_FALSE(h.m.logged("Bridge", "Audio restarted on the chosen devices: the audio server is back"));
}

TEST(AudioServerAvailabilityTest, AServerThatGoesAndReturnsBringsTheChosenDevicesBack) {
  ServerHarness h({true, {}});
  h.publish();
  h.state->selectAudioDevice(h.mic.id, false);
  h.state->selectAudioDevice(h.desk.id, true);
  h.live();
  h.state->startAudioRuntime();
  ASSERT_EQ(h.engine().currentInputDeviceID(), h.mic.id);
  ASSERT_EQ(h.engine().currentOutputDeviceID(), h.desk.id);
  h.m.newLines("Bridge");
  h.m.newLines("RuntimeAudit");

  // The server stops: its devices leave the registry before it is told.
  h.unplug(h.mic);
  h.unplug(h.desk);
  h.engine().listenerQueue().sync([] {});
  h.tell({false, "the audio server went away"});
  EXPECT_EQ(h.state->statusText(), "Audio server unavailable: the audio server went away");
  EXPECT_FALSE(h.engine().currentInputDeviceID());
  EXPECT_FALSE(h.engine().currentOutputDeviceID());
  EXPECT_FALSE(h.state->selectedInputDeviceID());
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);

  // It returns with the same devices under new IDs: the engine runs on
  // them again without anyone choosing.
  h.publish();
  h.tell({true, {}});
  EXPECT_EQ(h.state->selectedInputDeviceID(), h.mic.id);
  EXPECT_EQ(h.engine().currentInputDeviceID(), h.mic.id);
  EXPECT_EQ(h.engine().currentOutputDeviceID(), h.desk.id);
  EXPECT_EQ(h.state->statusText(), "Audio restarted on the chosen devices: the audio server is back");
  const Strings audit = h.newLinesWithout("RuntimeAudit", {"event=audio-routes-update", "event=receive-routes-update"});
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "event=audio-server-return-restart input=" + std::to_string(h.mic.id) +
                          " output=" + std::to_string(h.desk.id) + " waitingForDevices=false connection=preserved"),
            audit.end())
      << ::testing::PrintToString(audit);

  // A later device-list change does not rebuild a runtime that runs on the
  // choices.
  const int64_t updates = h.engine().audioRouteUpdateCount();
  h.state->handleAudioDeviceListChange();
  EXPECT_EQ(h.engine().audioRouteUpdateCount(), updates);
}

// Back with only one of the chosen devices: what is there runs, and the
// other side follows when its device appears.
TEST(AudioServerAvailabilityTest, ADeviceThatReturnsAfterItsServerStillBringsItsSideBack) {
  ServerHarness h({true, {}});
  h.publish();
  h.state->selectAudioDevice(h.mic.id, false);
  h.state->selectAudioDevice(h.desk.id, true);
  h.live();
  h.state->startAudioRuntime();
  h.unplug(h.mic);
  h.unplug(h.desk);
  h.engine().listenerQueue().sync([] {});
  h.tell({false, "the audio server went away"});

  h.desk = h.addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
  h.tell({true, {}});
  EXPECT_FALSE(h.engine().currentInputDeviceID());
  EXPECT_EQ(h.engine().currentOutputDeviceID(), h.desk.id);

  h.mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
  h.state->handleAudioDeviceListChange();
  EXPECT_EQ(h.engine().currentInputDeviceID(), h.mic.id);
  EXPECT_EQ(h.engine().currentOutputDeviceID(), h.desk.id);
}

}  // namespace
}  // namespace ardvex::app::test

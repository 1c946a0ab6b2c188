// Device changes that involve the virtual device, on an engine whose
// engine-fed path runs on a fake ring transport and a pump that passes
// once per test-stepped reading.

#include <gtest/gtest.h>

#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"
#include "ArdvexCore/devices/ArdvexDriver.h"
#include "ArdvexCore/devices/tests/FakeRingTransport.h"

namespace ardvex::app::test {
namespace {

using Strings = std::vector<std::string>;
using OptionalID = std::optional<uint32_t>;

// Mic and Desk selected with the engine running on them, the state
// connected, and the virtual device listed.
struct EngineFedHarness : DeviceHarness {
  // `storedCaptureUID`: the stored configuration names that device for
  // capture and none for playback, and nothing is selected here.
  explicit EngineFedHarness(const std::string& storedCaptureUID = {}) {
    // A state whose engine reaches the fake ring instead of the broker.
    state.reset();
    if (!storedCaptureUID.empty()) {
      ConnectConfiguration configuration;
      configuration.selectedInputDeviceUID = storedCaptureUID;
      ConfigurationStorage(*m.settings, m.settingsFolder, [](const std::string&) {}).save(configuration);
    }
    auto platform = m.platform();
    platform.engine.driverPump.transport = &ring;
    platform.engine.driverPump.now = [clock = std::make_shared<std::atomic<int64_t>>(0)] {
      return std::chrono::nanoseconds(clock->fetch_add(10'000'000));
    };
    platform.engine.driverPump.passInterval = std::chrono::hours(1);
    state = std::make_unique<BridgeAppState>(platform);
    state->setPendingOperationProbeForTesting([this](const std::string& op) { calls.push_back(op); });
    state->setUdpListenPort("0");
    mic = addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
    desk = addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
    driver = addDevice({.name = devices::ArdvexDriver::deviceName,
                        .inputs = 128,
                        .outputs = 128,
                        .uid = devices::ArdvexDriver::deviceUID});
    if (!storedCaptureUID.empty()) return;
    state->selectAudioDevice(mic.id, false);
    state->selectAudioDevice(desk.id, true);
  }
  // The engine stops its ring transport when it goes: before the ring does.
  ~EngineFedHarness() { state.reset(); }
  void start() {
    live();
    state->startAudioRuntime();
    m.newLines("Bridge");
    m.newLines("RuntimeAudit");
    calls.clear();
  }
  Strings audit() {
    Strings lines;
    for (auto& line : m.newLines("RuntimeAudit")) {
      if (line.starts_with("event=engine-fed")) lines.push_back(line);
    }
    return lines;
  }
  std::optional<devices::ArdvexEngineFedActivation> fed() {
    return state->audioEngine().runningEngineFedActivation();
  }
  devices::test::FakeRingTransport ring;
  devices::CoreAudioDeviceInfo mic, desk, driver;
};

const std::string kDriverName = devices::ArdvexDriver::deviceName;

TEST(EngineFedDeviceTest, LiveChoicesSwitchOneSideOrRebuild) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, bool>> choices;  // (playback, the virtual device) before the last
    bool playback;
    bool virtualDevice;
    std::string event;
    bool transmitFed;
    bool receiveFed;
  } cases[] = {
      {"playback onto the virtual device: one side", {}, true, true,
       "event=engine-fed-side-transition device=" + kDriverName +
           " engineFed=true connection=preserved otherSidePlayback=preserved",
       false, true},
      {"playback back to Desk: one side", {{true, true}}, true, false,
       "event=engine-fed-side-transition device=Desk engineFed=false connection=preserved "
       "otherSidePlayback=preserved",
       false, false},
      {"capture onto the virtual device: one side", {}, false, true,
       "event=engine-fed-side-transition device=" + kDriverName +
           " engineFed=true connection=preserved otherSidePlayback=preserved",
       true, false},
      {"both sides on the virtual device: rebuilt", {{true, true}}, false, true,
       "event=engine-fed-device-rebuild device=" + kDriverName + " engineFed=true connection=preserved", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFedHarness h;
    h.start();
    auto pick = [&h](bool playback, bool virtualDevice) {
      const auto& device = virtualDevice ? h.driver : (playback ? h.desk : h.mic);
      h.state->selectAudioDevice(device.id, playback);
    };
    for (const auto& [playback, virtualDevice] : c.choices) pick(playback, virtualDevice);
    h.audit();
    h.calls.clear();
    const int brokerReads = h.m.brokerService->statusReads;
    pick(c.playback, c.virtualDevice);
    EXPECT_EQ(h.audit(), Strings{c.event});
    const std::string name = c.virtualDevice ? kDriverName : (c.playback ? "Desk" : "Mic");
    EXPECT_EQ(h.state->statusText(), "Audio device set to " + name + "; connection preserved");
    // The broker's unit was looked at (and registered when it was not).
    EXPECT_GT(h.m.brokerService->statusReads, brokerReads);
    EXPECT_EQ(h.m.brokerService->current, platform::ServiceStatus::enabled);
    const auto fed = h.fed();
    EXPECT_EQ(fed && fed->transmit, c.transmitFed);
    EXPECT_EQ(fed && fed->receive, c.receiveFed);
    EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
  }
}

TEST(EngineFedDeviceTest, ReboundDriverIsEngagedOnlyWhileConnected) {
  for (auto connection : {ConnectionState::connected, ConnectionState::connecting}) {
    const bool connected = connection == ConnectionState::connected;
    SCOPED_TRACE(connected ? "connected" : "connecting");
    EngineFedHarness h;
    h.start();
    // The virtual device selected (as a refresh would find it) while the
    // engine still runs on Desk: the pump is not running.
    h.state->setSelectedOutputDeviceID(h.driver.id);
    h.state->setConnectionState(connection);
    h.m.newLines("Bridge");
    h.state->rebindReturnedDevices();
    const auto lines = h.m.newLines("Bridge");
    const bool engaged =
        std::find(lines.begin(), lines.end(),
                  "Ardvex driver selected but engine-fed pump not running — engaging (autostart bind miss)") !=
        lines.end();
    EXPECT_EQ(engaged, connected);
    EXPECT_EQ(h.fed().has_value(), connected);
    if (connected) {
      EXPECT_EQ(h.audit(), Strings{"event=engine-fed-side-transition device=" + kDriverName +
                                   " engineFed=true connection=preserved otherSidePlayback=preserved"});
    }
  }
}

// The virtual device's daemon published it after the engine had started
// without it, while the state was still connecting: the route coming up
// engages it, with no further device refresh. Regression: a studio sending
// from the virtual device sent nothing for good (two programs, 1 run in 30
// under load).
TEST(EngineFedDeviceTest, ADriverListedWhileConnectingIsEngagedWhenTheRouteComesUp) {
  EngineFedHarness h(std::string(devices::ArdvexDriver::deviceUID));
  // The stored choice is not listed yet when the engine starts: transport
  // only.
  h.unplug(h.driver);
  h.start();
  ASSERT_FALSE(h.state->audioEngine().currentInputDeviceID());
  ASSERT_FALSE(h.fed().has_value());
  // The daemon publishes it while the state is still connecting: the
  // refresh resolves the choice and leaves it for the connection.
  h.driver = h.addDevice({.name = devices::ArdvexDriver::deviceName,
                          .inputs = 128,
                          .outputs = 128,
                          .uid = devices::ArdvexDriver::deviceUID});
  h.state->setConnectionState(ConnectionState::connecting);
  h.state->handleAudioDeviceListChange();
  ASSERT_EQ(h.state->selectedInputDeviceID(), h.driver.id);
  ASSERT_FALSE(h.fed().has_value());
  h.m.newLines("Bridge");
  h.state->handleRouteChange(BridgeRoute::direct);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
  const auto fed = h.fed();
  EXPECT_TRUE(fed && fed->transmit);
  const auto lines = h.m.newLines("Bridge");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Ardvex driver selected but engine-fed pump not running — engaging (autostart bind miss)"),
            lines.end())
      << ::testing::PrintToString(lines);
  // A route that comes up again leaves the running pump alone.
  h.audit();
  h.state->handleRouteChange(BridgeRoute::direct);
  EXPECT_EQ(h.audit(), Strings{});
}

// The connect cycle this starts needs a listen port it accepts (the
// harness's "0" is refused) and binds on loopback only.
TEST(EngineFedDeviceTest, ChoosingTheVirtualDeviceWhileIdleStartsConnecting) {
  EngineFedHarness h;
  h.m.interfaces->records = std::vector{ipv4Record("lo", "127.0.0.2", "255.0.0.0")};
  h.state->refreshNetworkInterfaces();
  h.state->setSelectedNetworkInterfaceID(std::string("lo"));
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  h.state->selectAudioDevice(h.driver.id, true);
  EXPECT_EQ(h.m.brokerService->registrations, 1);
  EXPECT_TRUE(h.state->engineEnabled());
  EXPECT_FALSE(h.state->startupDelayTaskRunning());
  EXPECT_NE(h.state->connectionState(), ConnectionState::idle);
  const auto fed = h.fed();
  EXPECT_TRUE(fed && fed->receive);
}

}  // namespace
}  // namespace ardvex::app::test

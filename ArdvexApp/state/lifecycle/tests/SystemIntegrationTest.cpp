/*
 * Builds a BridgeAppState on a TestMachine of fakes and checks what the start-at-login switch, the
 * taskbar switch, the driver helper registration and the permission preflight leave behind. A test
 * sets what the fake system will report, calls one method on the state, then compares the fake's
 * counters, the state's field, the status line, the "Bridge" log and, for the two switches, the
 * number of configuration writes. Calling newLines and dropping the result first clears earlier
 * lines, so the next call returns just those of the action under test. Work that the state queues
 * runs at QCoreApplication::processEvents, which lets a test look before and after it.
 */
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "ArdvexApp/state/lifecycle/tests/LifecycleTestSupport.h"

namespace ardvex::app::test {
namespace {

using platform::ServiceStatus;

// Each row gets a machine and a state of its own. The field has to follow what the system reports
// after the switch, not what was asked for: an "off" that fails while the item is enabled ends as
// true, and an "on" that ends in notFound ends as false.
TEST(StartAtLoginTest, EachStatusAfterTheSwitch) {
  struct Case {
    const char* name;
    bool wanted;
    ServiceStatus before;
    // What the fake reports once a registration went through. The "off" row carries enabled here
    // and still expects false, so the value plays no part in unregistering.
    ServiceStatus afterRegister;
    std::optional<std::string> failure;
    // Checked twice: as the state's field and as the value stored in the configuration.
    bool expectedField;
    std::string expectedStatusLine;
    std::vector<std::string> expectedLog;
  };
  const std::string pending = "Start at login pending — approve in System Settings → General → Login Items";
  // requiresApproval counts as on, while notFound and other turn the field off again. Plain
  // success shows in the status line only; a pending approval, a missing program and an error are
  // logged too. After a failure the status line goes by the system's status if that has a text of
  // its own ("Start at login enabled"), and otherwise keeps the error, as in the last row.
  const Case cases[] = {
      {"on", true, ServiceStatus::notRegistered, ServiceStatus::enabled, {}, true, "Start at login enabled", {}},
      {"off", false, ServiceStatus::enabled, ServiceStatus::enabled, {}, false, "Start at login disabled", {}},
      {"on, awaiting approval", true, ServiceStatus::notRegistered, ServiceStatus::requiresApproval, {}, true, pending,
       {pending}},
      {"on, program missing", true, ServiceStatus::notRegistered, ServiceStatus::notFound, {}, false,
       "Start at login: app not found at /usr/bin/ardvex", {"Start at login: app not found at /usr/bin/ardvex"}},
      {"on, other", true, ServiceStatus::notRegistered, ServiceStatus::other, {}, false, kStatusWithoutAudioDevices, {}},
      {"failing off while enabled", false, ServiceStatus::enabled, ServiceStatus::enabled, "Permission denied", true,
       "Start at login enabled", {"Start at login error: Permission denied"}},
      {"failing on, other", true, ServiceStatus::other, ServiceStatus::enabled, "Read-only file system", false,
       "Start at login error: Read-only file system", {"Start at login error: Read-only file system"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    BridgeAppState state(m.platform());
    // Set after the state is built, because a launch reads the login item itself; this way the
    // switch is the first to meet the row's status.
    m.loginItem->current = c.before;
    m.loginItem->statusAfterRegister = c.afterRegister;
    // The failure is armed only for the call that the row's direction leads to.
    if (c.wanted) {
      m.loginItem->registerFailure = c.failure;
    } else {
      m.loginItem->unregisterFailure = c.failure;
    }
    // Counted after construction, so that writes made while launching cannot pass for the switch's
    // own.
    const int saves = fakeSettings(m).writeCount("Ardvex.Configuration.v1");
    m.newLines("Bridge");
    state.setStartAtLogin(c.wanted);
    EXPECT_EQ(state.startAtLogin(), c.expectedField);
    EXPECT_EQ(state.statusText(), c.expectedStatusLine);
    EXPECT_EQ(m.newLines("Bridge"), c.expectedLog);
    EXPECT_EQ(fakeSettings(m).writeCount("Ardvex.Configuration.v1"), saves + 1) << "every row saves";
    // The fallback is the opposite of the expected value, so a key that was never written fails
    // the row: with true expected, a missing key reads as false.
    EXPECT_EQ(storedConfiguration(m).value("startAtLogin", !c.expectedField),
              c.expectedField);
  }
}

// The saved value and the system are made to disagree, and the system has to win without the
// configuration being written again.
TEST(StartAtLoginTest, LaunchReadsTheSystemAndSavesNothing) {
  TestMachine m;
  {
    // The inner scope ends the first state before the second one is built on the same machine.
    BridgeAppState state(m.platform());
    // The qualified name picks the setter of BridgeAppStateFields instead of the switch under
    // test, so the value is stored by the explicit save that follows.
    state.BridgeAppStateFields::setStartAtLogin(true);
    state.saveConfiguration();
  }
  m.loginItem->current = ServiceStatus::notRegistered;
  const int saves = fakeSettings(m).writeCount("Ardvex.Configuration.v1");
  BridgeAppState state(m.platform());
  EXPECT_FALSE(state.startAtLogin());
  EXPECT_EQ(fakeSettings(m).writeCount("Ardvex.Configuration.v1"), saves);
  EXPECT_EQ(state.statusText(), kStatusWithoutAudioDevices);

  // At launch, too, a registration that waits for approval counts as on.
  TestMachine pending;
  pending.loginItem->current = ServiceStatus::requiresApproval;
  BridgeAppState second(pending.platform());
  EXPECT_TRUE(second.startAtLogin());
}

// A locked interface has to stop the switch before its first effect: one beep, but no
// registration, no changed field and no write.
TEST(StartAtLoginTest, LockedSwitchOnlyBeeps) {
  TestMachine m;
  BridgeAppState state(m.platform());
  state.setIsUILocked(true);
  const int saves = fakeSettings(m).writeCount("Ardvex.Configuration.v1");
  state.setStartAtLogin(true);
  EXPECT_EQ(m.ui->beeps, 1);
  EXPECT_EQ(m.loginItem->registrations, 0);
  EXPECT_FALSE(state.startAtLogin());
  EXPECT_EQ(fakeSettings(m).writeCount("Ardvex.Configuration.v1"), saves);
}

TEST(TaskbarEntryTest, SwitchAppliesSavesAndReports) {
  TestMachine m;
  // A tray is needed for this test; without one the entry would stay visible whatever is asked.
  m.ui->tray = true;
  BridgeAppState state(m.platform());
  EXPECT_EQ(m.ui->taskbarEntryVisible, true);
  // Runs what construction queued, so that none of it is counted in the first step.
  QCoreApplication::processEvents();
  struct Step {
    bool visible;
    std::string text;
  };
  // The same value twice still applies, saves and reports.
  for (const Step& step : {Step{false, "Ardvex hidden from taskbar"}, Step{false, "Ardvex hidden from taskbar"},
                           Step{true, "Ardvex shown in taskbar"}}) {
    SCOPED_TRACE(step.text);
    const int saves = fakeSettings(m).writeCount("Ardvex.Configuration.v1");
    // Each step raises the window twice, once within the call and once from the event queue: from
    // 4, the count is 5 after the switch and 6 after processEvents.
    const int fronts = m.ui->windowToFront;
    m.newLines("Bridge");
    state.setShowInDock(step.visible);
    EXPECT_EQ(m.ui->taskbarEntryVisible, step.visible);
    EXPECT_EQ(state.showInDock(), step.visible);
    EXPECT_EQ(state.statusText(), step.text);
    EXPECT_EQ(m.newLines("Bridge"), std::vector<std::string>{step.text});
    EXPECT_EQ(fakeSettings(m).writeCount("Ardvex.Configuration.v1"), saves + 1);
    EXPECT_EQ(m.ui->windowToFront, fronts + 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(m.ui->windowToFront, fronts + 2) << "once more, queued";
  }

  state.setIsUILocked(true);
  const int saves = fakeSettings(m).writeCount("Ardvex.Configuration.v1");
  // Emptying the recorded value makes a call to the platform visible even if it only repeated the
  // current state. The field is still true from the last step, so the refused false can be told
  // from an applied one.
  m.ui->taskbarEntryVisible.reset();
  state.setShowInDock(false);
  EXPECT_EQ(m.ui->beeps, 1);
  EXPECT_TRUE(state.showInDock());
  EXPECT_FALSE(m.ui->taskbarEntryVisible.has_value());
  EXPECT_EQ(fakeSettings(m).writeCount("Ardvex.Configuration.v1"), saves);
}

// The entry's visibility and the stored wish part ways here: the taskbar keeps showing the entry
// while the field and the configuration say false.
TEST(TaskbarEntryTest, WithoutATrayTheEntryStaysAndThatIsLoggedOnce) {
  TestMachine m;
  m.ui->tray = false;
  BridgeAppState state(m.platform());
  m.newLines("Bridge");
  // Two rounds show that the note about the missing tray comes once while the report comes each
  // time, which makes three log lines in all.
  for (int i = 0; i < 2; ++i) {
    state.setShowInDock(false);
    EXPECT_EQ(m.ui->taskbarEntryVisible, true);
    EXPECT_FALSE(state.showInDock()) << "the wish is kept";
  }
  EXPECT_EQ(m.newLines("Bridge"),
            (std::vector<std::string>{"No system tray: Ardvex stays in the taskbar", "Ardvex hidden from taskbar",
                                      "Ardvex hidden from taskbar"}));
  EXPECT_EQ(storedConfiguration(m).value("showInDock", true), false);
}

// A registration is made unless the helper is already enabled or waits for approval. The pending
// text can come from the status found at first or from the one read after registering.
TEST(DriverHelperTest, RegistrationByStatus) {
  const std::string pending = "Ardvex driver helper pending — approve in System Settings → General → Login Items";
  struct Case {
    const char* name;
    ServiceStatus before;
    ServiceStatus afterRegister;
    std::optional<std::string> failure;
    int registrations;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"enabled", ServiceStatus::enabled, ServiceStatus::enabled, {}, 0, {}},
      {"awaiting approval", ServiceStatus::requiresApproval, ServiceStatus::enabled, {}, 0, {pending}},
      {"not registered", ServiceStatus::notRegistered, ServiceStatus::enabled, {}, 1, {}},
      {"no unit file", ServiceStatus::notFound, ServiceStatus::enabled, {}, 1, {}},
      {"masked", ServiceStatus::other, ServiceStatus::enabled, {}, 1, {}},
      {"then awaiting approval", ServiceStatus::notRegistered, ServiceStatus::requiresApproval, {}, 1, {pending}},
      {"failing", ServiceStatus::notRegistered, ServiceStatus::enabled, "no session bus", 1,
       {"Ardvex driver helper registration failed: no session bus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    BridgeAppState state(m.platform());
    m.brokerService->current = c.before;
    m.brokerService->statusAfterRegister = c.afterRegister;
    m.brokerService->registerFailure = c.failure;
    m.newLines("Bridge");
    state.registerDriverHelperDaemon();
    EXPECT_EQ(m.brokerService->registrations, c.registrations);
    EXPECT_EQ(m.newLines("Bridge"), c.log);
    // The condition groups as (empty log or failure) ? default : pending. A failed registration is
    // therefore logged but leaves the status line as it was.
    EXPECT_EQ(state.statusText(), c.log.empty() || c.failure ? kStatusWithoutAudioDevices : pending);
  }
}

TEST(PermissionPreflightTest, OncePerObjectMicrophoneFirstThenTheProbe) {
  {
    TestMachine m;
    // With access already granted there is nothing to ask, so the result is there at once, without
    // a request or a turn of the event loop.
    m.microphone->current = platform::CaptureAuthorizationStatus::authorized;
    BridgeAppState state(m.platform());
    m.newLines("Bridge");
    state.runPermissionPreflight();
    EXPECT_EQ(state.microphoneAccess(), MicrophoneAccess::authorized);
    EXPECT_EQ(m.newLines("Bridge"), std::vector<std::string>{"Microphone access: authorized"});
    EXPECT_EQ(m.microphone->requests, 0);
    EXPECT_EQ(m.localNetworkProbes, 1);
  }
  {
    TestMachine m;
    m.microphone->current = platform::CaptureAuthorizationStatus::notDetermined;
    m.microphone->answer = platform::CaptureAuthorizationStatus::denied;
    BridgeAppState state(m.platform());
    m.newLines("Bridge");
    state.runPermissionPreflight();
    // The probe does not wait for the answer, nor does a second preflight.
    EXPECT_EQ(m.localNetworkProbes, 1);
    EXPECT_EQ(state.microphoneAccess(), MicrophoneAccess::notDetermined);
    // This second call comes while the first request is still open, the moment at which a repeated
    // request or probe would show.
    state.runPermissionPreflight();
    EXPECT_EQ(m.localNetworkProbes, 1);
    EXPECT_EQ(m.microphone->requests, 1);
    // The fake's answer arrives through the event queue; until this point access has to read as
    // notDetermined.
    QCoreApplication::processEvents();
    EXPECT_EQ(state.microphoneAccess(), MicrophoneAccess::denied);
    EXPECT_EQ(m.newLines("Bridge"), (std::vector<std::string>{"Requesting microphone access (first launch)",
                                                               "Microphone access: denied"}));
    EXPECT_TRUE(state.hasRunPermissionPreflight());
  }
}

}  // namespace
}  // namespace ardvex::app::test

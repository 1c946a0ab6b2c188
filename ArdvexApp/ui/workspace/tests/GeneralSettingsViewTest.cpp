/*
 * Checks the General settings page in two layers. The first tests call the option helpers
 * directly, for the choice lists, the 12-hour conversions and the folder label. The others build a
 * whole workspace with its fake machine, then either change the state and read the controls, or
 * operate the controls and read the state, the stored configuration, the log lines and the
 * recorded alerts. Time moves only when a test advances the scheduler where a debounce is checked,
 * and dialog answers must be queued before the click that asks for them.
 */
#include <algorithm>
#include <chrono>

#include <QContextMenuEvent>
#include <QMenu>

#include "ArdvexApp/state/lifecycle/tests/LifecycleTestSupport.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/FocusDismissMonitor.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsOptions.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"
#include "ArdvexApp/ui/workspace/tests/WorkspaceTestSupport.h"

namespace ardvex::ui::testing {
namespace {

using namespace std::chrono_literals;
using app::AutoSaveInterval;

// A choice is a pair of value and title, so the lists compare by the titles shown, in order. The
// overload below does the same for a popup's options.
template <typename Value>
std::vector<QString> titlesOf(const general::Choices<Value>& choices) {
  std::vector<QString> titles;
  for (const auto& choice : choices) titles.push_back(choice.second);
  return titles;
}

std::vector<QString> titlesOf(const std::vector<ArdvexPopupControl::Option>& options) {
  std::vector<QString> titles;
  for (const auto& option : options) titles.push_back(option.title);
  return titles;
}

// Triggers the first menu action with this title, which runs the same handler as a user's choice
// without opening the menu. An unknown title is recorded as a failure but does not stop the test,
// so later checks may fail as a consequence. The overload below does the same for the other popup
// type.
void pick(WidthLockedPickerView& picker, const QString& title) {
  for (QAction* action : picker.menu().actions()) {
    if (action->text() == title) return action->trigger();
  }
  ADD_FAILURE() << "no choice " << title.toStdString();
}

void pick(ArdvexPopupControl& popup, const QString& title) {
  for (QAction* action : popup.menu().actions()) {
    if (action->text() == title) return action->trigger();
  }
  ADD_FAILURE() << "no choice " << title.toStdString();
}

TEST(GeneralSettingsOptionsTest, ChoiceLists) {
  EXPECT_EQ(general::defaultStartupDelayOptions(),
            (std::vector<int64_t>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
  EXPECT_EQ(titlesOf(general::startupDelayChoices({0, 5, 35})), (std::vector<QString>{"None", "5 sec", "35 sec"}));
  EXPECT_EQ(titlesOf(general::autoSaveIntervalChoices()),
            (std::vector<QString>{"Off", "1 min", "5 min", "10 min", "20 min", "40 min", "1 h", "2 h", "4 h", "6 h",
                                  "12 h", "24 h"}));
  EXPECT_EQ(titlesOf(general::restartDayChoices()),
            (std::vector<QString>{"Off", "Everyday", "Every Monday", "Every Tuesday", "Every Wednesday",
                                  "Every Thursday", "Every Friday", "Every Saturday", "Every Sunday"}));
  EXPECT_EQ(titlesOf(general::restartFormatChoices()), (std::vector<QString>{"24h", "12h"}));
  EXPECT_EQ(titlesOf(general::meridiemChoices()), (std::vector<QString>{"AM", "PM"}));
  // The 24-hour list starts at "00" and the 12-hour list at "01", so an index into one is not an
  // hour in the other.
  const auto hours24 = titlesOf(general::hourOptions(true));
  ASSERT_EQ(hours24.size(), 24u);
  EXPECT_EQ(hours24.front(), "00");
  EXPECT_EQ(hours24.back(), "23");
  EXPECT_EQ(titlesOf(general::hourOptions(false)),
            (std::vector<QString>{"01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12"}));
  const auto minutes = titlesOf(general::minuteOptions());
  ASSERT_EQ(minutes.size(), 60u);
  EXPECT_EQ(minutes[7], "07");
  EXPECT_EQ(minutes[59], "59");

  app::NetworkInterfaceInfo wired;
  wired.name = "eth0";
  wired.address = "192.168.1.20";
  const auto interfaces = general::interfaceChoices({wired});
  ASSERT_EQ(interfaces.size(), 2u);
  // "Any" comes first and carries no identifier instead of an empty one; the others carry the
  // interface's name while showing its display name.
  EXPECT_EQ(interfaces[0], (std::pair<std::optional<std::string>, QString>{std::nullopt, "Any"}));
  EXPECT_EQ(interfaces[1].first, "eth0");
  EXPECT_EQ(interfaces[1].second, QString::fromStdString(wired.displayName()));
}

// The stored hour is on the 24-hour scale whatever the format, and the 12-hour form is derived
// from it. Stored 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM; -1, outside the range, reads like
// 23. The half of the day comes out the same in both formats, as the last display row shows.
TEST(GeneralSettingsOptionsTest, TwelveHourDisplayAndEntry) {
  struct Display {
    int64_t stored;
    bool time24h;
    int64_t shown;
    bool pm;
  };
  const Display displays[] = {
      {0, false, 12, false}, {1, false, 1, false},  {11, false, 11, false}, {12, false, 12, true},
      {13, false, 1, true},  {23, false, 11, true}, {-1, false, 11, true},  {13, true, 13, true},
  };
  for (const auto& d : displays) {
    SCOPED_TRACE(d.stored);
    EXPECT_EQ(general::displayedHour(d.stored, d.time24h), d.shown);
    EXPECT_EQ(general::isPM(d.stored), d.pm);
  }
  struct Entry {
    double chosen;
    int64_t stored;
    bool time24h;
    int64_t result;
  };
  // A 12-hour choice carries no AM or PM, so the stored hour supplies it: choosing 7 with 20
  // stored gives 7 + 12 = 19, and choosing 12 with 5 stored gives 0. In the 24-hour format the
  // stored hour plays no part.
  const Entry entries[] = {
      {12, 5, false, 0},     // "12" in the morning is midnight
      {12, 15, false, 12},   // and noon in the afternoon
      {7, 20, false, 19},    // the half of the day is kept
      {6.6, 2, false, 7},    // rounded
      {5.6, 22, true, 6},    // 24-hour: the hour itself
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.chosen);
    EXPECT_EQ(general::hourForPopupChoice(e.chosen, e.stored, e.time24h), e.result);
  }
  // Moves the hour by 12 only if it lies in the other half: 7 to PM gives 19, but 19 to PM stays
  // 19. The two twelves are the edge cases, 0 to PM giving 12 and 12 to AM giving 0.
  EXPECT_EQ(general::hourForMeridiem(true, 7), 19);
  EXPECT_EQ(general::hourForMeridiem(false, 19), 7);
  EXPECT_EQ(general::hourForMeridiem(true, 19), 19);
  EXPECT_EQ(general::hourForMeridiem(true, 0), 12);
  EXPECT_EQ(general::hourForMeridiem(false, 12), 0);
}

// Surrounding white space and trailing slashes are dropped before the last path component is
// taken. The root has no such component and is shown as it is, and a path of nothing but white
// space counts as no folder.
TEST(GeneralSettingsOptionsTest, FolderLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Choose Folder"},
      {"  \n\t ", "Choose Folder"},
      {"/home/ana/Backups", "Backups"},
      {"/home/ana/Backups/", "Backups"},
      {"  /home/ana/Backups//\n", "Backups"},
      {"/", "/"},
  };
  for (const auto& [path, label] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(general::folderLabel(path), label);
  }
}

// The workspace fixture with shortcuts to the General page and to what it caused: log lines by
// prefix, alerts about the port, and typing into the port field.
struct GeneralPage : WorkspaceFixture {
  // A backend on this computer that answers nothing: the check gets past
  // its first step (without one it only says none is configured).
  GeneralPage() { state->setPortCheckBackendURL("https://127.0.0.1:9/"); }
  // Looked up at each call, because the view may replace its page. If another tab is shown the
  // cast to a reference throws std::bad_cast and the test fails there.
  GeneralSettingsView& page() { return dynamic_cast<GeneralSettingsView&>(view->page()); }
  const GeneralSettingsView::Controls& c() { return page().controls(); }
  std::vector<std::string> bridgeLinesStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : machine.lines("Bridge")) {
      // rfind with position 0 can match only at the start of the line, so this is a test for the
      // prefix.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  // Counts from the start of the fixture and not from the last action, so a second check in the
  // same test has to include the alerts seen before.
  size_t portAlerts() {
    size_t n = 0;
    for (const auto& text : alertsSince(0)) n += text == "UDP Port / Invalid UDP Port.";
    return n;
  }
  // Leaves the edit open: the text is typed but Return is not pressed, so the commit is up to the
  // caller's next step. The click gives the field real keyboard focus, and selecting everything
  // makes the keys replace the old text. A failed ASSERT leaves only this helper, not the calling
  // test.
  void typeIntoPort(const QString& text) {
    auto& field = c().port->field();
    QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(field.hasFocus());
    field.selectAll();
    QTest::keyClicks(&field, text);
  }
};

TEST(GeneralSettingsViewTest, ControlsShowAndFollowTheStoredValues) {
  GeneralPage f;
  auto& s = *f.state;
  s.setStartupDelaySeconds(35);
  // The qualified calls name the setter of BridgeAppStateFields itself, not one that the state's
  // own class may declare under the same name. The page has to follow values that change this way
  // too.
  s.BridgeAppStateFields::setAutoSaveFolderPath("/srv/show/Backups/");
  s.BridgeAppStateFields::setAutoSaveInterval(AutoSaveInterval::m60);
  s.BridgeAppStateFields::setRestartScheduleDay(RestartScheduleDay::friday);
  s.BridgeAppStateFields::setRestartTime24h(false);
  s.BridgeAppStateFields::setRestartHour(0);
  s.BridgeAppStateFields::setRestartMinute(7);
  s.setUdpListenPort("40000");
  s.setLocalName("Stage Left");
  EXPECT_EQ(f.c().startupDelay->shownTitle(), "35 sec");
  EXPECT_EQ(f.c().folder->text(), "Backups");
  EXPECT_EQ(f.c().autoSaveInterval->shownTitle(), "1 h");
  EXPECT_EQ(f.c().restartDay->shownTitle(), "Every Friday");
  EXPECT_EQ(f.c().restartFormat->shownTitle(), "12h");
  EXPECT_EQ(f.c().hour->currentTitle(), "12");
  EXPECT_EQ(f.c().minute->currentTitle(), "07");
  // isHidden asks whether the control itself was hidden, whereas isVisible would also depend on
  // its parents being on screen.
  EXPECT_FALSE(f.c().meridiem->isHidden());
  EXPECT_EQ(f.c().meridiem->shownTitle(), "AM");
  EXPECT_EQ(f.c().port->field().text(), "40000");
  EXPECT_EQ(f.c().localName->field().text(), "Stage Left");

  // Hour 0 and hour 12 both show "12", so this step can be told from the one above only by AM
  // turning to PM.
  s.BridgeAppStateFields::setRestartHour(12);
  EXPECT_EQ(f.c().hour->currentTitle(), "12");
  EXPECT_EQ(f.c().meridiem->shownTitle(), "PM");
  s.BridgeAppStateFields::setRestartTime24h(true);
  EXPECT_TRUE(f.c().meridiem->isHidden()) << "no AM/PM in 24-hour mode";
  EXPECT_EQ(f.c().hour->options().size(), 24u);

  // A selected interface that left the list shows "Any".
  app::NetworkInterfaceInfo wired;
  wired.name = "eth0";
  wired.address = "192.168.1.20";
  s.setNetworkInterfaces({wired});
  s.setSelectedNetworkInterfaceID(std::string("eth0"));
  EXPECT_EQ(f.c().networkInterface->shownTitle(), QString::fromStdString(wired.displayName()));
  s.setNetworkInterfaces({});
  EXPECT_EQ(f.c().networkInterface->shownTitle(), "Any");
  QApplication::processEvents();
  saveImage(f.page(), "general-page-values");
}

// The page counts its refreshes, and unrelated changes must leave the count alone; choosing the
// tab already shown is one of them. Events are processed before the comparison so that a refresh
// put off to the event loop would be counted as well.
TEST(GeneralSettingsViewTest, ChangesElsewhereInTheStateRefreshNothing) {
  GeneralPage f;
  const int64_t before = f.page().refreshCount();
  f.state->setStatusText("Something else happened");
  f.state->setLatencyMs(12.5);
  f.state->setWorkspaceTab(app::WorkspaceTab::general);
  QApplication::processEvents();
  EXPECT_EQ(f.page().refreshCount(), before);
}

TEST(GeneralSettingsViewTest, LockDisablesEachControlButTheTimePopups) {
  GeneralPage f;
  struct Case {
    bool locked;
    RestartScheduleDay day;
  };
  // The unlocked rows come first because the lock is set once and not taken off again. Each lock
  // state is tried with the schedule on and off, as some controls depend on both.
  const Case cases[] = {{false, RestartScheduleDay::off},
                        {false, RestartScheduleDay::everyday},
                        {true, RestartScheduleDay::everyday},
                        {true, RestartScheduleDay::off}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locked ? "locked " : "unlocked ") + (c.day == RestartScheduleDay::off ? "off" : "on"));
    if (c.locked && !f.state->isUILocked()) f.lock();
    // The field setter changes the day even while locked, which the last row relies on: it expects
    // the hour and minute popups to be disabled because the day is off.
    f.state->BridgeAppStateFields::setRestartScheduleDay(c.day);
    const bool on = c.day != RestartScheduleDay::off;
    const auto& k = f.c();
    for (QWidget* w : std::initializer_list<QWidget*>{k.login, k.startupDelay, k.taskbar, k.folder,
                                                      k.autoSaveInterval, k.restartDay, k.checkPort,
                                                      k.networkInterface, k.exclusiveAccess, k.latencyAdjustment,
                                                      k.exportDiagnostics}) {
      EXPECT_EQ(w->isEnabled(), !c.locked) << w->metaObject()->className() << " " << w->toolTip().toStdString();
    }
    EXPECT_EQ(k.localName->isControlEnabled(), !c.locked);
    EXPECT_EQ(k.port->isControlEnabled(), !c.locked);
    EXPECT_EQ(k.restartFormat->isEnabled(), !c.locked && on);
    EXPECT_EQ(k.meridiem->isEnabled(), !c.locked && on);
    EXPECT_EQ(k.hour->isEnabled(), on) << "the popups follow the day only";
    EXPECT_EQ(k.minute->isEnabled(), on);
  }
  // A pick in a popup while locked is refused by the state with a beep.
  f.state->BridgeAppStateFields::setRestartScheduleDay(RestartScheduleDay::everyday);
  const int64_t hour = f.state->restartHour();
  // The hour popup stays usable under the lock, so disabling is not what protects the value here.
  // Counting beeps from this point shows that the pick reached the state and was turned down
  // there.
  const int beeps = f.machine.ui->beeps;
  pick(*f.c().hour, "09");
  EXPECT_EQ(f.state->restartHour(), hour);
  EXPECT_EQ(f.machine.ui->beeps, beeps + 1);
}

// Operates each control as a user would and reads the result from the state. For the start-up
// delay the stored configuration is read too, which shows that the pick was saved and not just
// held in memory.
TEST(GeneralSettingsViewTest, PicksWriteThroughTheStateOperations) {
  GeneralPage f;
  auto& s = *f.state;
  const auto& c = f.c();
  pick(*c.startupDelay, "10 sec");
  EXPECT_EQ(s.startupDelaySeconds(), 10);
  EXPECT_EQ(app::test::storedConfiguration(f.machine)["startupDelaySeconds"], 10);
  pick(*c.autoSaveInterval, "5 min");
  EXPECT_EQ(s.autoSaveInterval(), AutoSaveInterval::m5);
  pick(*c.restartDay, "Every Monday");
  EXPECT_EQ(s.restartScheduleDay(), RestartScheduleDay::monday);
  pick(*c.restartFormat, "12h");
  // The hour goes through each half of the day: 15 with "12" picked becomes 12, AM makes it 0,
  // "07" makes it 7 and PM makes it 19. Every pick starts from the hour the one before left, so
  // the order matters.
  s.setRestartHour(15);
  pick(*c.hour, "12");
  EXPECT_EQ(s.restartHour(), 12) << "\"12\" in the afternoon is noon";
  pick(*c.meridiem, "AM");
  EXPECT_EQ(s.restartHour(), 0);
  pick(*c.hour, "07");
  pick(*c.meridiem, "PM");
  EXPECT_EQ(s.restartHour(), 19);
  // Called directly because the menu offers only whole minutes; a fractional value has to be
  // rounded, 41.6 to 42.
  c.minute->onSelect(41.6);
  EXPECT_EQ(s.restartMinute(), 42);

  f.machine.ui->folderAnswer = "/srv/show/Backups";
  QTest::mouseClick(c.folder, Qt::LeftButton);
  EXPECT_EQ(c.folder->text(), "Backups");
  // An empty answer stands for a chooser closed without a folder.
  f.machine.ui->folderAnswer.reset();
  QTest::mouseClick(c.folder, Qt::LeftButton);
  EXPECT_EQ(c.folder->text(), "Backups") << "a cancelled chooser changes nothing";

  // "Any" passes no interface name.
  app::NetworkInterfaceInfo wired;
  wired.name = "eth0";
  wired.address = "192.168.1.20";
  s.setNetworkInterfaces({wired});
  s.selectNetworkInterface(std::string("eth0"));
  // Makes sure an interface really is selected, or the empty selection after picking "Any" would
  // prove nothing.
  ASSERT_EQ(s.selectedNetworkInterfaceID(), std::optional<std::string>("eth0"));
  pick(*c.networkInterface, "Any");
  EXPECT_EQ(s.selectedNetworkInterfaceID(), std::nullopt);

  QTest::mouseClick(c.login, Qt::LeftButton);
  EXPECT_TRUE(s.startAtLogin());
  EXPECT_TRUE(c.login->isChecked());
}

// The setting is off in both passes. With a tray the switch is enabled and shows that; without one
// it is disabled and shows on regardless of the setting, and its tooltip gives the reason.
TEST(GeneralSettingsViewTest, TaskbarSwitchNeedsATray) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray);
    GeneralPage f;
    f.machine.ui->tray = tray;
    f.state->setShowInDock(false);
    const auto& toggle = *f.c().taskbar;
    EXPECT_EQ(toggle.isEnabled(), tray);
    EXPECT_EQ(toggle.isChecked(), !tray) << "without a tray the window stays in the taskbar";
    EXPECT_EQ(toggle.toolTip().contains("No system tray"), !tray);
  }
}

// A click on the check either reports an invalid port once or starts one test, never both. Empty
// text is valid and stands for the default port 32102; 0, 70000 and a word are not valid. Each
// case gets its own fixture, as both counts start with it.
TEST(GeneralSettingsViewTest, CheckPortStatusValidatesOnceAndTests) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {{"", true}, {"40001", true}, {"0", false}, {"70000", false}, {"port", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GeneralPage f;
    f.state->setUdpListenPort(c.text);
    QTest::mouseClick(f.c().checkPort, Qt::LeftButton);
    EXPECT_EQ(f.portAlerts(), c.valid ? 0u : 1u);
    const std::string port = *c.text ? c.text : "32102";
    EXPECT_EQ(f.bridgeLinesStartingWith("Port forwarding test started for UDP ").size(), c.valid ? 1u : 0u);
    if (c.valid) {
      // The space after the number keeps a longer port that begins with the same digits from
      // matching.
      EXPECT_EQ(f.bridgeLinesStartingWith("Port forwarding test started for UDP " + port + " ").size(), 1u);
    }
  }
  // Typed and not yet committed: the click commits it first, and the
  // invalid port is reported once, not by the commit and the check both.
  GeneralPage f;
  f.typeIntoPort("70000");
  QTest::mouseClick(f.c().checkPort, Qt::LeftButton);
  EXPECT_EQ(f.state->udpListenPort(), "70000");
  EXPECT_EQ(f.portAlerts(), 1u);
  EXPECT_TRUE(f.bridgeLinesStartingWith("Port forwarding test started").empty());
  // A valid port typed and checked is committed, saved and tested.
  f.typeIntoPort("40002");
  QTest::mouseClick(f.c().checkPort, Qt::LeftButton);
  // This is still the alert from 70000; the valid port added none.
  EXPECT_EQ(f.portAlerts(), 1u);
  EXPECT_EQ(f.bridgeLinesStartingWith("Port forwarding test started for UDP 40002 ").size(), 1u);
  EXPECT_EQ(app::test::storedConfiguration(f.machine)["udpListenPort"], "40002");
}

TEST(GeneralSettingsViewTest, CheckPortStatusAlertsOnceWithClickAwayDismissal) {
  // The window's click-away dismissal ends the edit on the turn after the
  // press, before the click: still one alert.
  FocusDismissMonitor::shared().install();
  GeneralPage f;
  f.typeIntoPort("0");
  // Press and release are sent apart, with the event loop run between them, so that the dismissal
  // put off by the press ends the edit before the release completes the click. A single mouseClick
  // would leave no room for that.
  QTest::mousePress(f.c().checkPort, Qt::LeftButton);
  QApplication::processEvents();
  QTest::mouseRelease(f.c().checkPort, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(f.state->udpListenPort(), "0");
  EXPECT_EQ(f.portAlerts(), 1u);
  EXPECT_TRUE(f.bridgeLinesStartingWith("Port forwarding test started").empty());
}

// Text reaches the state while it is typed, but validating it waits for the commit. Another
// window, the field's own context menu and a popup each take the focus for a while, and none of
// them may end the edit; the alert comes only with Return at the end.
TEST(GeneralSettingsViewTest, PortEditSurvivesOtherWindowsAndMenusThenAlertsOnce) {
  GeneralPage f;
  f.typeIntoPort("70000");
  auto& field = f.c().port->field();

  QWidget second;
  second.setGeometry(600, 100, 200, 100);
  second.show();
  second.activateWindow();
  // Waits for the window system, since activation arrives later as an event; without the wait the
  // field might not have lost its focus yet.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&second));
  f.view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.view.get()));

  QContextMenuEvent contextMenu(QContextMenuEvent::Mouse, QPoint(5, 5), field.mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&field, &contextMenu);
  // The field's standard menu is found as its child, so the event above must have opened it by
  // now.
  QMenu* standardMenu = field.findChild<QMenu*>();
  ASSERT_NE(standardMenu, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(standardMenu));
  standardMenu->close();
  QApplication::processEvents();

  auto& popup = f.c().startupDelay->menu();
  popup.popup(f.view->mapToGlobal(QPoint(400, 100)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup));
  popup.close();
  QApplication::processEvents();

  EXPECT_EQ(f.portAlerts(), 0u);
  EXPECT_EQ(f.state->udpListenPort(), "70000") << "the binding holds the text";
  EXPECT_TRUE(f.bridgeLinesStartingWith("UDP listen port invalid").empty()) << "no commit yet";

  // Focus is given back explicitly, so the Return below reaches the field whatever the menus left
  // focused.
  field.setFocus();
  QTest::keyClick(&field, Qt::Key_Return);
  EXPECT_EQ(f.portAlerts(), 1u);
}

TEST(GeneralSettingsViewTest, LatencySwitchAsksFirst) {
  using Answer = platform::UiServices::AlertAnswer;
  // The response is the first button's number plus the button's index: with "Cancel" first and the
  // action second, adding 1 confirms.
  const Answer confirm{platform::UiServices::kFirstButtonResponse + 1, {}};
  const Answer cancel{platform::UiServices::kFirstButtonResponse, {}};
  GeneralPage f;
  auto& toggle = *f.c().latencyAdjustment;
  // Queued anew before each click, because each change of the switch asks again, in either
  // direction.
  f.machine.ui->alertAnswers = {cancel};
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_FALSE(f.state->automaticLatencyAdjustmentEnabled());
  EXPECT_FALSE(toggle.isChecked()) << "cancelled, the switch snaps back";
  ASSERT_EQ(f.machine.ui->alerts.size(), 1u);
  EXPECT_EQ(f.machine.ui->alerts[0].title, "Global Receive Latency Adjustment");
  EXPECT_EQ(f.machine.ui->alerts[0].buttons, (std::vector<std::string>{"Cancel", "Turn On"}));

  f.machine.ui->alertAnswers = {confirm};
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_TRUE(f.state->automaticLatencyAdjustmentEnabled());
  EXPECT_TRUE(toggle.isChecked());
  EXPECT_EQ(app::test::storedConfiguration(f.machine)["automaticLatencyAdjustmentEnabled"], true);

  f.machine.ui->alertAnswers = {confirm};
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_FALSE(f.state->automaticLatencyAdjustmentEnabled());
  // The second button names what the click would do, so it reads "Turn Off" now that the
  // adjustment is on. Its position is the same, and the same answer confirms.
  EXPECT_EQ(f.machine.ui->alerts.back().buttons, (std::vector<std::string>{"Cancel", "Turn Off"}));
}

TEST(GeneralSettingsViewTest, ExclusiveAccessIsAppliedOnEveryChange) {
  GeneralPage f;
  auto& toggle = *f.c().exclusiveAccess;
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_TRUE(f.state->openExclusiveAccess());
  EXPECT_EQ(app::test::storedConfiguration(f.machine)["openExclusiveAccess"], true);
  // A change made elsewhere is shown and applied too.
  f.state->BridgeAppStateFields::setOpenExclusiveAccess(false);
  EXPECT_FALSE(toggle.isChecked());
  EXPECT_EQ(app::test::storedConfiguration(f.machine)["openExclusiveAccess"], false);
}

// The typed name is in the state at once, but applying it as the identity waits until 400 ms have
// passed. Advancing 399 ms and then 1 ms checks both sides of that limit without real waiting.
TEST(GeneralSettingsViewTest, LocalNameAppliesAfterTheDebounceOrAtOnceOnReturn) {
  GeneralPage f;
  auto& field = f.c().localName->field();
  QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::keyClicks(&field, "Booth");
  EXPECT_EQ(f.state->localName(), "Booth");
  EXPECT_TRUE(f.state->localIdentityChangePending());
  f.machine.scheduler->advance(399ms);
  EXPECT_NE(f.state->lastAppliedLocalNameIdentity(), std::optional<std::string>("Booth"));
  f.machine.scheduler->advance(1ms);
  EXPECT_EQ(f.state->lastAppliedLocalNameIdentity(), std::optional<std::string>("Booth"));

  // The caret is still at the end, so this adds to the first name and makes "Booth B", starting a
  // new wait that Return then cuts short.
  QTest::keyClicks(&field, " B");
  EXPECT_TRUE(f.state->localIdentityChangePending());
  QTest::keyClick(&field, Qt::Key_Return);
  EXPECT_EQ(f.state->lastAppliedLocalNameIdentity(), std::optional<std::string>("Booth B"));
  EXPECT_FALSE(f.state->localIdentityChangePending()) << "the debounce is cancelled, never applied twice";
}

}  // namespace
}  // namespace ardvex::ui::testing

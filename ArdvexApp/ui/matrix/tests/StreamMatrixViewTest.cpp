// The Receive and Transmit pages on a real state object: selection,
// pane settings, toolbars, connection callbacks, labels, the lock.

#include "ArdvexApp/ui/matrix/StreamMatrixView.h"

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QScrollBar>

#include "ArdvexApp/state/ConfigurationStorage.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/ReceiveThreePaneSplitView.h"
#include "ArdvexApp/ui/matrix/TransmitThreePaneSplitView.h"
#include "ArdvexApp/ui/matrix/tests/MatrixPageTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::PageFixture;

// Puts connections, devices and patches into a real state object, builds a page over it with
// show<>(), and acts on it through direct calls, the panes' callbacks or simulated mouse and key
// events. Results are read back from the state, the settings store or the config the page hands to
// its panes. Many page updates arrive through the event loop, so settle() stands between a state
// change and the check of what the page shows. Time-based saving runs on the fake scheduler and
// moves only when a test advances it. The toolbar tests near the end need no state and build the
// toolbar alone in a window.
class StreamMatrixViewTest : public PageFixture {
 protected:
  // Goes through page_ on each call, so it reaches the page shown last.
  ChannelLabelsPanelView& labels() { return page_->splitView().labelsCard().labelsPanel(); }
  // Reads text(), which keeps mnemonic marks that iconText() strips; a title with an ampersand
  // would therefore not compare equal to its plain form.
  std::vector<QString> menuTitles(WidthLockedPickerView& picker) {
    std::vector<QString> titles;
    for (QAction* action : picker.menu().actions()) titles.push_back(action->text());
    return titles;
  }
};

TEST_F(StreamMatrixViewTest, PagesAreNamedAndBuildWithoutConnections) {
  auto& receive = show<ReceivePage>();
  EXPECT_EQ(receive.objectName(), "ReceivePage");
  EXPECT_EQ(receive.activeConnectionID(), std::nullopt);
  // An arrow key with an empty list must leave the selection unset rather than step to a row that
  // is not there.
  QTest::keyClick(&receive, Qt::Key_Down);
  settle();
  EXPECT_EQ(state_->selectedConnectionID(), std::nullopt);
  // The labels panel still lists 128 channels, without names or levels.
  const auto& config = labels().config();
  EXPECT_EQ(config.channels.size(), 128u);
  EXPECT_TRUE(config.labels.empty());
  EXPECT_FALSE(config.isLive);
  EXPECT_FALSE(receive.toolbar().autoPatchButton().isEnabled());
  EXPECT_FALSE(receive.toolbar().clearPatchButton().isEnabled());
  // Choosing a device needs no connection, so the picker stays usable while both patch buttons are
  // off.
  EXPECT_TRUE(receive.toolbar().devicePicker().isEnabled());
  EXPECT_FALSE(receive.matrixHost().matrix().config().isEnabled);
  // Without devices the receive matrix has no columns and the transmit matrix no rows, while the
  // transmit columns stay at 128.
  EXPECT_TRUE(receive.matrixHost().matrix().config().columnChannels.empty());
  auto& transmit = show<TransmitPage>();
  EXPECT_EQ(transmit.objectName(), "TransmitPage");
  EXPECT_FALSE(transmit.matrixHost().matrix().config().isEnabled);
  EXPECT_TRUE(transmit.matrixHost().matrix().config().rowChannels.empty());
  EXPECT_EQ(transmit.matrixHost().matrix().config().columnChannels.size(), 128u);
}

TEST_F(StreamMatrixViewTest, ShowingSyncsTheFallbackSelectionAndArrowsStepIt) {
  const auto list = rows({"A", "B", "C"});
  state_->setSelectedConnectionID(app::Uuid::random());
  auto& page = show<ReceivePage>();
  // The random id matches no row, so showing the page writes the first row's id back to the state.
  EXPECT_EQ(state_->selectedConnectionID(), list[0].id);
  struct Step {
    Qt::Key key;
    size_t expected;
  };
  // Each step starts where the last one ended: 0 stays 0 on Up, then 1, 2, 2 again on Down at the
  // end, and back to 1. The ends stop the selection; it does not wrap round.
  for (const Step& s : {Step{Qt::Key_Up, 0}, Step{Qt::Key_Down, 1}, Step{Qt::Key_Down, 2}, Step{Qt::Key_Down, 2},
                        Step{Qt::Key_Up, 1}}) {
    SCOPED_TRACE(s.expected);
    // Set anew before each key and expected gone after it, including the two steps at the ends
    // where the selection does not move.
    page.setHoveredCell(MatrixCellKey{3, 4});
    page.setFocus();
    QTest::keyClick(&page, s.key);
    settle();
    EXPECT_EQ(state_->selectedConnectionID(), list[s.expected].id);
    EXPECT_EQ(page.hoveredCell(), std::nullopt);
  }
  // A list change that drops the selected row selects the first again.
  state_->setConnections({list[0], list[2]});
  settle();
  // The loop ended on B, which the new list lacks. The choice falls to the first row, not to C,
  // which now stands at B's old index.
  EXPECT_EQ(state_->selectedConnectionID(), list[0].id);
}

TEST_F(StreamMatrixViewTest, ConnectionsWidthBindingClampsOnlyWhileCollapsed) {
  auto& page = show<ReceivePage>(1420);
  // The rest relies on starting expanded, which the width of 1420 gives; under 1024 the page would
  // collapse by itself.
  ASSERT_FALSE(page.paneSettings().connectionsCollapsed());
  // Expanded, the width is stored as reported, with no limit and no rounding.
  page.setConnectionsPaneWidth(1234.5);
  EXPECT_EQ(page.paneSettings().connectionsExpandedWidth(), 1234.5);
  page.toggleConnectionsCollapsed();
  struct Case {
    double reported, stored;
  };
  // Collapsed, the stored width is held between 130 and 250: 100 is raised to 130, 300 is cut to
  // 250 and 180 passes.
  for (const Case& c : {Case{100, 130}, Case{300, 250}, Case{180, 180}}) {
    SCOPED_TRACE(c.reported);
    page.setConnectionsPaneWidth(c.reported);
    EXPECT_EQ(page.paneSettings().connectionsCollapsedWidth(), c.stored);
    EXPECT_EQ(page.connectionsPaneWidth(), c.stored);
  }
  // The two widths are stored apart, so resizing the collapsed pane leaves the width that
  // expanding returns to.
  EXPECT_EQ(page.paneSettings().connectionsExpandedWidth(), 1234.5);
}

TEST_F(StreamMatrixViewTest, NarrowPagesCollapseTheConnectionsPaneOnce) {
  struct Case {
    int pageWidth;
    bool collapses;
  };
  // The limit is exclusive: 1023 collapses the pane, 1024 leaves it open.
  for (const Case& c : {Case{1023, true}, Case{1024, false}}) {
    SCOPED_TRACE(c.pageWidth);
    freshState();
    // Cleared before the page is shown, so that the has_value() check below tells whether the page
    // itself wrote the key. It does so when it collapses and leaves the store alone otherwise.
    settings().removeValue("transmitConnectionsCollapsed");
    auto& page = show<TransmitPage>(c.pageWidth);
    EXPECT_EQ(page.paneSettings().connectionsCollapsed(), c.collapses);
    EXPECT_EQ(settings().jsonValue("transmitConnectionsCollapsed").has_value(), c.collapses);
    settle();
    // Only the connections minimum depends on the collapse, 166 against 454; the labels minimum is
    // 216 in both cases.
    EXPECT_EQ(page.transmitSplitView()->config().minConnectionsWidth, c.collapses ? 166 : 454);
    EXPECT_EQ(page.transmitSplitView()->config().minLabelsWidth, 216);
  }
}

TEST_F(StreamMatrixViewTest, CollapseSwitchesTheMinimumAndTheButton) {
  auto& page = show<ReceivePage>(1420);
  auto& button = page.collapseButton();
  EXPECT_EQ(button.toolTip(), "Collapse Connection to Ardvex Name column");
  // The receive page's expanded minimum is 340, lower than the transmit page's 454, while both use
  // 166 when collapsed.
  EXPECT_EQ(page.receiveSplitView()->config().minConnectionsWidth, 340);
  QTest::mouseClick(&button, Qt::LeftButton);
  settle();
  EXPECT_TRUE(page.paneSettings().connectionsCollapsed());
  EXPECT_EQ(button.toolTip(), "Expand Connection panel");
  EXPECT_EQ(page.receiveSplitView()->config().minConnectionsWidth, 166);
  EXPECT_EQ(page.receiveSplitView()->config().minLabelsWidth, 316);
  EXPECT_EQ(page.receiveSplitView()->config().minMatrixWidth, 160);
  // Its centre: 12 pt inset + the stored width - 18, 12 + 22 down.
  EXPECT_EQ(button.geometry().center().x() + 1, 12 + static_cast<int>(page.connectionsPaneWidth()) - 18);
  // QRect::center() counts to the last pixel inside, so for an even size it lands one short of the
  // middle: 20 pixels from 0 give 9, not 10. Hence the + 1.
  EXPECT_EQ(button.geometry().center().y() + 1, 12 + 22);
}

TEST_F(StreamMatrixViewTest, PaneSettingsSurviveAReloadOfTheStore) {
  {
    auto& page = show<ReceivePage>(1420);
    // Comes before the collapse, so 500 goes to the expanded width; afterwards the same call would
    // clamp it and store it as the collapsed width.
    page.setConnectionsPaneWidth(500);
    page.setLabelsPaneWidth(333);
    page.toggleConnectionsCollapsed();
    settle();
  }
  // The page goes first, before the store beneath it is replaced, and the flush comes before the
  // copy, because the new store starts from the flushed values alone. A setting held only in
  // memory would be lost here and fail the checks below.
  page_.reset();
  settings().flush();
  m_.settings = std::make_shared<platform::FakeSettingsStore>(platform::SettingsLoadState::loaded,
                                                              settings().flushedValues());
  freshState();
  auto& page = show<ReceivePage>(1420);
  EXPECT_TRUE(page.paneSettings().connectionsCollapsed());
  EXPECT_EQ(page.paneSettings().connectionsExpandedWidth(), 500);
  EXPECT_EQ(page.labelsPaneWidth(), 333);
  // The stored width has to reach the split view too, not just the page's getter.
  EXPECT_EQ(page.splitView().currentLabelsWidth(), 333);
  // The transmit page keeps its own defaults.
  auto& transmit = show<TransmitPage>(1420);
  // The settings keys carry the page's name, so the receive page's collapse and width do not show
  // up here. The labels default differs as well: 260 here, 220 on the receive page.
  EXPECT_FALSE(transmit.paneSettings().connectionsCollapsed());
  EXPECT_EQ(transmit.labelsPaneWidth(), 260);
}

TEST_F(StreamMatrixViewTest, PaneKeysOfTheWrongTypeReadAsDefaults) {
  struct Case {
    const char* what;
    nlohmann::json value;
  };
  // Each value is valid JSON of a type no pane setting uses, and is written to the boolean key and
  // the three width keys alike.
  const Case cases[] = {{"text", "wide"}, {"array", nlohmann::json::array({1, 2})}, {"null", nullptr},
                        {"object", nlohmann::json::object({{"a", 1}})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* key : {"receiveConnectionsCollapsed", "receiveConnectionsExpandedWidth",
                            "receiveConnectionsCollapsedWidth", "receiveLabelsPaneWidth"})
      settings().setValue(key, c.value);
    // Reads the settings object directly, without a page, so no layout step can change the values
    // first.
    const StreamMatrixPaneSettings pane(settings(), StreamMatrixMode::receive);
    EXPECT_FALSE(pane.connectionsCollapsed());
    EXPECT_EQ(pane.connectionsExpandedWidth(), 420);
    EXPECT_EQ(pane.connectionsCollapsedWidth(), 148);
    EXPECT_EQ(pane.labelsPaneWidth(), 220);
  }
  // A number is not taken for a boolean: 1 reads as the default false, not as true.
  settings().setValue("receiveConnectionsCollapsed", 1);
  EXPECT_FALSE(StreamMatrixPaneSettings(settings(), StreamMatrixMode::receive).connectionsCollapsed());
}

TEST_F(StreamMatrixViewTest, VerticalOffsetMovesOnlyBeyondHalfAPoint) {
  auto& page = show<ReceivePage>();
  // A change of exactly half a point is ignored and leaves the offset at 0. The next call is thus
  // measured from 0, not from 0.5, and 0.6 is enough to move.
  page.setMatrixVerticalOffset(0.5);
  EXPECT_EQ(page.matrixVerticalOffset(), 0);
  page.setMatrixVerticalOffset(0.6);
  EXPECT_EQ(page.matrixVerticalOffset(), 0.6);
  settle();
  // The labels pane gets the same unrounded offset, which keeps its rows level with the matrix
  // rows.
  EXPECT_EQ(labels().config().verticalOffset, 0.6);
}

TEST_F(StreamMatrixViewTest, DevicePickersListThePagesDevices) {
  devices::CoreAudioDeviceInfo a = testing::device(1, "A", 2, 0);
  devices::CoreAudioDeviceInfo b = testing::device(2, "B & Sons", 0, 2, 44100);
  devices::CoreAudioDeviceInfo c = testing::device(3, "C", 8, 8, 48000);
  // Differs from the device's name only in case, and the expected title shows the name once,
  // without it.
  c.outputDataSourceName = "c";
  state_->setAudioDevices({a, b, c});
  // The receive page offers devices with outputs and the transmit page those with inputs, so C is
  // in both lists, A and B in one each. A was given no sample rate and its title ends after the
  // channel count; 44100 is shown as 44.1 kHz.
  const std::vector<QString> receive{"Please Select", "B & Sons · 2 out · 44.1 kHz", "C · 8 in / 8 out · 48 kHz"};
  const std::vector<QString> transmit{"Please Select", "A · 2 in", "C · 8 in / 8 out · 48 kHz"};
  auto& page = show<ReceivePage>();
  std::vector<QString> titles;
  for (const auto& option : audioDeviceOptions(state_->audioDevices(), StreamMatrixMode::receive))
    titles.push_back(option.title);
  EXPECT_EQ(titles, receive);
  // The menu shows the ampersand itself, not a shortcut.
  QMenu& menu = page.toolbar().devicePicker().menu();
  ASSERT_EQ(menu.actions().size(), 3);
  // iconText() strips single mnemonic marks, so a plain ampersand here means the action's text has
  // it escaped.
  EXPECT_EQ(menu.actions()[1]->iconText(), "B & Sons · 2 out · 44.1 kHz");
  titles.clear();
  for (const auto& option : audioDeviceOptions(state_->audioDevices(), StreamMatrixMode::transmit))
    titles.push_back(option.title);
  EXPECT_EQ(titles, transmit);
  // A choice goes to the state (which finds no such device on this
  // machine), then a rate reconcile is scheduled.
  menu.actions()[2]->trigger();
  settle();
  EXPECT_TRUE(state_->deviceRateReconcilePending());
  // A device id of no offered device shows "Please Select".
  state_->setSelectedOutputDeviceID(1);
  // Device 1 is A, which has no outputs and so is not among the receive page's choices.
  settle();
  EXPECT_EQ(page.toolbar().devicePicker().shownTitle(), "Please Select");
  // With only A left there is nothing to play to, and the open page's menu shrinks to its
  // placeholder.
  state_->setAudioDevices({a});
  settle();
  EXPECT_EQ(menuTitles(page.toolbar().devicePicker()), std::vector<QString>{"Please Select"});
}

TEST_F(StreamMatrixViewTest, ToolbarButtonsFollowConnectionDeviceAndPatches) {
  const auto list = rows({"A"});
  auto& page = show<ReceivePage>();
  // A connection alone is not enough: auto patch also needs a playback device, and clear needs
  // something to clear.
  EXPECT_FALSE(page.toolbar().autoPatchButton().isEnabled());
  EXPECT_FALSE(page.toolbar().clearPatchButton().isEnabled());
  devices(2, 2);
  settle();
  EXPECT_TRUE(page.toolbar().autoPatchButton().isEnabled());
  QTest::mouseClick(&page.toolbar().autoPatchButton(), Qt::LeftButton);
  settle();
  // Two patches for a device with two outputs, although the page lists 128 channels.
  EXPECT_EQ(state_->receiveCrosspointsForConnection(list[0].id), 2);
  EXPECT_TRUE(page.toolbar().clearPatchButton().isEnabled());
  // Without the playback device: no auto patch, but the old patches clear.
  state_->setSelectedOutputDeviceID(std::nullopt);
  settle();
  EXPECT_FALSE(page.toolbar().autoPatchButton().isEnabled());
  // Clearing depends on the patches that exist, not on the device, so patches left from a removed
  // device can still be cleared.
  EXPECT_TRUE(page.toolbar().clearPatchButton().isEnabled());
  EXPECT_FALSE(page.toolbar().bankPicker().isVisible());
  platform::UiServices::AlertAnswer confirm;
  // The second button is the one that confirms. The answer is queued before the click because the
  // click raises the alert that uses it up.
  confirm.response = platform::UiServices::kFirstButtonResponse + 1;
  m_.ui->alertAnswers.push_back(confirm);
  QTest::mouseClick(&page.toolbar().clearPatchButton(), Qt::LeftButton);
  settle();
  ASSERT_FALSE(m_.ui->alerts.empty());
  EXPECT_EQ(m_.ui->alerts.back().title, "Clear Receive Patches?");
  EXPECT_EQ(state_->receiveCrosspointsForConnection(list[0].id), 0);

  // Transmit: auto patch needs the capture device; clear follows routes.
  auto& transmit = show<TransmitPage>();
  // The connection has no transmit routes yet. Only the output device was deselected above, so the
  // capture device is still there and auto patch is on.
  EXPECT_FALSE(transmit.toolbar().clearPatchButton().isEnabled());
  EXPECT_TRUE(transmit.toolbar().autoPatchButton().isEnabled());
  QTest::mouseClick(&transmit.toolbar().autoPatchButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(state_->transmitPatchedChannels(list[0].id), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(transmit.toolbar().clearPatchButton().isEnabled());
  state_->setSelectedInputDeviceID(std::nullopt);
  settle();
  EXPECT_FALSE(transmit.toolbar().autoPatchButton().isEnabled());
  EXPECT_TRUE(transmit.toolbar().clearPatchButton().isEnabled());
}

TEST_F(StreamMatrixViewTest, LockedPageBeepsAtPickersDimsAndStillSelects) {
  const auto list = rows({"A", "B"});
  devices(2, 2);
  auto& page = show<ReceivePage>();
  // Sampled before locking, as the base the wash is compared with below.
  const QColor unlocked = window_->grab().toImage().pixelColor(600, 400);
  state_->setIsUILocked(true);
  settle();
  EXPECT_TRUE(page.lockOverlay().isVisible());
  EXPECT_FALSE(page.toolbar().isEnabled());
  const int beeps = m_.ui->beeps;
  // Called directly, since the disabled toolbar would swallow a click. This shows that the page
  // refuses the change on its own, with one beep per attempt and the state left as it was.
  page.setPageAudioDevice(std::nullopt);
  page.setPageSampleRate(app::ConnectSampleRate::rate96000);
  EXPECT_EQ(m_.ui->beeps, beeps + 2);
  EXPECT_EQ(state_->selectedOutputDeviceID(), 5u);
  EXPECT_EQ(state_->incomingSampleRate(), app::ConnectSampleRate::rate48000);
  // The picker must go on showing the rate that is in force, not the refused one.
  EXPECT_EQ(page.toolbar().sampleRatePicker().shownTitle(), "48 kHz");
  // The wash is the window colour at 0.6 over the page.
  const QColor wash = window_->grab().toImage().pixelColor(600, 400);
  const QColor& back = WorkspacePalette::windowBackground();
  // The wash lets 0.4 of the page through: a page red of 0.2 under a window red of 0.9 gives 0.08
  // + 0.54 = 0.62. The tolerance of 0.01 covers rounding to 8-bit colour, where one step is about
  // 0.004.
  EXPECT_NEAR(wash.redF(), unlocked.redF() * 0.4 + back.redF() * 0.6, 0.01);
  EXPECT_NEAR(wash.greenF(), unlocked.greenF() * 0.4 + back.greenF() * 0.6, 0.01);
  // Selection still works while locked.
  page.selectConnection(list[1].id);
  EXPECT_EQ(state_->selectedConnectionID(), list[1].id);
  state_->setIsUILocked(false);
  settle();
  EXPECT_FALSE(page.lockOverlay().isVisible());
}

TEST_F(StreamMatrixViewTest, TransmitModeAndLatencyAdjustEachOther) {
  struct Case {
    const char* what;
    app::TransmitStreamMode startMode;
    double startLatency;
    // Picks the callback: a value goes to onModeChange, none sends newLatency to onLatencyChange.
    std::optional<app::TransmitStreamMode> newMode;
    double newLatency;  // when no new mode
    app::TransmitStreamMode mode;
    double latency;
    // The expected message, or null when the change must pass without an alert.
    const char* alert;
  };
  using M = app::TransmitStreamMode;
  // Voice goes with 20 ms. Choosing it at 5 lifts the latency to 20, and choosing 10 while in it
  // switches the mode to Audio; both tell the user. Where the pair already fits, as when leaving
  // Voice or changing latency within Audio, the other value stays and no alert appears.
  const Case cases[] = {
      {"voice at 5", M::audio, 5, M::voice, 0, M::voice, 20, "To use Voice mode, Latency must be set to 20ms."},
      {"voice at 20", M::audio, 20, M::voice, 0, M::voice, 20, nullptr},
      {"leave voice", M::voice, 20, M::pcm24, 0, M::pcm24, 20, nullptr},
      {"voice to 10", M::voice, 20, std::nullopt, 10, M::audio, 10,
       "To use latencies under 20ms, Mode must be set to 'Audio'."},
      {"voice to 20", M::voice, 20, std::nullopt, 20, M::voice, 20, nullptr},
      {"audio to 2.5", M::audio, 10, std::nullopt, 2.5, M::audio, 2.5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshState();
    auto row = rows({"A"})[0];
    row.transmitMode = c.startMode;
    row.transmitLatencyMs = c.startLatency;
    state_->setConnections({row});
    auto& page = show<TransmitPage>();
    // Counted after the page is up, so the difference comes from the change alone.
    const size_t alerts = m_.ui->alerts.size();
    auto& panel = page.transmitSplitView()->connectionsPanel();
    if (c.newMode) panel.config().onModeChange(row.id, *c.newMode);
    else panel.config().onLatencyChange(row.id, c.newLatency);
    // Checked without settle(): the callback has to update the state before it returns.
    EXPECT_EQ(state_->connections()[0].transmitMode, c.mode);
    EXPECT_EQ(state_->connections()[0].transmitLatencyMs, c.latency);
    if (c.alert) {
      ASSERT_EQ(m_.ui->alerts.size(), alerts + 1);
      EXPECT_EQ(m_.ui->alerts.back().title, "Automatic Mode Adjustment");
      EXPECT_EQ(m_.ui->alerts.back().message, c.alert);
    } else {
      EXPECT_EQ(m_.ui->alerts.size(), alerts);
    }
  }
  // A row that is gone: nothing, no alert.
  const size_t alerts = m_.ui->alerts.size();
  // page_ is the transmit page of the last case, and the random id matches none of its rows.
  page_->changeTransmitMode(app::Uuid::random(), app::TransmitStreamMode::voice);
  EXPECT_EQ(m_.ui->alerts.size(), alerts);
}

TEST_F(StreamMatrixViewTest, ReceiveBufferAutoKeepsTheFixedValue) {
  auto row = rows({"A"})[0];
  row.receiveAudioBufferMs = 40;
  state_->setConnections({row});
  auto& page = show<ReceivePage>();
  auto& panel = page.receiveSplitView()->connectionsPanel();
  // -1 is the choice that turns automatic buffering on. It must not be stored as a length, so the
  // fixed 40 remains.
  panel.config().onBufferChange(row.id, -1);
  EXPECT_TRUE(state_->connections()[0].receiveBufferAutoEnabled);
  EXPECT_EQ(state_->connections()[0].receiveAudioBufferMs, 40);
  // Any fixed choice turns automatic off again and becomes the new stored length, here 60.
  panel.config().onBufferChange(row.id, 60);
  EXPECT_FALSE(state_->connections()[0].receiveBufferAutoEnabled);
  EXPECT_EQ(state_->connections()[0].receiveAudioBufferMs, 60);
  panel.config().onReceiveChange(row.id, false);
  EXPECT_FALSE(state_->connections()[0].receiveEnabled);
}

TEST_F(StreamMatrixViewTest, TransmitLabelRowsFollowTheCaptureDevice) {
  struct Case {
    int64_t inputs;
    bool device;
    size_t rows;
    int available;
  };
  // With a device the panel lists 128 rows whatever its inputs, and the available count marks how
  // many are real: 2 of 2, but 128 of 200, as it stops at the row count. Without a device there
  // are no rows.
  for (const Case& c : {Case{2, true, 128, 2}, Case{200, true, 128, 128}, Case{0, false, 0, 0}}) {
    SCOPED_TRACE(c.inputs);
    freshState();
    rows({"A"});
    if (c.device) devices(c.inputs, 2);
    // One level only, for channel 1. Channel 2 lies past the end of the array and has to read as
    // 0, not as an error.
    state_->setLocalMeters(app::LevelArray(1, 0.5f));
    show<TransmitPage>();
    const auto& config = labels().config();
    EXPECT_EQ(config.channels.size(), c.rows);
    EXPECT_EQ(config.availableRowCount, c.available);
    EXPECT_EQ(config.isLive, c.device);
    if (c.device) {
      EXPECT_EQ(config.levels.at(1), 0.5f);
      EXPECT_EQ(config.levels.at(2), 0.0f);
    }
  }
}

TEST_F(StreamMatrixViewTest, TypedLabelsReachTheStatePerKeystrokeAndSaveOnce) {
  devices(2, 8);
  const auto row = rows({"A"})[0];
  auto& page = show<ReceivePage>();
  ConnectionCellTextFieldContainer* field = labels().fieldForChannel(3);
  ASSERT_NE(field, nullptr);
  // Channels run to 128, and asking for one beyond gives null.
  EXPECT_EQ(labels().fieldForChannel(129), nullptr);
  QTest::mouseClick(&field->field(), Qt::LeftButton);
  // Counted after the click, so that gaining focus is not mistaken for a save caused by typing.
  const int saves = settings().writeCount(app::kConfigurationSettingsKey);
  // Keys go to whichever widget has focus after the click, as real typing would. The label is in
  // the state at once, without settle().
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_K);
  EXPECT_EQ(state_->receiveChannelLabel(3, row.id), "k");
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ick"));
  EXPECT_EQ(state_->receiveChannelLabel(3, row.id), "kick");
  EXPECT_EQ(settings().writeCount(app::kConfigurationSettingsKey), saves);
  // The save waits 350 ms: nothing at 349, one write at the next millisecond. No fake time passes
  // between the keystrokes, so all four letters share that one wait.
  m_.scheduler->advance(std::chrono::milliseconds(349));
  EXPECT_EQ(settings().writeCount(app::kConfigurationSettingsKey), saves);
  m_.scheduler->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(settings().writeCount(app::kConfigurationSettingsKey), saves + 1);
  // A long further wait adds no second write, so the timer does not repeat.
  m_.scheduler->advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(settings().writeCount(app::kConfigurationSettingsKey), saves + 1);
  (void)page;
}

TEST_F(StreamMatrixViewTest, ConnectionSwitchMidEditEndsTheEdit) {
  devices(2, 8);
  const auto list = rows({"A", "B"});
  auto& page = show<ReceivePage>();
  ConnectionCellTextFieldContainer* field = labels().fieldForChannel(2);
  ASSERT_NE(field, nullptr);
  QTest::mouseClick(&field->field(), Qt::LeftButton);
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Snare"));
  EXPECT_EQ(state_->receiveChannelLabel(2, list[0].id), "Snare");
  page.selectConnection(list[1].id);
  settle();
  // Switching connections has to end the edit, because the same channel's field now stands for
  // another connection's label.
  EXPECT_FALSE(labels().focusedChannel().has_value());
  // B's field shows B's (empty) label, and typing no longer edits A.
  ConnectionCellTextFieldContainer* after = labels().fieldForChannel(2);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->field().text(), "");
  EXPECT_FALSE(after->field().hasFocus());
  // Unset rather than empty: ending the edit must not write A's text, or a blank one, under B's
  // id.
  EXPECT_EQ(state_->receiveChannelLabel(2, list[1].id), std::nullopt);
}

TEST_F(StreamMatrixViewTest, MixEditorOpensThePopoverBesideThePaneAndCloses) {
  devices(2, 8);
  const auto list = rows({"A", "B"});
  // The patch has to exist before its mix can be edited; it belongs to A, from receive channel 1
  // to output 2.
  state_->toggleReceivePatch(list[0].id, 1, 2);
  auto& page = show<ReceivePage>();
  page.openReceiveMixEditor(1, 2);
  settle();
  ASSERT_NE(page.mixPopoverWindow(), nullptr);
  // It stays on its crosspoint when the selection moves on.
  page.selectConnection(list[1].id);
  settle();
  ASSERT_TRUE(page.mixEditor().has_value());
  // The editor keeps the connection it was opened for instead of looking up the current selection.
  EXPECT_EQ(page.mixEditor()->connectionID, list[0].id);
  auto* popover = static_cast<ReceiveMixPopover*>(page.mixPopoverWindow()->content());
  QTest::mouseClick(popover->presetButton(5), Qt::LeftButton);
  settle();
  // The preset lands on A although B is selected, and choosing it closes the popover.
  EXPECT_EQ(state_->receiveMixValue(list[0].id, 1, 2), 5);
  EXPECT_FALSE(page.mixEditor().has_value());
  EXPECT_EQ(page.mixPopoverWindow(), nullptr);
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

// Regression: a narrow pane cut "Clear Patch" with no hint of more. A wide
// pane shows every item with its label; a narrow one drops the labels
// first, then scrolls, with an arrow at each edge that has more beyond,
// and the arrows bring every button whole into view.
TEST(MatrixPageToolbarTest, EveryButtonIsWholeOrAnArrowLeadsToIt) {
  for (auto mode : {StreamMatrixMode::receive, StreamMatrixMode::transmit}) {
    for (int width : {900, 300}) {
      SCOPED_TRACE(::testing::Message() << (mode == StreamMatrixMode::receive ? "receive " : "transmit ") << width);
      QWidget window;
      window.resize(width, 42);
      // The window owns the toolbar as its child and destroys it at the end of each round.
      auto* toolbar = new MatrixPageToolbar(mode, {}, &window);
      toolbar->setGeometry(0, 0, width, 42);
      window.show();
      QApplication::processEvents();
      // True when the item lies fully inside the strip's viewport and under no visible arrow. Both
      // rectangles are mapped to the toolbar's coordinates first, because the item moves with the
      // scrolled row while the arrows stay put.
      const auto whole = [toolbar](QWidget& item) {
        const QRect shown(item.mapTo(toolbar, QPoint()), item.size());
        if (!QRect(toolbar->strip().viewport()->mapTo(toolbar, QPoint()), toolbar->strip().viewport()->size()).contains(shown))
          return false;
        for (QAbstractButton* arrow : {&toolbar->scrollLeftButton(), &toolbar->scrollRightButton()})
          if (arrow->isVisible() && arrow->geometry().intersects(shown)) return false;
        return true;
      };
      EXPECT_FALSE(toolbar->scrollLeftButton().isVisible());
      if (width == 900) {
        EXPECT_FALSE(toolbar->isCompact());
        EXPECT_FALSE(toolbar->scrollRightButton().isVisible());
        EXPECT_TRUE(whole(toolbar->clearPatchButton()));
        // At 900 everything fits and there is nothing to scroll; the steps below are for the
        // narrow width.
        continue;
      }
      EXPECT_TRUE(toolbar->isCompact());
      EXPECT_TRUE(whole(toolbar->devicePicker()));
      // Out of reach at first, so finding it whole later shows that the arrow brought it in.
      EXPECT_FALSE(whole(toolbar->clearPatchButton()));
      ASSERT_TRUE(toolbar->scrollRightButton().isVisible());
      // Taken before the first press, as the button may already be in full view and scroll away
      // afterwards.
      bool autoPatchSeen = whole(toolbar->autoPatchButton());
      bool clearPatchSeen = false;
      // The limit of ten presses makes a right arrow that does not disappear fail the checks below
      // instead of looping forever. Each button has to be whole at some stop, not both at the same
      // one.
      for (int press = 0; press < 10 && toolbar->scrollRightButton().isVisible(); ++press) {
        QTest::mouseClick(&toolbar->scrollRightButton(), Qt::LeftButton);
        QApplication::processEvents();
        autoPatchSeen = autoPatchSeen || whole(toolbar->autoPatchButton());
        clearPatchSeen = clearPatchSeen || whole(toolbar->clearPatchButton());
      }
      EXPECT_FALSE(toolbar->scrollRightButton().isVisible());
      EXPECT_TRUE(toolbar->scrollLeftButton().isVisible());
      EXPECT_TRUE(autoPatchSeen);
      EXPECT_TRUE(clearPatchSeen);
      for (int press = 0; press < 10 && toolbar->scrollLeftButton().isVisible(); ++press) {
        QTest::mouseClick(&toolbar->scrollLeftButton(), Qt::LeftButton);
        QApplication::processEvents();
      }
      // The left arrow has to lead all the way back, not just near the start.
      EXPECT_EQ(toolbar->strip().horizontalScrollBar()->value(), 0);
    }
  }
}

TEST(MatrixPageToolbarTest, NarrowPaneScrollsTheStripInsteadOfSqueezingIt) {
  for (auto mode : {StreamMatrixMode::receive, StreamMatrixMode::transmit}) {
    SCOPED_TRACE(mode == StreamMatrixMode::receive ? "receive" : "transmit");
    QWidget window;
    window.resize(300, 42);
    auto* toolbar = new MatrixPageToolbar(mode, {}, &window);
    toolbar->setGeometry(0, 0, 300, 42);
    window.show();
    QApplication::processEvents();
    QWidget* row = toolbar->strip().widget();
    // The row inside the strip keeps its minimum width even though the pane is 300 wide; the
    // surplus is what the scroll bar covers.
    EXPECT_GE(row->width(), toolbar->rowMinimumWidth());
    // A fixed floor beside the toolbar's own figure, so the check still holds something if
    // rowMinimumWidth() itself shrinks.
    EXPECT_GE(row->width(), mode == StreamMatrixMode::receive ? 530 : 442);
    EXPECT_GT(toolbar->strip().horizontalScrollBar()->maximum(), 0);
    // Every item keeps its own width: nothing overlaps.
    EXPECT_EQ(toolbar->autoPatchButton().width(), mode == StreamMatrixMode::receive ? 118 : 116);
    EXPECT_LE(toolbar->autoPatchButton().geometry().right(), toolbar->clearPatchButton().geometry().left());
    EXPECT_LE(toolbar->devicePicker().geometry().right(), toolbar->sampleRatePicker().geometry().left());
  }
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

// Counts the paint events each watched widget receives.
class PaintCounter : public QObject {
 public:
  // Returns false so that the widget still gets its paint event; the counter only watches.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++counts[watched];
    return false;
  }
  // Looking up a widget that was not painted creates an entry of 0, so the test can read every
  // watched widget without checking first.
  std::map<QObject*, int> counts;
};

// Meters change ten times a second: a rebuild for levels alone repaints
// the changed meters, not the toolbar strip, the matrix or the wash.
TEST_F(StreamMatrixViewTest, LevelsAloneRepaintNeitherToolbarNorMatrix) {
  // The locked round has the wash lying over the page. As it is translucent, repainting all of it
  // would make Qt paint the widgets beneath again, and they would be counted.
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    freshState();
    devices(8, 8);
    receiving(rows({"A"})[0].id);
    state_->setIsUILocked(locked);
    auto& page = show<ReceivePage>();
    // Lets the paints from building the page finish before the counter is attached.
    settle();
    PaintCounter counter;
    QWidget* watched[] = {&page.toolbar().devicePicker(), &page.toolbar().sampleRatePicker(),
                          &page.toolbar().autoPatchButton(), &page.matrixHost().matrix()};
    for (QWidget* w : watched) w->installEventFilter(&counter);
    state_->setReceiveMeters(app::LevelArray(app::kMeterChannels, 0.7f));
    settle();
    // Proves that the new levels did arrive; without it the zero counts below would also hold if
    // nothing had been updated.
    EXPECT_EQ(labels().config().levels.at(1), 0.7f);
    for (QWidget* w : watched) EXPECT_EQ(counter.counts[w], 0) << typeid(*w).name();
    for (QWidget* w : watched) w->removeEventFilter(&counter);
  }
}

}  // namespace
}  // namespace ardvex::ui

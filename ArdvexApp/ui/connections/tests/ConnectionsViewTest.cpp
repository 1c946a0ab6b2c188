// The page on a real state object: temporary folders, fake stores, fake
// alerts. Each user action goes through the widgets as a user's would.

#include <QAbstractButton>
#include <QScrollArea>
#include <gtest/gtest.h>

#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/connections/ConnectionColumnLayout.h"
#include "ArdvexApp/ui/connections/ConnectionsView.h"
#include "ArdvexApp/ui/connections/tests/ConnectionsTableTestSupport.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"

namespace ardvex::ui {
namespace {

using C = ConnectionColumn;

// Qt's message handler is a plain function that can't carry a capture, so the target list is
// reached through this pointer; while it is null, messages are dropped.
std::vector<std::string>* capturedMessages = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (capturedMessages) capturedMessages->push_back(text.toStdString());
}

// The state outlives the page built on it, and the page goes before the window: page_ owns a
// widget whose Qt parent is window_, so deleting the window first would delete the page twice.
class ConnectionsViewTest : public ::testing::Test {
 protected:
  ConnectionsViewTest() { freshState(); }
  // A state without the first run's row: each test adds its own.
  void freshState() {
    // The page was given a reference to the old state, so it goes before that state is replaced.
    page_.reset();
    state_ = std::make_unique<app::BridgeAppState>(m_.platform());
    state_->setConnections({});
    state_->setSelectedConnectionID(std::nullopt);
    settle();
  }
  ~ConnectionsViewTest() override {
    page_.reset();
    window_.reset();
    state_.reset();
  }

  // A second call must find page_ already empty, because assigning window_ destroys the earlier
  // window together with its child widgets.
  ConnectionsView& show() {
    window_ = std::make_unique<QWidget>();
    window_->resize(1420, 760);
    window_->setAutoFillBackground(true);
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, WorkspacePalette::windowBackground());
    window_->setPalette(palette);
    page_ = std::make_unique<ConnectionsView>(*state_, window_.get());
    page_->setGeometry(window_->rect());
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    return *page_;
  }
  // Several passes, so that events queued while one pass runs are handled by the next; it does not
  // wait for time to elapse.
  void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  ConnectionsTableRowsView& rows() { return page_->table().rowsView(); }
  // 24 is the row height in pixels, so row 1 starts at y 24; it has to agree with the table's
  // kRowHeight.
  QPoint cell(int row, C column) { return rows().textFrame(row * 24, column).center().toPoint(); }
  void click(QPoint p) { QTest::mouseClick(&rows(), Qt::LeftButton, Qt::NoModifier, p); }
  void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(k), mods);
  }
  // Takes the last row as the one just added and gives back a copy read after the change, which
  // stays usable when the list is later replaced.
  app::ArdvexConnection addRow(const std::string& name, const std::string& host) {
    state_->addConnection();
    app::ArdvexConnection row = state_->connections().back();
    row.name = name;
    row.host = host;
    row.enabled = true;
    state_->applyConnectionChange(row);
    settle();
    return state_->connections().back();
  }

  app::test::TestMachine m_;
  std::unique_ptr<app::BridgeAppState> state_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ConnectionsView> page_;
};

TEST_F(ConnectionsViewTest, AddSelectsTheNewRowAndRemoveFollowsTheSelection) {
  auto& page = show();
  EXPECT_TRUE(page.addButton().isEnabled());
  EXPECT_FALSE(page.removeButton().isEnabled());
  EXPECT_EQ(page.addButton().accessibleName(), "Add Connection");
  EXPECT_EQ(page.removeButton().accessibleName(), "Remove Connection");
  QTest::mouseClick(&page.addButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(state_->connections().size(), 1u);
  EXPECT_EQ(rows().visualSelectedConnectionID(), state_->connections()[0].id);
  EXPECT_TRUE(page.removeButton().isEnabled());
  // The answer is queued before the click that raises the alert; kFirstButtonResponse + 1 is the
  // second button, the one that confirms the removal.
  platform::UiServices::AlertAnswer confirm;
  confirm.response = platform::UiServices::kFirstButtonResponse + 1;
  m_.ui->alertAnswers.push_back(confirm);
  QTest::mouseClick(&page.removeButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(state_->connections().empty());
  EXPECT_FALSE(page.removeButton().isEnabled());
  // A stale selection with an empty list leaves Remove disabled.
  state_->setSelectedConnectionID(app::Uuid::random());
  settle();
  EXPECT_FALSE(page.removeButton().isEnabled());
}

TEST_F(ConnectionsViewTest, DefaultPortShowsAsAnEmptyCell) {
  addRow("Studio", "10.0.0.2");
  app::ArdvexConnection row = state_->connections()[0];
  // The blanks check that the default port is recognised with spaces around it.
  row.port = " 32102 ";
  state_->stageConnectionEdit(row);
  settle();
  show();
  click(cell(0, C::port));
  ASSERT_EQ(rows().openCells().size(), 1u);
  EXPECT_EQ(rows().openCells()[0]->field().text(), "");
}

// Regression: at the page's default widths the Port cell showed "32…".
// The widest port shows whole, painted and in its editor.
TEST_F(ConnectionsViewTest, AFiveDigitPortShowsWholeAtTheDefaultWidth) {
  addRow("Studio", "10.0.0.2");
  app::ArdvexConnection row = state_->connections()[0];
  row.port = "65535";
  state_->stageConnectionEdit(row);
  settle();
  show();
  // Leaves 6 pixels free on each side, so a frame 60 wide has 48 for the digits.
  const QRectF painted = rows().textFrame(0, C::port).adjusted(6, 0, -6, 0);
  EXPECT_LE(QFontMetricsF(ViewFonts::monoTitle()).horizontalAdvance(QStringLiteral("65535")), painted.width());
  click(cell(0, C::port));
  ASSERT_EQ(rows().openCells().size(), 1u);
  QLineEdit& field = rows().openCells()[0]->field();
  ASSERT_EQ(field.text(), QStringLiteral("65535"));
  // Moves the caret without selecting; a field too narrow for the text would scroll here and push
  // the first digit out of view.
  field.end(false);
  // With the caret after the last digit the first one is still in view:
  // the editor did not scroll the text.
  EXPECT_EQ(field.cursorPositionAt(QPoint(field.contentsRect().left() + 3, field.height() / 2)), 0);
}

TEST_F(ConnectionsViewTest, UdpMatchOnAnUnnamedRowAlertsAndShowsOff) {
  addRow("", "10.0.0.2");
  show();
  const QRect toggle = rows().toggleRect(0, C::udpMatch).toAlignedRect();
  const QImage off = rows().grab(toggle).toImage();
  click(toggle.center());
  settle();
  ASSERT_FALSE(m_.ui->alerts.empty());
  EXPECT_EQ(m_.ui->alerts.back().title, "UDP Match Requires a Name");
  EXPECT_FALSE(state_->connections()[0].udpMatchEnabled);
  QTest::mouseMove(&rows(), QPoint(3, 300));  // off the switch: no hover look
  EXPECT_EQ(rows().grab(toggle).toImage(), off);
}

TEST_F(ConnectionsViewTest, LockMidEditBeepsAndShowsTheStoredText) {
  addRow("Studio", "10.0.0.2");
  show();
  click(cell(0, C::name));
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("XYZ"));
  const int beeps = m_.ui->beeps;
  const QColor unlocked = window_->grab().toImage().pixelColor(5, 5);
  state_->setIsUILocked(true);
  settle();
  EXPECT_GT(m_.ui->beeps, beeps);
  EXPECT_EQ(state_->connections()[0].name, "Studio");
  EXPECT_TRUE(page_->lockOverlay().isVisible());
  EXPECT_FALSE(page_->addButton().isEnabled());
  // The wash is the window colour at 0.6 over the page.
  const QColor wash = window_->grab().toImage().pixelColor(5, 5);
  const QColor& back = WorkspacePalette::windowBackground();
  // For example, 0.5 under a window colour of 1.0 gives 0.5 * 0.4 + 1.0 * 0.6 = 0.8; the 0.01
  // tolerance covers rounding to 8-bit channels, a step of about 0.004.
  EXPECT_NEAR(wash.redF(), unlocked.redF() * 0.4 + back.redF() * 0.6, 0.01);
  EXPECT_NEAR(wash.blueF(), unlocked.blueF() * 0.4 + back.blueF() * 0.6, 0.01);
}

TEST_F(ConnectionsViewTest, TabLeftHostEditOfAnEnabledRowIsApplied) {
  for (int viaTab = 0; viaTab < 2; ++viaTab) {
    SCOPED_TRACE(viaTab ? "Tab" : "Return");
    // The fixture is set up once per test, so each way of leaving the cell needs its own state
    // with the host back at 10.0.0.2.
    freshState();
    addRow("Studio", "10.0.0.2");
    ASSERT_TRUE(state_->connections()[0].enabled);
    show();
    click(cell(0, C::host));
    key(Qt::Key_End);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("5"));
    key(viaTab ? Qt::Key_Tab : Qt::Key_Return);
    settle();
    EXPECT_EQ(state_->connections()[0].host, "10.0.0.25");
    EXPECT_EQ(state_->connections()[0].statusReason, "Connection settings changed");
  }
}

TEST_F(ConnectionsViewTest, RowRemovedMidEditAndRestoredShowsItsStoredHost) {
  const app::ArdvexConnection row = addRow("Studio", "10.0.0.2");
  addRow("Other", "10.0.0.3");
  show();
  click(cell(0, C::host));
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("99"));
  // An import replaces the list and keeps the ids.
  auto without = state_->connections();
  without.erase(without.begin());
  state_->setConnections(without);
  settle();
  // After the removal index 0 is "Other", so this puts Studio back in front; both rows are copied
  // into the new list before the call replaces the old one.
  state_->setConnections({row, state_->connections()[0]});
  settle();
  // Leaving the cell is when a leftover "99" would be written to the restored row.
  click(rows().cellRect(0, C::tx).center().toPoint());  // a click out
  settle();
  EXPECT_EQ(state_->connections()[0].host, "10.0.0.2");
  EXPECT_TRUE(rows().openCells().empty());
}

TEST_F(ConnectionsViewTest, LayoutSurvivesLeavingAndComingBack) {
  show();
  ConnectionsTableConfig config = page_->table().config();
  config.columnWidths[QStringLiteral("host")] = 260;
  config.onColumnWidthsChange(config.columnWidths);
  ColumnOrder order = page_->table().displayedOrder();
  std::swap(order[0], order[1]);
  config.onColumnOrderChange(order);
  // The second page is built on the same state_, so the width of 260 and the swapped order have to
  // come from what outlived the first page.
  page_.reset();
  show();
  EXPECT_EQ(page_->table().effectiveWidth(C::host), 260);
  EXPECT_EQ(page_->table().displayedOrder(), order);
}

TEST_F(ConnectionsViewTest, PasswordLeavesNoTraceInLogsMessagesOrSettings) {
  const std::string secret = "Sekr1tPassw0rdXY";
  std::vector<std::string> messages;
  capturedMessages = &messages;
  // Keep fatal assertions out of the stretch up to the restore below: an early return would leave
  // the handler installed with a pointer to a destroyed local vector.
  const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
  addRow("Studio", "10.0.0.2");
  show();
  click(cell(0, C::password));
  QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(secret));
  key(Qt::Key_Return);
  settle();
  state_->flushStorage();
  qInstallMessageHandler(previous);
  capturedMessages = nullptr;
  // Proves that the password reached the row; without it the searches below could pass because
  // nothing was typed.
  EXPECT_EQ(state_->connections()[0].password, secret);
  EXPECT_EQ(m_.log->contents().find(secret), std::string::npos);
  for (const std::string& line : messages) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  auto* settings = dynamic_cast<platform::FakeSettingsStore*>(m_.settings.get());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->flushedValues().dump().find(secret), std::string::npos);
  EXPECT_EQ(rows().toolTipText(cell(0, C::password)).toStdString().find(secret), std::string::npos);
}

TEST(ConnectionsLatencyTextTest, FormatTable) {
  struct Case {
    double ms;
    const char* text;
  };
  // Two decimals, dropped when they round to zero: 12.004 becomes 12.00 and shows as "12", while
  // 12.5 gives "12.50". The negative value shows as "0", and 0.006 rounds up to "0.01".
  for (const Case& c : {Case{12.0, "12"}, Case{12.004, "12"}, Case{12.5, "12.50"}, Case{-3, "0"}, Case{0.006, "0.01"}}) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(formatLatencyMs(c.ms).toStdString(), c.text);
  }
}

TEST_F(ConnectionsViewTest, LatencyTextNeedsAnInitialisedPositiveLatency) {
  const auto row = addRow("Studio", "10.0.0.2");
  show();
  EXPECT_EQ(page_->latencyText(row), "Unknown");
  auto& stats = state_->runtimeTables().connectionStats[row.id];
  stats.latencyInitialized = true;
  stats.latencyMs = 0;
  EXPECT_EQ(page_->latencyText(row), "Unknown");
  // The text gives twice the stored value, here 6 * 2 = 12.
  stats.latencyMs = 6;
  EXPECT_EQ(page_->latencyText(row), "12");
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

// Writes pictures for viewing; the check is that the unlocked file exists, not what it shows. 64
// rows at 24 pixels come to 1536, past the window's 760, so that count gives an overfull table.
TEST_F(ConnectionsViewTest, PicturesOfThePage) {
  for (int count : {1, 8, 64}) {
    SCOPED_TRACE(count);
    freshState();
    // This local hides the fixture's rows() in the loop, while click() and cell() still reach the
    // method.
    auto rows = testing::makeRows(count);
    const app::ArdvexConnectionStatus statuses[] = {
        app::ArdvexConnectionStatus::subscribed, app::ArdvexConnectionStatus::validating,
        app::ArdvexConnectionStatus::disconnected, app::ArdvexConnectionStatus::unknown,
        app::ArdvexConnectionStatus::warning};
    for (size_t i = 0; i < rows.size(); ++i) {
      // Different cycle lengths mix the cell looks: statuses repeat every 5 rows, loss appears on
      // rows 0, 3, 6 and so on, and password with encryption on odd rows.
      rows[i].status = statuses[i % 5];
      rows[i].txMbps = 1.5 + static_cast<double>(i) / 10;
      rows[i].rxMbps = 2.25;
      rows[i].lossPercent = i % 3 == 0 ? 0.5 : 0;
      rows[i].jitterMs = 0.75;
      rows[i].password = i % 2 ? "secret" : "";
      rows[i].encryption = i % 2 == 1;
    }
    state_->setConnections(rows);
    state_->setSelectedConnectionID(rows[0].id);
    settle();
    show();
    click(cell(0, C::host));
    settle();
    const std::string name = "connections-page-" + std::to_string(count);
    testing::saveImage(*window_, name);
    state_->setIsUILocked(true);
    settle();
    testing::saveImage(*window_, name + "-locked");
    EXPECT_TRUE(QFile::exists(QStringLiteral(ARDVEX_UI_IMAGES_DIR "/") + QString::fromStdString(name) + ".png"));
  }
}

}  // namespace
}  // namespace ardvex::ui

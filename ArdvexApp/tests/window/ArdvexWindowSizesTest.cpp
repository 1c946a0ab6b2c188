// The window's sizes as the program builds it: made as small as it lets
// itself be, each page's content shows whole (nothing cut off under the
// menu bar); made smaller still, as a window manager that ignores the
// least size does, the content scrolls and the lock button can be reached.
// At the first size the General page shows every control, the
// Connections table every column of its layout, whole, without scrolling
// sideways (a layout the user stored before comes back as it was), and the
// routing pages' toolbars every label and button, a long device name cut
// short rather than a button.
// Pictures land in ui-images/ (window-sizes-*.png).

#include <QFontMetricsF>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include "ArdvexApp/tests/window/FreshWindow.h"
#include "ArdvexApp/ui/connections/ConnectionColumnLayout.h"
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"
#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/workspace/ArdvexPageHeader.h"
#include "ArdvexApp/ui/workspace/ContentView.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"

namespace ardvex::ui {
namespace {

using namespace testing;

// The part of `widget` a user sees, against the whole of it.
bool seenWhole(QWidget& widget) { return widget.visibleRegion().boundingRect() == widget.rect(); }

TEST_F(ArdvexFreshWindowTest, AtItsLeastSizeTheWindowShowsItsContentAndBelowItScrolls) {
  ContentView* content = program.window().findChild<ContentView*>();
  ASSERT_NE(content, nullptr);
  QAbstractButton* lock = buttonNamed(program.window(), QStringLiteral("Lock interface"));
  ASSERT_NE(lock, nullptr);

  // As small as it lets itself be: every page's content whole.
  program.window().resize(1, 1);
  settle();
  EXPECT_GE(program.window().width(), content->minimumWidth());
  for (const QString& tab : {QStringLiteral("General"), QStringLiteral("Connections"), QStringLiteral("Receive"),
                            QStringLiteral("Transmit")}) {
    SCOPED_TRACE(tab.toStdString());
    program.showPage(tab);
    EXPECT_TRUE(seenWhole(*content)) << "the content is cut: " << content->visibleRegion().boundingRect().height()
                                     << " of " << content->height() << " px high";
    EXPECT_TRUE(seenWhole(*lock));
  }
  saveStep(program.window(), "window-sizes-01-least");

  // Smaller than that, as a window manager may make it: scroll bars, and
  // the lock scrolled into view is whole.
  program.window().setMinimumSize(0, 0);
  program.window().resize(500, 300);
  settle();
  auto* scroll = qobject_cast<QScrollArea*>(program.window().centralWidget());
  ASSERT_NE(scroll, nullptr) << "the content does not scroll";
  EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_FALSE(seenWhole(*lock));
  scroll->ensureWidgetVisible(lock);
  settle();
  EXPECT_TRUE(seenWhole(*lock));
  saveStep(program.window(), "window-sizes-02-smaller");
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

using namespace testing;

// At the window's first size (1420 x 760 on a 1920 x 1080 screen) the
// General page shows every control whole, without scrolling and without a
// scroll bar; shorter, it scrolls.
TEST_F(ArdvexFreshWindowTest, AtTheFirstSizeTheGeneralPageShowsEveryControl) {
  ASSERT_EQ(program.window().size(), QSize(1420, 760));
  auto& general = program.page<GeneralSettingsView>();
  const auto& c = general.controls();
  for (QWidget* control : std::initializer_list<QWidget*>{
           c.login, c.startupDelay, c.taskbar, c.folder, c.autoSaveInterval, c.restartDay, c.restartFormat, c.hour,
           c.minute, c.localName, c.port, c.checkPort, c.networkInterface, c.exclusiveAccess, c.latencyAdjustment,
           c.exportDiagnostics}) {
    SCOPED_TRACE(control->toolTip().left(40).toStdString());
    EXPECT_EQ(control->visibleRegion().boundingRect(), control->rect()) << "cut or out of sight";
  }
  // Nothing to scroll at this size: no scroll bar, not even its empty
  // track.
  auto* scroll = general.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "a scroll bar with nothing to scroll";
  saveStep(program.window(), "window-sizes-03-general");
  // As short as the window goes: the bar shows once the page is taller
  // than what it shows, and scrolls the last control into sight.
  program.window().resize(program.window().width(), 1);
  settle();
  const bool taller = scroll->widget()->height() > scroll->viewport()->height();
  EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), taller);
  scroll->ensureWidgetVisible(c.exportDiagnostics);
  settle();
  EXPECT_EQ(c.exportDiagnostics->visibleRegion().boundingRect(), c.exportDiagnostics->rect());
  saveStep(program.window(), "window-sizes-03b-general-short");
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

using namespace testing;

// The columns of the table that lie outside what its rows show (right of
// the visible width), by raw value.
std::vector<std::string> columnsOutOfSight(ConnectionsTableView& table) {
  std::vector<std::string> cut;
  const int shown = table.scrollArea().viewport()->width();
  double right = 0;
  for (ConnectionColumn c : table.displayedOrder()) {
    right += table.effectiveWidth(c);
    if (right > shown) cut.push_back(rawValue(c).toStdString());
  }
  return cut;
}

// At the first size (1420 x 760) the default layout shows all fifteen
// columns, also with more rows than fit, when the rows' own scroll bar
// takes its share; no sideways scrolling. Every bitrate a row can have
// reads whole, one the user picks from the list too. A layout stored
// before (the widths and an order a user dragged) loads unchanged.
TEST_F(ArdvexWindowTest, AtTheFirstSizeTheConnectionsTableShowsEveryColumn) {
  Computer computer;
  computer.enter();
  app::ConnectConfiguration configuration = manyStudios(40);
  // Every rate of the list among the rows in sight.
  for (size_t i = 0; i < configuration.connections.size(); ++i) {
    configuration.connections[i].encoderBitRate =
        app::allEncoderBitRates()[(i + 1) % app::kEncoderBitRateCount];
  }
  computer.home.write(configuration);
  {
    Program program;
    program.launch();
    if (HasFatalFailure()) return;
    ASSERT_EQ(program.window().size(), QSize(1420, 760));
    program.showPage(QStringLiteral("Connections"));
    ConnectionsTableView& table = program.page<ConnectionsView>().table();
    EXPECT_EQ(table.displayedOrder(), defaultColumnOrder());
    EXPECT_TRUE(table.scrollArea().verticalScrollBar()->isVisible()) << "40 rows fit without scrolling";
    EXPECT_FALSE(table.scrollArea().horizontalScrollBar()->isVisible());
    EXPECT_EQ(columnsOutOfSight(table), std::vector<std::string>{});
    // Each title whole in its column, in as many lines as the header holds.
    const double lineSpacing = QFontMetricsF(ViewFonts::title()).lineSpacing();
    for (ConnectionColumn c : allConnectionColumns()) {
      SCOPED_TRACE(rawValue(c).toStdString());
      const QStringList lines = headerTitleLines(c, table.effectiveWidth(c));
      EXPECT_EQ(lines.join(QLatin1Char(' ')), columnTitle(c));
      for (const QString& line : lines)
        EXPECT_LE(headerTitleWidth(line), table.effectiveWidth(c) - 2 * kHeaderTitleMargin) << line.toStdString();
      EXPECT_LE(static_cast<double>(lines.size()) * lineSpacing, table.headerHeight());
    }
    // The user picks "128 kbps" for the first row from the bitrate's list.
    ConnectionsTableRowsView& rows = table.rowsView();
    click(rows, rows.popupRect(0, ConnectionColumn::encoderBitRate).center().toPoint());
    settle();
    auto* chooser = rows.findChild<ArdvexPopupControl*>();
    ASSERT_NE(chooser, nullptr);
    ASSERT_NE(chooser->popupWindow(), nullptr) << "the bitrate's list did not open";
    ArdvexPopupMenuListView* list = nullptr;
    for (QWidget* child : chooser->popupWindow()->findChildren<QWidget*>())
      if (auto* found = dynamic_cast<ArdvexPopupMenuListView*>(child)) list = found;
    ASSERT_NE(list, nullptr);
    click(*list, QPoint(30, 3 * 24 + 12));
    settle();
    ASSERT_EQ(program.state().connections().front().encoderBitRate, app::EncoderBitRate::kbps128);
    // What the default layout's cells show, whole in every row in sight: a
    // name like "Studio 10", an address up to 192.168.1.40, the default port
    // and the password's placeholders, the row's bitrate.
    const std::vector<PopupOption> rates = encoderBitRatePopupOptions();
    const QRect seen = rows.visibleRegion().boundingRect();
    for (size_t i = 0; i < program.state().connections().size(); ++i) {
      const app::ArdvexConnection& row = program.state().connections()[i];
      if (!seen.contains(QPoint(1, static_cast<int>(i) * ConnectionsTableRowsView::kRowHeight + 12))) continue;
      SCOPED_TRACE(row.name);
      const std::pair<ConnectionColumn, QString> cells[] = {
          {ConnectionColumn::name, QString::fromStdString(row.name)},
          {ConnectionColumn::host, QString::fromStdString(row.host)},
          {ConnectionColumn::port, QStringLiteral("32102")},
          {ConnectionColumn::password, QStringLiteral("Password")},
          {ConnectionColumn::encoderBitRate, rates[static_cast<size_t>(row.encoderBitRate)].title}};
      for (const auto& [column, text] : cells)
        EXPECT_EQ(rows.paintedText(row.id, column).toStdString(), text.toStdString()) << rawValue(column).toStdString();
    }
    saveStep(program.window(), "window-sizes-04-connections");
    program.shell->terminateWithoutAsking();
    settle();
  }

  // A layout stored before: every width a user had, and Password dragged
  // to the front.
  ColumnWidths stored;
  for (ConnectionColumn c : allConnectionColumns()) stored[rawValue(c)] = 150 + 10 * static_cast<int>(c);
  ColumnOrder order = defaultColumnOrder();
  order.erase(std::find(order.begin(), order.end(), ConnectionColumn::password));
  order.insert(order.begin(), ConnectionColumn::password);
  {
    platform::FileSettingsStore store(computer.settingsFolder());
    saveColumnWidths(store, stored);
    saveColumnOrder(store, order);
    ASSERT_FALSE(store.flush());
  }
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  program.showPage(QStringLiteral("Connections"));
  ConnectionsTableView& table = program.page<ConnectionsView>().table();
  EXPECT_EQ(table.displayedOrder(), order);
  for (ConnectionColumn c : allConnectionColumns()) {
    SCOPED_TRACE(rawValue(c).toStdString());
    EXPECT_EQ(table.effectiveWidth(c), stored.at(rawValue(c)));
  }
  saveStep(program.window(), "window-sizes-05-stored-layout");
  program.shell->terminateWithoutAsking();
  settle();
}

constexpr const char* kLongSinkNode = "ardvex-window-long-sink";
constexpr const char* kLongSinkName = "Studio Monitor Controller With A Long Product Name";

// What of the page's toolbar a user cannot see whole: its labels, pickers
// and buttons, by text, and the arrows that say there is more.
std::vector<std::string> toolbarCut(StreamMatrixView& page) {
  MatrixPageToolbar& toolbar = page.toolbar();
  std::vector<std::string> cut;
  const auto whole = [&toolbar](QWidget& item) {
    const QRect viewport(toolbar.strip().viewport()->mapTo(&toolbar, QPoint()), toolbar.strip().viewport()->size());
    return item.isVisible() && viewport.contains(QRect(item.mapTo(&toolbar, QPoint()), item.size())) &&
           item.visibleRegion().boundingRect() == item.rect();
  };
  for (const QString& text : {QStringLiteral("Audio Device"), QStringLiteral("Sample Rate")}) {
    QLabel* label = nullptr;
    for (QLabel* candidate : toolbar.findChildren<QLabel*>())
      if (candidate->text() == text) label = candidate;
    if (!label || !whole(*label)) cut.push_back(text.toStdString());
  }
  const std::pair<QWidget*, const char*> items[] = {{&toolbar.devicePicker(), "device picker"},
                                                    {&toolbar.sampleRatePicker(), "rate picker"},
                                                    {&toolbar.autoPatchButton(), "Auto Patch 1:1"},
                                                    {&toolbar.clearPatchButton(), "Clear Patch"}};
  for (const auto& [item, name] : items)
    if (!whole(*item)) cut.push_back(name);
  if (toolbar.scrollLeftButton().isVisible()) cut.push_back("an arrow left");
  if (toolbar.scrollRightButton().isVisible()) cut.push_back("an arrow right");
  return cut;
}

// At the first size both routing pages show their toolbar's labels,
// pickers and buttons whole, before a device is chosen, with one, and with
// one whose name is long: that name is cut at its tail and read whole in
// the picker's tooltip.
TEST_F(ArdvexWindowTest, AtTheFirstSizeTheRoutingToolbarsShowEveryLabelAndButton) {
  nodes_.nullDevice(kLongSinkNode, "Audio/Sink", 2, kLongSinkName);
  nodes_.sync();
  ASSERT_NE(pipewire_.waitForDevice(kLongSinkNode, false, 2), audio::kAudioDeviceUnknown);
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  ASSERT_EQ(program.window().size(), QSize(1420, 760));
  for (const auto& [tab, device] : {std::pair{QStringLiteral("Receive"), QString::fromLatin1(kSinkName)},
                                    std::pair{QStringLiteral("Transmit"), QString::fromLatin1(kSourceName)},
                                    std::pair{QStringLiteral("Receive"), QString::fromLatin1(kLongSinkName)}}) {
    SCOPED_TRACE(tab.toStdString() + " with " + device.toStdString());
    program.showPage(tab);
    StreamMatrixView& page = program.page<StreamMatrixView>();
    if (page.toolbar().devicePicker().shownTitle() == QStringLiteral("Please Select")) {
      EXPECT_EQ(toolbarCut(page), std::vector<std::string>{});
      chooseDevice(page, device);
    } else {
      click(page.toolbar().devicePicker());
      settle();
      QMenu* menu = openMenu();
      ASSERT_NE(menu, nullptr);
      ASSERT_TRUE(pickFromMenu(*menu, device));
      settle();
    }
    EXPECT_EQ(toolbarCut(page), std::vector<std::string>{});
    saveStep(program.window(), "window-sizes-06-" + tab.toLower().toStdString() + "-toolbar");
  }
  WidthLockedPickerView& picker = program.page<StreamMatrixView>().toolbar().devicePicker();
  ASSERT_TRUE(picker.shownTitle().startsWith(QString::fromLatin1(kLongSinkName)));
  EXPECT_NE(picker.paintedTitle().toStdString(), picker.shownTitle().toStdString());
  EXPECT_TRUE(picker.paintedTitle().endsWith(QChar(0x2026))) << picker.paintedTitle().toStdString();
  EXPECT_TRUE(picker.toolTip().startsWith(picker.shownTitle())) << picker.toolTip().toStdString();
  saveStep(program.window(), "window-sizes-07-long-device");
  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui

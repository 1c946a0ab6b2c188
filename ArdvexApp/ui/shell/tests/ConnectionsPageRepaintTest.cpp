// The Connections page in the window the shell builds, its rows live: what
// the window shows after each change is what a fresh paint of the rows
// shows, while figure ticks repaint only the cells that hold figures.

#include <functional>
#include <string>
#include <vector>

#include <QScreen>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"
#include "ArdvexApp/ui/shell/tests/ShellTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::ShellHarness;

// The rows' visible part as the window shows it.
QImage shownRows(ConnectionsTableRowsView& rows) {
  const QRect visible = rows.visibleRegion().boundingRect();
  QWidget* window = rows.window();
  const QPoint at = rows.mapTo(window, visible.topLeft());
  return window->windowHandle()
      ->screen()
      ->grabWindow(window->winId(), at.x(), at.y(), visible.width(), visible.height())
      .toImage();
}

TEST(ConnectionsPageRepaintTest, TheWindowShowsWhatAFreshPaintOfTheRowsShows) {
  app::test::TestMachine machine;
  ShellHarness harness(machine);
  harness.launch();
  app::BridgeAppState& state = harness.state();
  std::vector<app::ArdvexConnection> live(40);
  for (size_t i = 0; i < live.size(); ++i) {
    live[i].name = "Peer " + std::to_string(i);
    live[i].host = "10.0.0." + std::to_string(i + 1);
    live[i].enabled = true;
    live[i].status = app::ArdvexConnectionStatus::subscribed;
    live[i].txMbps = 1.5;
    auto& stats = state.runtimeTables().connectionStats[live[i].id];
    stats.latencyInitialized = true;
    stats.latencyMs = 4;
  }
  state.setConnections(live);
  state.setSelectedConnectionID(live[6].id);
  state.setWorkspaceTab(app::WorkspaceTab::connections);
  testing::settle();
  ConnectionsTableRowsView* rows = testing::connectionRowsOf(harness.window());
  ASSERT_NE(rows, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows->visibleRegion().boundingRect().height() > 10 * 24; }));

  struct Case {
    const char* name;
    std::function<void(std::vector<app::ArdvexConnection>&)> change;
    bool figuresOnly;  // nothing but figure cells needs a repaint
  };
  const Case cases[] = {
      {"every row's figures",
       [](auto& r) {
         for (size_t i = 0; i < r.size(); ++i) r[i].rxMbps += 0.001 * double(i + 1);
       },
       true},
      {"an odd row's figures below an unchanged row", [](auto& r) { r[3].lossPercent = 0.4; }, true},
      {"an even row's figures", [](auto& r) { r[8].jitterMs = 1.25; }, true},
      {"an odd row's name", [](auto& r) { r[5].name = "Renamed"; }, false},
      {"the selection", [&](auto&) { state.setSelectedConnectionID(live[9].id); }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<app::ArdvexConnection> next = state.connections();
    testing::PaintCounter paints(*rows);
    test.change(next);
    state.setConnections(next);
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints.paints > 0; }));
    testing::settle();
    const QRegion painted = paints.painted;
    const QImage shown = shownRows(*rows);
    rows->repaint();  // every visible row painted afresh, into the same window
    const QImage fresh = shownRows(*rows);
    ASSERT_EQ(shown.size(), fresh.size());
    EXPECT_TRUE(shown == fresh);
    if (test.figuresOnly) {
      // The names stand still: their cells are left as they were.
      const QRectF names = rows->cellRect(0, ConnectionColumn::name);
      EXPECT_FALSE(painted.intersects(QRect(int(names.left()), 0, int(names.width()), rows->height())));
    }
  }
}

}  // namespace
}  // namespace ardvex::ui

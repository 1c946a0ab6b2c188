// The window's sizes as the program builds it: made as small as it lets
// itself be, each page's content shows whole (nothing cut off under the
// menu bar); made smaller still, as a window manager that ignores the
// least size does, the content scrolls and the lock button can be reached.
// Pictures land in ui-images/ (window-sizes-*.png).

#include <QScrollArea>
#include <QScrollBar>

#include "ArdvexApp/tests/window/WindowProgram.h"
#include "ArdvexApp/ui/workspace/ArdvexPageHeader.h"
#include "ArdvexApp/ui/workspace/ContentView.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"

namespace ardvex::ui {
namespace {

using namespace testing;

// The part of `widget` a user sees, against the whole of it.
bool seenWhole(QWidget& widget) { return widget.visibleRegion().boundingRect() == widget.rect(); }

TEST_F(ArdvexWindowTest, AtItsLeastSizeTheWindowShowsItsContentAndBelowItScrolls) {
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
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

  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

using namespace testing;

// At the window's first size (1420 x 760 on a 1920 x 1080 screen) the
// General page shows every control whole, without scrolling.
TEST_F(ArdvexWindowTest, AtTheFirstSizeTheGeneralPageShowsEveryControl) {
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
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
  saveStep(program.window(), "window-sizes-03-general");
  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui

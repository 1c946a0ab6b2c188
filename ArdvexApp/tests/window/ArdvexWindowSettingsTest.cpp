// "Settings…" as a user reaches it, in the window the program builds: from
// the menu bar, with Ctrl+, and from the tray's "Settings" row, with the
// window open on another page, minimised or closed to the tray; each
// brings the window forward, active, on the General page.

#include "ArdvexApp/tests/window/FreshWindow.h"
#include "ArdvexApp/ui/shell/ShellMenus.h"
#include "ArdvexApp/ui/workspace/ContentView.h"

namespace ardvex::ui {
namespace {

using namespace testing;

TEST_F(ArdvexFreshWindowTest, SettingsBringsTheWindowForwardOnTheGeneralPage) {
  ContentView* found = program.window().findChild<ContentView*>();
  ASSERT_NE(found, nullptr);
  ContentView& content = *found;
  const auto generalShown = [&] {
    return content.pageTab() == app::WorkspaceTab::general && content.page().isVisible() &&
           program.window().isVisible() && !program.window().isMinimized();
  };

  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> settings;
  };
  const auto trayRow = [this] {
    for (const auto& row : statusMenuRows(*program.shell))
      if (row.title == "Settings") row.action();
  };
  const Case cases[] = {
      {"menu bar, window open", [] {},
       [&] { program.chooseFromApplicationMenu(QString::fromUtf8("Settings…")); }},
      {"Ctrl+, in the window", [] {}, [] { key(Qt::Key_Comma, Qt::ControlModifier); }},
      {"tray, window minimised", [&] { program.window().showMinimized(); }, trayRow},
      {"tray, window closed", [&] { program.window().close(); }, trayRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program.showPage(QStringLiteral("Transmit"));
    ASSERT_EQ(content.pageTab(), app::WorkspaceTab::transmit);
    c.before();
    settle();
    c.settings();
    settle();
    EXPECT_TRUE(QTest::qWaitFor(generalShown, 2000));
    EXPECT_TRUE(QTest::qWaitForWindowActive(&program.window()));
  }
  saveStep(program.window(), "window-settings-01-general");
}

}  // namespace
}  // namespace ardvex::ui

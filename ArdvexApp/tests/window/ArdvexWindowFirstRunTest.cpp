// The first run, as a new user meets it in the window the program builds:
// the empty row's name cell shows its placeholder whole at the window's
// first size; "+" on the first run's empty row selects that row instead of
// adding a second empty one, and adds a row once the first names a peer;
// every popup a user opens marks the value it holds (the General page's
// pickers, the Receive page's sample rate, the rows' encoder bitrate list).
// Pictures land in ui-images/ (window-first-run-*.png).

#include "ArdvexApp/tests/window/FreshWindow.h"
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuContainerView.h"
#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"

namespace ardvex::ui {
namespace {

using namespace testing;

// The open menu's checked entries, by text.
std::vector<QString> checkedEntries(QMenu& menu) {
  std::vector<QString> checked;
  for (QAction* action : menu.actions())
    if (action->isChecked()) checked.push_back(action->text());
  return checked;
}

TEST_F(ArdvexFreshWindowTest, PlusOnTheFirstRunsEmptyRowSelectsItAndPopupsMarkTheirValue) {

  // General: each picker's menu marks what it shows.
  auto& general = program.page<GeneralSettingsView>();
  struct Picker {
    const char* name;
    WidthLockedPickerView* picker;
    QString shown;
  };
  const Picker pickers[] = {
      {"startup delay", general.controls().startupDelay, QStringLiteral("None")},
      {"interval", general.controls().autoSaveInterval, QStringLiteral("Off")},
      {"restart day", general.controls().restartDay, QStringLiteral("Off")},
  };
  for (const Picker& p : pickers) {
    SCOPED_TRACE(p.name);
    click(*p.picker);
    settle();
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(checkedEntries(*menu), std::vector<QString>{p.shown});
    saveStep(*menu, std::string("window-first-run-01-") + p.name);
    menu->close();
    settle();
  }

  // Connections: the first run's row is there, empty and selected; "+"
  // adds no second empty row but selects the empty one.
  program.showPage(QStringLiteral("Connections"));
  ASSERT_EQ(program.state().connections().size(), 1u);
  const app::Uuid first = program.state().connections().front().id;
  // At the window's first size its name cell shows the placeholder whole.
  ASSERT_EQ(program.window().size(), QSize(1420, 760));
  EXPECT_EQ(program.rows().paintedText(first, ConnectionColumn::name).toStdString(), "Ardvex Name");
  program.state().setSelectedConnectionID(std::nullopt);
  settle();
  QAbstractButton* add = buttonNamed(program.window(), QStringLiteral("Add Connection"));
  ASSERT_NE(add, nullptr);
  for (int press = 0; press < 2; ++press) {
    click(*add);
    settle();
  }
  EXPECT_EQ(program.state().connections().size(), 1u);
  EXPECT_EQ(program.state().selectedConnectionID(), first);
  saveStep(program.window(), "window-first-run-02-plus");
  // Once it names a peer, "+" adds the next row.
  program.typeIntoCell(0, ConnectionColumn::name, QStringLiteral("Studio B"));
  key(Qt::Key_Return);
  settle();
  click(*add);
  settle();
  ASSERT_EQ(program.state().connections().size(), 2u);
  EXPECT_NE(program.state().selectedConnectionID(), first);

  // The bitrate's list marks the row's rate.
  click(program.rows(), program.rows().popupRect(0, ConnectionColumn::encoderBitRate).center().toPoint());
  settle();
  auto* chooser = program.rows().findChild<ArdvexPopupControl*>();
  ASSERT_NE(chooser, nullptr);
  ArdvexPopupMenuContainerView* list = chooser->popupContainer();
  ASSERT_NE(list, nullptr) << "sixteen rates open the scrolling list";
  EXPECT_TRUE(list->list().isHighlighted(0));  // "Default"
  key(Qt::Key_Escape);
  settle();

  // Receive: the sample rate's menu marks the rate in use.
  program.showPage(QStringLiteral("Receive"));
  SampleRatePicker& rate = program.page<StreamMatrixView>().toolbar().sampleRatePicker();
  click(rate);
  settle();
  QMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(checkedEntries(*menu), std::vector<QString>{rate.shownTitle()});
  saveStep(*menu, "window-first-run-03-rate");
  menu->close();
  settle();
}

}  // namespace
}  // namespace ardvex::ui

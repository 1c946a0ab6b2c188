// The value popup: tolerances of selection and pick, the menu for short
// lists and the scrolling list for long ones, where that list opens, and
// what closes it.

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ArdvexPopupMenuContainerView.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"
#include "ArdvexApp/ui/controls/ArdvexScrollingPopup.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui {
namespace {

using Options = std::vector<ArdvexPopupControl::Option>;

Options numbered(int count) {
  Options options;
  for (int i = 0; i < count; ++i) options.push_back({static_cast<double>(i), QString("Option %1").arg(i)});
  return options;
}

using KeyRecorder = testing::Recording<QLineEdit>;

// Sets up one shown window holding a popup control and a recording line edit. What onSelect
// reports lands in picks, which separates a choice made in the popup from a value the host writes;
// the recorder shows which keys and presses still get past an open list.
class PopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = testing::shownHost(QRect(100, 100, 500, 400));
    control = new ArdvexPopupControl(host.get());
    control->setGeometry(20, 20, 90, 22);
    control->onSelect = [this](double value) { picks.push_back(value); };
    recorder = new KeyRecorder(host.get());
    recorder->setGeometry(20, 340, 200, 24);
    control->show();
    recorder->show();
  }

  // processEvents alone does not deliver deferred deletes here, so they are sent explicitly. Both
  // calls run while the host window is still alive, because the fixture's members go later.
  void TearDown() override {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Fires the action itself, so the menu need not be open. The index must be below the number of
  // options last set.
  void trigger(int item) { control->menu().actions().at(item)->trigger(); }

  std::unique_ptr<QWidget> host;
  ArdvexPopupControl* control = nullptr;
  KeyRecorder* recorder = nullptr;
  std::vector<double> picks;
};

TEST_F(PopupTest, SelectionMovesOnlyBeyondTheTolerances) {
  control->setOptions({{1, "One"}, {2, "Two"}});
  control->setSelectedValue(2);
  EXPECT_EQ(control->currentTitle(), "Two");
  struct Step {
    double value;
    QString shown;
    const char* why;
  };
  // The steps share one control and run in order, each distance being taken from the value before
  // it: 2 to 2.012, 2.012 to 2.008, 2.008 to 2.002. The last is 0.006 because 2.008 was stored
  // although it did not move the selection, so reordering the rows changes their results.
  const Step steps[] = {
      {2.012, "One", "0.012 away: reselected, matches nothing, shows the first"},
      {2.008, "One", "0.004 away: not reselected, although Two would match"},
      {2.002, "Two", "0.006 away: reselected"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    control->setSelectedValue(s.value);
    EXPECT_EQ(control->currentTitle(), s.shown);
  }
  EXPECT_TRUE(picks.empty()) << "the host's own writes report nothing";
}

TEST_F(PopupTest, APickIsReportedOnlyWhenItIsAnotherChoice) {
  control->setOptions({{1, "A"}, {1.006, "B"}, {1.01, "C"}, {2, "D"}});
  control->setSelectedValue(1);
  trigger(0);  // the current value
  // This pick must also leave the selected value at 1. Had it moved to 1.006, option C at 1.01
  // would be only 0.004 away and the next trigger would report nothing.
  trigger(1);  // 0.006 away: the same choice
  EXPECT_TRUE(picks.empty());
  trigger(2);  // 0.01 away: another
  EXPECT_EQ(picks, (std::vector<double>{1.01}));
  EXPECT_EQ(control->selectedValue(), 1.01);
}

TEST_F(PopupTest, EqualOptionsKeepTheItemsAndAChangedTitleRebuilds) {
  control->setOptions({{1, "One"}, {2, "Two"}});
  control->setSelectedValue(2);
  // The address of the first action stands for the identity of the items: it survives an update
  // that keeps them and is not used after the rebuild.
  QAction* before = control->menu().actions().at(0);
  control->setOptions({{1.004, "One"}, {2.003, "Two"}});
  EXPECT_EQ(control->menu().actions().at(0), before) << "values within 0.005: the menu is kept";
  control->setOptions({{1, "Uno"}, {2, "Two"}});
  EXPECT_EQ(control->menu().actions().at(0)->text(), "Uno");
  EXPECT_EQ(control->currentTitle(), "Two") << "a rebuilt menu reselects by the value";

  struct Case {
    const char* name;
    Options a, b;
    bool match;
  };
  // Count, titles and values must all agree, pair by pair. As a double, 1.005 lies slightly below
  // its decimal value, so the computed gap is just under 0.005 and that row passes whether the
  // bound is inclusive or not.
  const Case cases[] = {
      {"equal", {{1, "x"}}, {{1, "x"}}, true},
      {"0.005 apart", {{1, "x"}}, {{1.005, "x"}}, true},
      {"0.006 apart", {{1, "x"}}, {{1.006, "x"}}, false},
      {"other title", {{1, "x"}}, {{1, "y"}}, false},
      {"other count", {{1, "x"}}, {{1, "x"}, {2, "y"}}, false},
      {"both empty", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArdvexPopupControl::optionsMatch(c.a, c.b), c.match);
  }
}

// Items are told apart by position, not by title. Starting from 30 makes both triggers a change,
// first to 10 and then to 20.
TEST_F(PopupTest, TwoOptionsWithOneTitleStayTwoItems) {
  control->setOptions({{10, "Same"}, {20, "Same"}, {30, "Other"}});
  control->setSelectedValue(30);
  ASSERT_EQ(control->menu().actions().size(), 3);
  trigger(0);
  trigger(1);
  EXPECT_EQ(picks, (std::vector<double>{10, 20}));
}

TEST_F(PopupTest, TwelveOptionsOpenTheMenuThirteenTheScrollingList) {
  control->setOptions(numbered(12));
  QTest::mouseClick(control, Qt::LeftButton);
  EXPECT_TRUE(control->menu().isVisible());
  EXPECT_EQ(control->popupWindow(), nullptr);
  control->menu().close();

  control->setOptions(numbered(13));
  // Selecting the last row forces a scroll on opening: 13 rows take 312 px, the view shows 288,
  // and the 24 px left over are the bar's maximum.
  control->setSelectedValue(12);
  QTest::mouseClick(control, Qt::LeftButton);
  EXPECT_FALSE(control->menu().isVisible());
  ASSERT_NE(control->popupWindow(), nullptr);
  EXPECT_TRUE(control->popupWindow()->isVisible());
  EXPECT_EQ(control->popupWindow()->size(), QSize(118, 290)) << "12 rows of 24 plus 2, at least 118 wide";
  // Asked never to take the activation (the offscreen platform activates
  // every window it shows, so only the request can be checked here).
  EXPECT_TRUE(control->popupWindow()->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(control->popupWindow()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  ArdvexPopupMenuContainerView* container = control->popupContainer();
  ASSERT_NE(container, nullptr);
  // Scrollable to the 13th row, and scrolled so the selected (last) row shows.
  QScrollBar* bar = container->scrollArea().verticalScrollBar();
  EXPECT_EQ(bar->maximum(), 13 * 24 - 288);
  EXPECT_EQ(bar->value(), bar->maximum());
  testing::saveImage(*control->popupWindow(), "popup-open-list");

  // A click on a row picks it and closes the list.
  ArdvexPopupMenuListView& list = container->list();
  // The point is in the list's own coordinates, which do not shift with scrolling: y = 24 * 11 +
  // 12 = 276 is the middle of row 11. That row is not the selected 12, so the pick is reported.
  QTest::mouseClick(&list, Qt::LeftButton, {}, QPoint(30, 24 * 11 + 12));
  QApplication::processEvents();
  EXPECT_EQ(control->popupWindow(), nullptr);
  EXPECT_EQ(picks, (std::vector<double>{11}));
}

// One control goes through these ways of closing in turn, and a step may rely on what the previous
// one left, such as the list still open when the host window moves. The empty picks at the end
// show that none of them chooses a value.
TEST_F(PopupTest, WhatClosesTheScrollingList) {
  control->setOptions(numbered(20));
  // Returns a guarded pointer, which turns null once the window is destroyed; popupWindow() tells
  // only that the control has let go of it.
  auto open = [this] {
    QTest::mouseClick(control, Qt::LeftButton);
    EXPECT_NE(control->popupWindow(), nullptr);
    return QPointer<QWidget>(control->popupWindow());
  };
  recorder->setFocus();

  // Escape closes it and goes nowhere else; other keys reach the window.
  QPointer<QWidget> first = open();
  // Keys go to the host's window handle instead of a widget, so Qt routes them to the focused
  // recorder as it does for real typing. A arrives there with the list still open; Escape closes
  // the list and does not arrive.
  QTest::keyClick(host->windowHandle(), Qt::Key_A);
  EXPECT_NE(control->popupWindow(), nullptr);
  QTest::keyClick(host->windowHandle(), Qt::Key_Escape);
  EXPECT_EQ(control->popupWindow(), nullptr);
  EXPECT_EQ(recorder->keys, (std::vector<int>{Qt::Key_A}));

  // A press outside closes it and is still delivered.
  open();
  QTest::mouseClick(recorder, Qt::LeftButton);
  EXPECT_EQ(control->popupWindow(), nullptr);
  EXPECT_EQ(recorder->presses, 1);

  // A click on the control closes the list and opens a fresh one.
  QPointer<QWidget> before = open();
  QTest::mouseClick(control, Qt::LeftButton);
  // The deferred delete is flushed before the guarded pointer is read. A null pointer then proves
  // the second list is a new window, not the old one shown again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(before.isNull());
  ASSERT_NE(control->popupWindow(), nullptr);
  EXPECT_TRUE(control->popupWindow()->isVisible());

  // Moving the host window closes it on the next turn.
  host->move(host->pos() + QPoint(30, 0));
  QTRY_COMPARE_WITH_TIMEOUT(control->popupWindow(), nullptr, 30000);

  // The list closes with its control.
  QPointer<QWidget> last = open();
  // A deleted child takes itself out of its parent, so the host will not delete the control a
  // second time.
  delete control;
  control = nullptr;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(last.isNull());
  EXPECT_TRUE(picks.empty());
}

TEST_F(PopupTest, ADisabledControlIgnoresClicks) {
  control->setOptions(numbered(13));
  control->setEnabled(false);
  QTest::mouseClick(control, Qt::LeftButton);
  EXPECT_EQ(control->popupWindow(), nullptr);
  control->setOptions(numbered(3));
  QTest::mouseClick(control, Qt::LeftButton);
  EXPECT_FALSE(control->menu().isVisible());
}

TEST(ScrollingMenuFrameTest, OpensBelowOrAboveAndStaysInsideTheVisibleFrame) {
  const QRect visible(0, 0, 1920, 1040);
  struct Case {
    const char* name;
    QRect anchor;
    int count;
    QRect want;
  };
  // The list's top is the control's y + 22 + 3. At y = 721 that is 746, and 746 + 290 = 1036
  // leaves exactly 4 px to 1040. At 722 the bottom would be 1037, so the list goes above: 722 - 3
  // - 290 = 429. On the right, 1920 - 4 - 118 = 1798.
  const Case cases[] = {
      {"below, 3 px under the control", QRect(100, 100, 90, 22), 20, QRect(100, 125, 118, 290)},
      {"a wide control sets the width", QRect(100, 100, 150, 22), 20, QRect(100, 125, 150, 290)},
      {"few rows: a short list", QRect(100, 100, 90, 22), 13, QRect(100, 125, 118, 290)},
      {"near the bottom: above, 3 px over the control", QRect(100, 900, 90, 22), 20, QRect(100, 607, 118, 290)},
      {"bottom edge exactly 4 px from the visible bottom: still below", QRect(100, 721, 90, 22), 20,
       QRect(100, 746, 118, 290)},
      {"one more pixel: above", QRect(100, 722, 90, 22), 20, QRect(100, 429, 118, 290)},
      {"left edge: kept 4 px inside", QRect(-50, 100, 90, 22), 20, QRect(4, 125, 118, 290)},
      {"right edge: kept 4 px inside", QRect(1880, 100, 90, 22), 20, QRect(1798, 125, 118, 290)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArdvexPopupControl::scrollingMenuFrame(c.anchor, visible, c.count), c.want);
  }
  EXPECT_EQ(ArdvexPopupControl::scrollingMenuFrame(QRect(100, 200, 90, 22), QRect(0, 0, 800, 400), 20),
            QRect(100, 4, 118, 290))
      << "fits neither below nor above: kept 4 px inside the top";
  // A visible frame that does not start at the origin (a second screen, a panel).
  EXPECT_EQ(ArdvexPopupControl::scrollingMenuFrame(QRect(1930, 40, 90, 22), QRect(1920, 30, 1440, 2530), 20),
            QRect(1930, 65, 118, 290));
}

TEST(PopupMenuListViewTest, RowsUnderPointsAndHighlights) {
  ArdvexPopupMenuListView list;
  list.setOptions(numbered(5));
  list.setSelectedValue(2.004);
  list.resize(118, 5 * 24);
  struct Case {
    QPointF at;
    std::optional<int> row;
  };
  // A row is 24 px high and owns its top edge but not its bottom one: 23.9 is row 0, 24 is row 1.
  // A point outside the list gives no row instead of the nearest.
  const Case cases[] = {{{0, 0}, 0},       {{117, 23.9}, 0},     {{50, 24}, 1},   {{50, 119.9}, 4},
                        {{118, 120}, std::nullopt}, {{-1, 10}, std::nullopt}, {{50, 121}, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.at.x() << "," << c.at.y());
    EXPECT_EQ(list.rowIndex(c.at), c.row);
  }
  EXPECT_TRUE(list.isHighlighted(2)) << "within 0.01 of the selected value";
  EXPECT_FALSE(list.isHighlighted(1));
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

TEST(ArdvexScrollingPopupTest, EachRefreshGoesThroughTheControlsOwnRules) {
  std::vector<double> picks;
  ArdvexScrollingPopup hour{numbered(24), 7, true, [&](double value) { picks.push_back(value); }};
  auto control = hour.make();
  EXPECT_EQ(control->currentTitle(), "Option 7");
  EXPECT_EQ(control->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  QAction* kept = control->menu().actions().at(0);

  // 7.004 is within 0.005 of 7 and the options are the same, so the first action must be the very
  // same object afterwards.
  hour.selectedValue = 7.004;  // a refresh with an unchanged list and value
  hour.isEnabled = false;
  hour.update(*control);
  EXPECT_EQ(control->menu().actions().at(0), kept);
  EXPECT_FALSE(control->isEnabled());
  hour.selectedValue = 9;
  hour.update(*control);
  EXPECT_EQ(control->currentTitle(), "Option 9");
  EXPECT_TRUE(picks.empty()) << "a refresh reports nothing";
  // The control is still disabled from the first refresh. Triggering the action directly bypasses
  // clicks on the control, so the pick is reported all the same.
  control->menu().actions().at(3)->trigger();
  EXPECT_EQ(picks, (std::vector<double>{3}));
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

TEST(ArdvexPopupControlSizeTest, ALayoutGivesItRoomForItsWidestTitle) {
  ArdvexPopupControl control;
  control.setOptions({{0, "00"}, {1, "Every Sunday at noon"}});
  const double widest = QFontMetricsF(control.font()).horizontalAdvance("Every Sunday at noon");
  EXPECT_GE(control.sizeHint().width(), widest + 8 + 20);
  EXPECT_EQ(control.sizeHint().height(), 22);
  // At that width the painted title, inside the outline's 0.25 px insets and
  // cut to whole pixels, still holds the widest title whole.
  for (const char* title : {"00", "07", "23", "59"}) {
    SCOPED_TRACE(title);
    ArdvexPopupControl two;
    two.setOptions({{0, title}});
    const double width = QFontMetricsF(two.font()).horizontalAdvance(title);
    // Takes off the 8, the 20 and both 0.25 px insets, then drops the fraction. For a title 14.3
    // px wide, a hint of 43 would leave 14.5, cut to 14, which is too narrow; 44 leaves 15.
    EXPECT_GE(static_cast<int>(two.sizeHint().width() - 8 - 20 - 0.5), width);
  }
}

}  // namespace
}  // namespace ardvex::ui

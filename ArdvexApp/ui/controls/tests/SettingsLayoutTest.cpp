// The settings rows and sections: titles in one column, controls against
// one right edge, the card's padding and dividers.

#include "ArdvexApp/ui/controls/SettingsLayout.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui {
namespace {

// A fixed-size stand-in for a control.
QWidget* block(int width, int height) {
  // Made without a parent, so the row it is passed to has to take it over. The fixed size keeps
  // layouts from stretching it, and the positions read later show the row's own arithmetic.
  auto* widget = new QWidget;
  widget->setFixedSize(width, height);
  return widget;
}

// Keep this alive while reading geometry: the page owns the section, and section is only a plain
// pointer into it.
struct LaidOut {
  std::unique_ptr<QWidget> page;
  QWidget* section = nullptr;
};

LaidOut pageWith(QWidget* section, int width) {
  LaidOut result;
  result.page = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(result.page.get());
  // Without margins the section gets the page's whole width, so the tests can expect exact
  // numbers.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(section);
  // The stretch takes the spare height of the 600 px page; without it the section would grow and
  // its height would say nothing.
  layout->addStretch(1);
  result.section = section;
  result.page->resize(width, 600);
  result.page->show();
  // Geometry is final only once the window is shown and its layouts have run.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(result.page.get()));
  return result;
}

TEST(SettingsLayoutTest, ControlColumnIsFixedAndSitsAgainstTheRightEdge) {
  const SettingsLayout layout;
  EXPECT_EQ(layout.controlColumnWidth(), 215);
  // 457 is the narrowest row, 230 for the title + 12 gap + 215 for the controls; 800 shows where
  // the extra width goes.
  for (int width : {457, 800}) {
    SCOPED_TRACE(width);
    QWidget* toggle = block(31, 18);
    QWidget* field = block(layout.compactFieldWidth, layout.controlHeight);
    QWidget* button = block(layout.actionButtonWidth, layout.controlHeight);
    QWidget* toggleRow = layout.settingsRow("Start Automatically at Login", {toggle});
    QWidget* portRow = layout.settingsRow("UDP Port", {field, button});
    auto page = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(toggleRow);
    column->addWidget(portRow);
    page->resize(width, 200);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));

    // The port field and button fill the column exactly; the toggle sits flush right.
    EXPECT_EQ(field->mapTo(page.get(), QPoint()).x(), width - 215);
    EXPECT_EQ(button->mapTo(page.get(), QPoint()).x() + button->width(), width);
    EXPECT_EQ(toggle->mapTo(page.get(), QPoint()).x() + toggle->width(), width);
    // Every extra pixel goes to the title, which is never narrower than 230.
    auto* label = toggleRow->findChild<SettingsRowLabel*>();
    ASSERT_NE(label, nullptr);
    // At 457 this is 230, at 800 it is 573: the control column stays at 215 in both.
    EXPECT_EQ(label->width(), width - 215 - 12);
    EXPECT_GE(label->width(), 230);
    EXPECT_EQ(toggleRow->height(), layout.controlHeight) << "a short control still makes a 24 px row";
  }
}

TEST(SettingsLayoutTest, ATallerControlMakesTheRowTallerWithTheTitleCentred) {
  const SettingsLayout layout;
  QWidget* tall = block(100, 40);
  QWidget* row = layout.settingsRow("Scheduled Restart", {tall});
  auto laid = pageWith(row, 600);
  auto* label = row->findChild<SettingsRowLabel*>();
  EXPECT_EQ(row->height(), 40);
  // QRect::center() rounds to whole pixels, so a centred title may read 19 instead of 20.
  EXPECT_NEAR(label->geometry().center().y(), 20, 1);
  EXPECT_TRUE(row->toolTip().isEmpty());
  EXPECT_TRUE(label->toolTip().isEmpty());
}

TEST(SettingsLayoutTest, ALongTitleShrinksToItsLeastScaleThenIsCutOnOneLine) {
  const SettingsLayout layout;
  const QString title = "Receive Audio Device Exclusive Access, Including Every Device Ever Attached";
  QWidget* row = layout.settingsRow(title, {block(31, 18)});
  // At 457 px the title gets its least width, 230, which this text exceeds even at the least
  // scale.
  auto laid = pageWith(row, 457);
  auto* label = row->findChild<SettingsRowLabel*>();
  EXPECT_EQ(label->width(), 230);
  // 13.5 * 0.88 is 11.88, while QFontInfo reports whole pixels: 12 passes, 13 does not.
  EXPECT_NEAR(QFontInfo(label->paintedFont()).pixelSize(), 13.5 * 0.88, 0.6);
  EXPECT_TRUE(label->paintedText().endsWith(QChar(0x2026)));
  EXPECT_LE(label->height(), row->height());
}

TEST(SettingsLayoutTest, SectionsPadTheirCardAndDivideTheirRows) {
  const SettingsLayout layout;
  QWidget* first = layout.settingsRow("Local Ardvex Name", {block(215, 24)});
  // 75 + 8 + 132 is 215, so these two controls and their gap fill the column exactly.
  QWidget* second = layout.settingsRow("UDP Port", {block(75, 24), block(132, 24)});
  QWidget* section = layout.settingsSection("Network Identity & Transport", {first, second});
  auto laid = pageWith(section, 700);

  auto* heading = section->findChild<QLabel*>();
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->text(), "Network Identity & Transport");
  EXPECT_EQ(heading->textFormat(), Qt::PlainText) << "shown exactly as passed";
  // The card is reached as the parent of its rows.
  QWidget* card = first->parentWidget();
  // QRect::bottom() is the last pixel inside, y + height - 1; the + 1 here and below turns it into
  // the edge where the next thing may start.
  EXPECT_EQ(card->y(), heading->geometry().bottom() + 1 + 8) << "the title is 8 px above its card";
  EXPECT_EQ(card->width(), 700) << "the card takes the page's whole width";
  EXPECT_EQ(first->geometry().topLeft(), QPoint(14, 14));
  EXPECT_EQ(first->width(), 700 - 28);
  // 8 px, a 1 px divider, 8 px.
  EXPECT_EQ(second->y(), first->geometry().bottom() + 1 + 8 + 1 + 8);
  // With 24 px rows the first spans 14 to 37, the second starts at 55 and ends at 78, and the card
  // is 78 + 1 + 14 = 93 px high.
  EXPECT_EQ(card->height(), second->geometry().bottom() + 1 + 14);
  testing::saveImage(*section, "settings-section");

  // One row: no divider, and the card is the row plus its padding.
  QWidget* only = layout.settingsRow("Log Files", {new FormControlButton("Export", 24, true)});
  QWidget* single = layout.settingsSection("Diagnostics", {only});
  auto laidSingle = pageWith(single, 700);
  // 24 for the row and 14 of padding above and below: 52, with no room left for a divider.
  EXPECT_EQ(only->parentWidget()->height(), 24 + 28);
}

TEST(SettingsLayoutTest, ControlsWiderThanTheColumnWidenItLeftward) {
  const SettingsLayout layout;
  QWidget* wide = block(150, 24);
  QWidget* wider = block(140, 24);
  // 150 + 8 + 140 is 298, more than the 215 px column. In a row of 700 - 28 = 672 px the controls
  // therefore start at x 374.
  QWidget* row = layout.settingsRow("Scheduled Restart", {wide, wider});
  QWidget* plain = layout.settingsRow("Log Files", {block(62, 24)});
  QWidget* section = layout.settingsSection("Application Settings", {row, plain});
  auto laid = pageWith(section, 700);
  auto* label = row->findChild<SettingsRowLabel*>();
  // Both keep their widths, flush right, and the title ends before them.
  EXPECT_EQ(wide->width(), 150);
  EXPECT_EQ(wider->width(), 140);
  EXPECT_EQ(wider->mapTo(row, QPoint()).x() + 140, row->width());
  EXPECT_EQ(wide->mapTo(row, QPoint()).x() + 150 + 8, wider->mapTo(row, QPoint()).x());
  // Keeps the 12 px gap after the title: with the controls at 374 the title's last pixel may be at
  // most 361.
  EXPECT_LE(label->geometry().right() + 12, wide->mapTo(row, QPoint()).x() - 1);
  // The other rows keep the 215 px column.
  EXPECT_EQ(plain->findChild<SettingsRowLabel*>()->width(), plain->width() - 215 - 12);
}

TEST(SettingsLayoutTest, TheNarrowestRowAndCardDoNotOverlap) {
  const SettingsLayout layout;
  QWidget* row = layout.settingsRow("Start Automatically at Login", {block(31, 18)});
  // The sum of the least title width, the gap and the column. A narrower hint would let a layout
  // squeeze the title into the controls.
  EXPECT_EQ(row->minimumSizeHint().width(), 230 + 12 + 215);
  QWidget* section = layout.settingsSection("Application Settings", {row});
  EXPECT_EQ(section->minimumSizeHint().width(), 457 + 2 * 14);
  // Never given a parent, so the test deletes it itself, as it does the scroll area below.
  delete section;

  QScrollArea* scroll = SettingsLayout::settingsScroll(new QWidget);
  EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  // A resizable content widget follows the viewport's width, which lets the rows hand extra width
  // to their titles.
  EXPECT_TRUE(scroll->widgetResizable());
  delete scroll;
}

}  // namespace
}  // namespace ardvex::ui

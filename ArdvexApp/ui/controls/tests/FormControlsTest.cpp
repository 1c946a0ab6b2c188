// The settings pages' picker, button and toggle, and the fitting of one-line
// texts they share with the settings rows.

#include <optional>

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/FittedText.h"
#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/WidthLockedPicker.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui {
namespace {

using Picker = WidthLockedPicker<std::optional<int>>;

// The binding is a pair of lambdas over locals, so the test can tell what the picker reads
// (selection) from what it stores (writes counts each call of the setter). The picker has no
// parent and is never shown: its title, size and menu must be right without a window.
TEST(WidthLockedPickerTest, ShowsTheMatchingTitleElseTheFirstAndWritesEveryPick) {
  // Held by none of the three options, so the title has to fall back while the value stays 7.
  std::optional<int> selection = 7;
  int writes = 0;
  Binding<std::optional<int>> binding{[&] { return selection; }, [&](const std::optional<int>& value) {
                                        selection = value;
                                        ++writes;
                                      }};
  Picker picker({{std::nullopt, "Any"}, {1, "One"}, {2, "Two"}}, binding, 105);
  EXPECT_EQ(picker.size(), QSize(105, 24));
  EXPECT_EQ(picker.shownTitle(), "Any") << "no option matches 7: the first title shows";
  EXPECT_EQ(selection, 7) << "and the binding is left alone";
  ASSERT_EQ(picker.menu().actions().size(), 3);
  for (QAction* action : picker.menu().actions())
    EXPECT_FALSE(action->isChecked()) << "no value held: nothing marked";

  // trigger() stands for a pick without opening the menu. Index 2 is "Two", whose value is 2, and
  // the titles and marks below must follow the binding after the write.
  picker.menu().actions().at(2)->trigger();
  EXPECT_EQ(selection, 2);
  EXPECT_EQ(picker.shownTitle(), "Two");
  EXPECT_TRUE(picker.menu().actions().at(2)->isChecked()) << "the value held is marked";
  EXPECT_FALSE(picker.menu().actions().at(0)->isChecked());
  // The second write of 2: the count goes from 1 to 2 although the selection does not change.
  picker.menu().actions().at(2)->trigger();
  EXPECT_EQ(writes, 2) << "picking the selected entry writes it again";
  // std::nullopt is an option's value here, not a missing selection, so "Any" now shows as a match
  // and no longer as the fallback.
  picker.menu().actions().at(0)->trigger();
  EXPECT_EQ(selection, std::nullopt);
  EXPECT_EQ(picker.shownTitle(), "Any");

  // With no options there is no first title to fall back on: the title is empty and the old
  // entries must leave the menu.
  picker.setOptions({});
  EXPECT_EQ(picker.shownTitle(), "");
  EXPECT_TRUE(picker.menu().actions().isEmpty());
}

TEST(WidthLockedPickerTest, ADisabledPickerOpensNothingAndSetsNoCursor) {
  auto host = testing::shownHost();
  int value = 1;
  // Declared after the host, so it is destroyed first and leaves the host's children. In the other
  // order the host would delete an object that lives on the stack.
  WidthLockedPicker<int> picker({{1, "One"}, {2, "Two"}}, {[&] { return value; }, [&](const int& v) { value = v; }}, 105,
                                host.get());
  picker.move(10, 10);
  picker.show();
  EXPECT_EQ(picker.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(&picker, Qt::LeftButton);
  EXPECT_TRUE(picker.menu().isVisible());
  // Closed before the picker is disabled, so that a visible menu at the end could come only from
  // the second click.
  picker.menu().close();
  testing::saveImage(picker, "picker-enabled");
  picker.setEnabled(false);
  // Qt sets this attribute in setCursor() and clears it in unsetCursor(): a disabled picker must
  // give its cursor up, not set another shape.
  EXPECT_FALSE(picker.testAttribute(Qt::WA_SetCursor));
  QTest::mouseClick(&picker, Qt::LeftButton);
  EXPECT_FALSE(picker.menu().isVisible());
}

TEST(FittedTextTest, ShrinksToTheLeastScaleBeforeCutting) {
  const QFont font = ViewFonts::system(13.5);
  const QString text = "Receive Audio Device Exclusive Access";
  // Measured at run time, so the cases hold for whichever system font the machine has.
  const double natural = QFontMetricsF(font).horizontalAdvance(text);
  struct Case {
    const char* name;
    double width;
    double scale;  // of the font's size
    bool cut;
  };
  // The least scale is 0.88. At 0.94 of the natural width the scale 0.94 is still allowed, so
  // nothing is cut; at 0.5 even 0.88 is too wide, so the scale stops there and the text is
  // shortened.
  const Case cases[] = {
      {"fits", natural + 1, 1.0, false},
      {"a little short: shrinks just enough", natural * 0.94, 0.94, false},
      {"too short: least scale, then cut", natural * 0.5, 0.88, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FittedText fitted = fitText(text, font, c.width, 0.88);
    EXPECT_NEAR(fitted.font.pointSizeF() / font.pointSizeF(), c.scale, 0.01);
    EXPECT_EQ(fitted.text != text, c.cut);
    // Half a pixel of slack, as text widths do not scale exactly with the font size.
    EXPECT_LE(QFontMetricsF(fitted.font).horizontalAdvance(fitted.text), c.width + 0.5);
    EXPECT_FALSE(fitted.text.contains('\n'));
  }
}

TEST(FormControlButtonTest, WidthHeightAndFillFollowItsFields) {
  QWidget host;
  host.resize(300, 40);
  auto* layout = new QHBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  // Made without a parent: the layout hands it to the host, which deletes it. With the layout's
  // margins at 0, the host's 300 px all go to the button.
  auto* stretching = new FormControlButton("Export", 24, true);
  layout->addWidget(stretching);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_EQ(stretching->width(), 300) << "a stretching button fills the width it is given";
  EXPECT_EQ(stretching->height(), 24);

  FormControlButton natural("Check Port Status", 24, false, &host);
  const double label = QFontMetricsF(natural.font()).horizontalAdvance("Check Port Status");
  // The label's width plus 24 px of padding in all, rounded up so that a fractional width never
  // cuts the text.
  EXPECT_EQ(natural.sizeHint(), QSize(static_cast<int>(std::ceil(label + 24)), 24));

  EXPECT_EQ(natural.fillColor(), FormControlPalette::fill());
  natural.setDown(true);
  EXPECT_EQ(natural.fillColor(), FormControlPalette::activeFill());
  natural.setEnabled(false);
  EXPECT_EQ(natural.fillColor(), FormControlPalette::disabledFill()) << "disabled stays dim while pressed";
  EXPECT_FALSE(natural.testAttribute(Qt::WA_SetCursor));
}

TEST(ArdvexPillToggleTest, AClickOnTheLabelFlipsItAsOnThePill) {
  auto host = testing::shownHost();
  ArdvexPillToggle toggle("Enable", host.get());
  toggle.move(10, 10);
  // No layout sizes the toggle here, so it takes its own hint; the click points below are computed
  // from that size.
  toggle.resize(toggle.sizeHint());
  toggle.show();
  int changes = 0;
  QObject::connect(&toggle, &QAbstractButton::toggled, [&](bool) { ++changes; });
  // 4 px from the left edge is on the label, away from the pill.
  QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(4, toggle.height() / 2));
  EXPECT_TRUE(toggle.isChecked());
  QTest::mouseClick(&toggle, Qt::LeftButton, {}, toggle.pillRect().center().toPoint());
  EXPECT_FALSE(toggle.isChecked());
  EXPECT_EQ(toggle.pillRect().size(), QSizeF(31, 18));
  toggle.setEnabled(false);
  QTest::mouseClick(&toggle, Qt::LeftButton, {}, toggle.pillRect().center().toPoint());
  EXPECT_FALSE(toggle.isChecked());
  // Two clicks while enabled made two changes; the third, on the disabled toggle, must add none.
  EXPECT_EQ(changes, 2);
  testing::saveImage(toggle, "pill-toggle-disabled");
}

}  // namespace
}  // namespace ardvex::ui

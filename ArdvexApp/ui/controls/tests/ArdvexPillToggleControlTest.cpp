// The row switch: its picture over the three states, the press that flips
// it before the host hears of it, and a disabled switch that does nothing.

#include "ArdvexApp/ui/controls/ArdvexPillToggleControl.h"

#include <QMouseEvent>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::paintedOnBlack;
using testing::shownHost;

// A press the switch passes on lands here.
using PressRecorder = testing::Recording<QWidget>;

TEST(ArdvexPillToggleControlTest, LookFollowsEnabledOnAndHover) {
  struct Case {
    const char* name;
    bool enabled, on, hovered;
    QColor track;
    double outlineAlpha;
    double knobX;
    QColor knob;
  };
  const QColor white96 = QColor::fromRgbF(1, 1, 1, 0.96f);
  const Case cases[] = {
      {"enabled off", true, false, false, QColor::fromRgbF(1, 1, 1, 0.16f), 0.10, 2, ViewPalette::mutedText()},
      {"enabled off hovered", true, false, true, QColor::fromRgbF(1, 1, 1, 0.22f), 0.10, 2, ViewPalette::mutedText()},
      {"enabled on", true, true, false, ViewPalette::accent(), 0.10, 15, white96},
      {"enabled on hovered: no change", true, true, true, ViewPalette::accent(), 0.10, 15, white96},
      {"disabled on: faint track, knob right", false, true, false, QColor::fromRgbF(1, 1, 1, 0.08f), 0.05, 15, white96},
      {"disabled off hovered", false, false, true, QColor::fromRgbF(1, 1, 1, 0.08f), 0.05, 2, ViewPalette::mutedText()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto look = ArdvexPillToggleControl::look(QRectF(0, 0, 31, 18), c.enabled, c.on, c.hovered);
    EXPECT_EQ(look.trackFill, c.track);
    EXPECT_NEAR(look.outline.alphaF(), c.outlineAlpha, 1e-3);
    EXPECT_EQ(look.knob, QRectF(c.knobX, 2, 14, 14));
    EXPECT_EQ(look.knobFill, c.knob);
    EXPECT_EQ(look.track, QRectF(0.25, 0.25, 30.5, 17.5));
  }
  // A taller frame keeps the 14 px knob centred; the track follows the frame.
  const auto tall = ArdvexPillToggleControl::look(QRectF(0, 0, 40, 30), true, true, false);
  EXPECT_EQ(tall.knob, QRectF(24, 8, 14, 14));
  EXPECT_EQ(tall.track.height(), 29.5);
}

TEST(ArdvexPillToggleControlTest, PaintsTrackAndKnobWhereTheLookSays) {
  ArdvexPillToggleControl toggle;
  toggle.resize(31, 18);
  toggle.isOn = true;
  QImage on = paintedOnBlack(toggle);
  // Left of the knob: the accent track over black; the knob's centre: near white.
  const QColor track = on.pixelColor(7, 9);
  EXPECT_NEAR(track.redF(), ViewPalette::accent().redF(), 0.02);
  EXPECT_NEAR(track.blueF(), ViewPalette::accent().blueF(), 0.02);
  EXPECT_GT(on.pixelColor(22, 9).redF(), 0.9);
  toggle.isOn = false;
  QImage off = paintedOnBlack(toggle);
  EXPECT_NEAR(off.pixelColor(9, 9).redF(), ViewPalette::mutedText().redF(), 0.02);
  EXPECT_NEAR(off.pixelColor(24, 9).redF(), 0.16, 0.02);  // white at 0.16 over black
  testing::saveImage(toggle, "pill-toggle-off");
}

TEST(ArdvexPillToggleControlTest, PressFlipsBeforeTheCallbackAndShowsWhatItWritesBack) {
  auto host = shownHost();
  PressRecorder row(host.get());
  row.setGeometry(0, 0, 200, 40);
  ArdvexPillToggleControl toggle(&row);
  toggle.setGeometry(10, 10, 31, 18);
  row.show();
  std::vector<bool> seen;
  toggle.onChange = [&](bool value) {
    EXPECT_EQ(toggle.isOn, value) << "the state flips before the host hears of it";
    seen.push_back(value);
  };
  QTest::mouseClick(&toggle, Qt::LeftButton);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));

  // A host that refuses the change writes the old state back.
  toggle.onChange = [&](bool) { toggle.isOn = false; };
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_FALSE(toggle.isOn);

  // A host's own write neither calls back nor flips anything else.
  int calls = 0;
  toggle.onChange = [&](bool) { ++calls; };
  toggle.isOn = true;
  EXPECT_EQ(calls, 0);

  toggle.setEnabled(false);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_TRUE(toggle.isOn);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(row.presses, 0) << "no press goes past the switch, enabled or not";
}

TEST(ArdvexPillToggleControlTest, HoverAndCursorFollowTheEnabledFlag) {
  auto host = shownHost();
  ArdvexPillToggleControl toggle(host.get());
  toggle.setGeometry(20, 20, 31, 18);
  toggle.show();
  EXPECT_TRUE(toggle.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(toggle.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(host.get(), QPoint(5, 5));
  QTest::mouseMove(&toggle, QPoint(10, 9));
  EXPECT_TRUE(toggle.isHovered());
  QTest::mouseMove(host.get(), QPoint(200, 200));
  EXPECT_FALSE(toggle.isHovered());
  toggle.setEnabled(false);
  EXPECT_FALSE(toggle.testAttribute(Qt::WA_SetCursor)) << "a disabled switch sets no cursor";
}

}  // namespace
}  // namespace ardvex::ui

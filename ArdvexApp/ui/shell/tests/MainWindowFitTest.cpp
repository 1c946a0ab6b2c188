#include "ArdvexApp/ui/shell/MainWindowFit.h"

#include <gtest/gtest.h>

namespace ardvex::ui {
namespace {

using namespace MainWindowFit;

// Decorations of a typical window manager: a 28 px title bar, 1 px borders.
const QMarginsF kMargins(1, 28, 1, 1);
const QRectF kFullHD(0, 32, 1920, 1048);  // a 1920 x 1080 screen under a 32 px panel

TEST(MainWindowFitTest, FitsTheFrameToTheVisibleArea) {
  struct Case {
    const char* name;
    QRectF frame;
    QRectF visible;
    QMarginsF margins;
    bool firstLayout;
    QRectF expected;
  };
  const Case cases[] = {
      // First layout: the framed preferred size centred in the visible area.
      {"first launch, full HD", {}, kFullHD, kMargins, true, QRectF(249, 161, 1422, 790)},
      // The content shrinks by what the framed window would overshoot.
      {"first launch, small screen", {}, QRectF(0, 0, 1280, 700), kMargins, true, QRectF(0, 0, 1280, 700)},
      // Later launches keep the frame and pull it inside.
      {"hangs off the right", QRectF(1500, 100, 800, 600), kFullHD, kMargins, false, QRectF(1120, 100, 800, 600)},
      {"hangs off the left and top", QRectF(-50, -10, 800, 600), kFullHD, kMargins, false, QRectF(0, 32, 800, 600)},
      {"larger than the screen", QRectF(300, 300, 2500, 1500), kFullHD, kMargins, false, QRectF(0, 32, 1920, 1048)},
      {"already inside", QRectF(100, 100, 1200, 700), kFullHD, kMargins, false, QRectF(100, 100, 1200, 700)},
      // Integral: origin floored, far edge ceiled.
      {"fractional", QRectF(10.4, 40.6, 100.2, 50.2), kFullHD, kMargins, false, QRectF(10, 40, 101, 51)},
      {"second screen, offset", QRectF(3000, 0, 900, 600), QRectF(2560, 0, 1440, 2560), kMargins, false,
       QRectF(3000, 0, 900, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit(c.frame, c.visible, c.margins, c.firstLayout).frame, c.expected);
  }
}

TEST(MainWindowFitTest, ContentSizesShrinkByTheOvershootAndNeverBelowOne) {
  struct Case {
    const char* name;
    QRectF visible;
    QSizeF cap;
    QSizeF expected;
  };
  const Case cases[] = {
      {"room to spare", kFullHD, kPreferredContentCap, QSizeF(1420, 760)},
      {"framed overshoot", QRectF(0, 0, 1421, 780), kPreferredContentCap, QSizeF(1419, 751)},
      {"minimum on a small screen", QRectF(0, 0, 800, 500), kMinimumContentCap, QSizeF(798, 471)},
      {"tiny screen", QRectF(0, 0, 1, 10), kMinimumContentCap, QSizeF(1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentSizeFor(c.visible, kMargins, c.cap), c.expected);
  }
  // The minimum frame never exceeds the visible area.
  const auto small = fit(QRectF(0, 0, 500, 400), QRectF(0, 0, 800, 500), kMargins, false);
  EXPECT_EQ(small.minimumContentSize, QSizeF(798, 471));
  EXPECT_EQ(small.minimumFrameSize, QSizeF(800, 500));
}

TEST(MainWindowFitTest, ScreensAndInitialSizes) {
  // Two screens, landscape and portrait: the smallest of each dimension.
  const std::vector<QRectF> two = {QRectF(0, 0, 2560, 1440), QRectF(2560, 0, 1440, 2560)};
  ASSERT_EQ(smallestVisibleScreenSize(two, std::nullopt), QSizeF(1440, 1440));
  EXPECT_EQ(minimumViewSize(smallestVisibleScreenSize(two, std::nullopt)), QSizeF(900, 600));
  EXPECT_EQ(smallestVisibleScreenSize({}, QRectF(0, 0, 1280, 720)), QSizeF(1280, 720));
  EXPECT_EQ(smallestVisibleScreenSize({}, std::nullopt), std::nullopt);
  EXPECT_EQ(minimumViewSize(std::nullopt), QSizeF(900, 600));
  EXPECT_EQ(minimumViewSize(QSizeF(640, 0)), QSizeF(640, 1));

  EXPECT_EQ(initialContentSize(QSizeF(1920, 1048), std::nullopt), QSizeF(1420, 760));
  EXPECT_EQ(initialContentSize(std::nullopt, QSizeF(1024, 600)), QSizeF(1024, 600));
  EXPECT_EQ(initialContentSize(std::nullopt, std::nullopt), QSizeF(1420, 760));

  // The screen with the largest overlap; ties and no overlap keep the first.
  EXPECT_EQ(screenIndexFor(QRectF(2400, 0, 800, 600), two), 1u);
  EXPECT_EQ(screenIndexFor(QRectF(2160, 0, 800, 600), two), 0u);
  EXPECT_EQ(screenIndexFor(QRectF(9000, 9000, 10, 10), two), 0u);
  EXPECT_EQ(screenIndexFor(QRectF(0, 0, 10, 10), {}), std::nullopt);
}

}  // namespace
}  // namespace ardvex::ui

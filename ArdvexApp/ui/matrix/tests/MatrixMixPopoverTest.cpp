// The gain pop-over: the controller's scale and texts, the matrix opening,
// moving and closing it, the popup window's outside press; and the receive
// page's preset pop-over on a real state object.

#include <cmath>

#include <QLabel>
#include <QAbstractButton>
#include <QSlider>
#include <gtest/gtest.h>

#include "ArdvexApp/state/routing/tests/PatchHarness.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/MatrixMixPopoverController.h"
#include "ArdvexApp/ui/matrix/MatrixPopoverWindow.h"
#include "ArdvexApp/ui/matrix/ReceiveMixPopover.h"
#include "ArdvexApp/ui/matrix/tests/MatrixTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::MatrixBench;

struct LoadedController {
  LoadedController() : controller(new MatrixMixPopoverController()), view(controller->loadView()) {}
  ~LoadedController() { delete view; }
  MatrixMixPopoverController* controller;
  MixPopoverContainerView* view;
};

TEST(MatrixMixPopoverControllerTest, ConfigurePlacesTheSliderAndLabel) {
  const struct {
    const char* name;
    double mix;
    int slider;
    const char* label;
  } cases[] = {
      {"unity at the right end", 10, 0, "0.0 dB"},
      {"mix 5", 5, -602, "-6.0 dB"},
      {"transmit gain 0.75", 7.5, -250, "-2.5 dB"},
      {"zero at the left end", 0, -2400, "-24.0 dB"},
      {"negative", -3, -2400, "-24.0 dB"},
      {"below -24 dB", 0.5, -2400, "-24.0 dB"},
      {"huge", 1e308, 0, "0.0 dB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedController loaded;
    int changes = 0;
    loaded.controller->onChange = [&](double) { ++changes; };
    loaded.controller->configure(true, QStringLiteral("Adjust Input Level"), c.mix);
    EXPECT_EQ(loaded.controller->slider()->value(), c.slider);
    EXPECT_EQ(loaded.controller->valueLabel()->text(), QString::fromLatin1(c.label));
    EXPECT_EQ(changes, 0);
  }
  LoadedController loaded;
  EXPECT_EQ(loaded.view->size(), QSize(280, 140));
  QSlider& slider = *loaded.controller->slider();
  EXPECT_EQ(slider.minimum(), -2400);
  EXPECT_EQ(slider.maximum(), 0);
  EXPECT_EQ(slider.tickInterval(), 600);
  EXPECT_EQ(slider.tickPosition(), QSlider::TicksBelow);
  EXPECT_TRUE(slider.hasTracking());
  loaded.controller->configure(true, QStringLiteral("Adjust Input Level"), 5);
  testing::saveImage(*loaded.view, "matrix-gain-popover");
  loaded.controller->configure(false, QStringLiteral("Adjust Output Level"), 10);
  EXPECT_TRUE(loaded.controller->removeButton()->isHidden());
  EXPECT_EQ(loaded.controller->helpLabel()->text(), QStringLiteral("Adjust Output Level"));
}

TEST(MatrixMixPopoverControllerTest, SliderSendsMixValuesNeverSilence) {
  LoadedController loaded;
  std::vector<double> sent;
  loaded.controller->onChange = [&](double mix) { sent.push_back(mix); };
  loaded.controller->configure(true, QStringLiteral("Adjust Input Level"), 10);
  QSlider& slider = *loaded.controller->slider();
  slider.setValue(-2400);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(sent.back(), 0.631, 0.0005);
  EXPECT_EQ(loaded.controller->valueLabel()->text(), QStringLiteral("-24.0 dB"));
  slider.setValue(-4);  // -0.04 dB
  EXPECT_EQ(loaded.controller->valueLabel()->text(), QStringLiteral("0.0 dB"));

  // Keys: arrows step 1 dB, Page Up/Down 6 dB.
  slider.setValue(-1200);
  const struct {
    Qt::Key key;
    int value;
  } keys[] = {{Qt::Key_Left, -1300}, {Qt::Key_Right, -1200}, {Qt::Key_PageDown, -1800}, {Qt::Key_PageUp, -1200}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    QTest::keyClick(&slider, k.key);
    EXPECT_EQ(slider.value(), k.value);
    EXPECT_NEAR(sent.back(), 10 * std::pow(10.0, k.value / 2000.0), 1e-9);
  }
  loaded.controller->onChange = nullptr;  // unset: only the label moves
  slider.setValue(-600);
  EXPECT_EQ(loaded.controller->valueLabel()->text(), QStringLiteral("-6.0 dB"));
}

TEST(MatrixPopoverWindowTest, PlacedBelowAboveAtTheEdgeBesideAndInside) {
  const QRect screen(0, 0, 1000, 800);
  const QSize size(280, 140);
  // Centred below the cell, 4 px down; kept 4 px inside the screen's edge.
  EXPECT_EQ(MatrixPopoverWindow::frameBelow(QRect(500, 300, 24, 24), size, screen), QRect(QPoint(371, 328), size));
  EXPECT_EQ(MatrixPopoverWindow::frameBelow(QRect(100, 100, 24, 24), size, screen), QRect(QPoint(4, 128), size));
  EXPECT_EQ(MatrixPopoverWindow::frameBelow(QRect(500, 700, 24, 24), size, screen).bottom(), 700 - 1 - 4);
  EXPECT_EQ(MatrixPopoverWindow::frameBeside(QRect(100, 100, 300, 400), QSize(170, 120), screen).left(), 404);
  EXPECT_EQ(MatrixPopoverWindow::frameBeside(QRect(700, 100, 290, 400), QSize(170, 120), screen).right(), 695);
}

class MatrixGainPopoverTest : public ::testing::Test {
 protected:
  // The matrix on the left 300 px; a plain widget on the right that counts
  // the presses it gets.
  MatrixGainPopoverTest() : bench(QSize(400, 300), QRect(0, 0, 300, 300)) {
    outside = new testing::Recording<QWidget>(bench.window.get());
    outside->setGeometry(300, 0, 100, 300);
    outside->show();
    MatrixBench::settle();
  }
  MatrixMixPopoverController* controller() { return bench.view().mixPopoverController(); }

  MatrixBench bench;
  testing::Recording<QWidget>* outside;
};

TEST_F(MatrixGainPopoverTest, OpensWithTheCellsValueAndReportsThroughTheConfig) {
  auto receive = bench.fields(testing::Mode::receive, 8, 8);
  receive.receiveMixes = {{{3, 2}, 5.0}};
  auto transmit = bench.fields(testing::Mode::transmit, 8, 8);
  transmit.transmitSourcesByOutput = {{4, 6}};
  transmit.transmitGainsByOutput = {{4, 0.75f}};
  struct Case {
    const char* name;
    const MatrixScrollViewRenderer::Fields& fields;
    QPointF at;
    const char* label;
    const char* help;
    bool remove;
  };
  const Case cases[] = {
      {"receive mix 5", receive, bench.cellCentre(2, 1), "-6.0 dB", "Adjust Input Level", true},
      {"receive unpatched", receive, bench.cellCentre(0, 0), "0.0 dB", "Adjust Input Level", false},
      {"transmit gain 0.75", transmit, bench.cellCentre(5, 3), "-2.5 dB", "Adjust Output Level", true},
      {"transmit column fed by another row", transmit, bench.cellCentre(0, 3), "0.0 dB", "Adjust Output Level",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.apply(c.fields);
    bench.press(c.at, Qt::RightButton);
    ASSERT_NE(controller(), nullptr);
    EXPECT_TRUE(bench.view().mixPopoverWindow()->isVisible());
    EXPECT_EQ(controller()->valueLabel()->text(), QString::fromLatin1(c.label));
    EXPECT_EQ(controller()->helpLabel()->text(), QString::fromLatin1(c.help));
    EXPECT_EQ(controller()->removeButton()->isHidden(), !c.remove);
    bench.press(c.at, Qt::RightButton);  // the same cell again closes it
    EXPECT_EQ(bench.view().mixPopoverWindow(), nullptr);
  }

  bench.apply(receive);
  bench.press(bench.cellCentre(2, 1), Qt::RightButton);
  controller()->slider()->setValue(-2400);
  ASSERT_EQ(bench.calls.mixes.size(), 1u);
  EXPECT_EQ(std::get<0>(bench.calls.mixes[0]), 3);
  EXPECT_EQ(std::get<1>(bench.calls.mixes[0]), 2);
  EXPECT_NEAR(std::get<2>(bench.calls.mixes[0]), 0.631, 0.0005);
  EXPECT_TRUE(bench.calls.toggles.empty());
}

TEST_F(MatrixGainPopoverTest, ARightClickElsewhereMovesItAndAnOutsidePressClosesIt) {
  bench.apply(bench.fields(testing::Mode::receive, 8, 8));
  bench.press(bench.cellCentre(1, 1), Qt::RightButton);
  QPointer<QWidget> first = bench.view().mixPopoverWindow();
  ASSERT_TRUE(first);
  bench.press(bench.cellCentre(4, 2), Qt::RightButton);
  EXPECT_EQ(bench.view().mixPopoverCell(), (MatrixCellKey{5, 3}));
  EXPECT_NE(bench.view().mixPopoverWindow(), first.data());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);

  // A real press through the window: the filter closes the pop-over and
  // the press still reaches the widget under it.
  QTest::mouseClick(bench.window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(350, 150));
  EXPECT_EQ(bench.view().mixPopoverWindow(), nullptr);
  EXPECT_EQ(outside->presses, 1);
}

TEST_F(MatrixGainPopoverTest, ControlClickOpensItAndAPlainClickClosesIt) {
  bench.apply(bench.fields(testing::Mode::receive, 8, 8));
  bench.press(bench.cellCentre(1, 1), Qt::LeftButton, Qt::ControlModifier);
  bench.release(bench.cellCentre(1, 1));
  EXPECT_EQ(bench.view().mixPopoverCell(), (MatrixCellKey{2, 2}));
  EXPECT_TRUE(bench.calls.toggles.empty());
  bench.click(bench.cellCentre(3, 3));
  EXPECT_EQ(bench.view().mixPopoverWindow(), nullptr);
  EXPECT_EQ(bench.calls.toggles, (std::vector<std::pair<int, int>>{{4, 4}}));
}

// A transmit cell the matrix shows as patched (the column's source is its
// row, whatever device it came from) must offer Remove and report that
// cell's channels, so the page can remove the route it stands for; the
// pop-over then closes.
TEST_F(MatrixGainPopoverTest, TransmitCellShownPatchedOffersRemoveForThatCell) {
  auto fields = bench.fields(testing::Mode::transmit, 8, 8);
  fields.transmitSourcesByOutput = {{1, 3}};
  bench.apply(fields);
  bench.press(bench.cellCentre(2, 0), Qt::RightButton);
  ASSERT_NE(controller(), nullptr);
  ASSERT_FALSE(controller()->removeButton()->isHidden());
  controller()->removeButton()->click();
  EXPECT_EQ(bench.calls.removals, (std::vector<std::pair<int, int>>{{3, 1}}));
  EXPECT_EQ(bench.view().mixPopoverWindow(), nullptr);
}

TEST_F(MatrixGainPopoverTest, EscapeClosesItAndDestroyingTheViewClosesItToo) {
  bench.apply(bench.fields(testing::Mode::receive, 8, 8));
  bench.press(bench.cellCentre(1, 1), Qt::RightButton);
  QWidget* window = bench.view().mixPopoverWindow();
  ASSERT_NE(window, nullptr);
  QTest::keyClick(controller()->slider(), Qt::Key_Escape);
  EXPECT_EQ(bench.view().mixPopoverWindow(), nullptr);

  bench.press(bench.cellCentre(1, 1), Qt::RightButton);
  QPointer<QWidget> open = bench.view().mixPopoverWindow();
  delete bench.host;
  bench.host = nullptr;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(open);
}

class ReceiveMixPopoverTest : public ::testing::Test {
 protected:
  ReceiveMixPopover& open(double mix) {
    harness.state->setReceiveMix(harness.id, 3, 5, mix);
    popover = std::make_unique<ReceiveMixPopover>(*harness.state, ReceiveMixEditor{harness.id, 3, 5},
                                                  [this] { ++selections; });
    return *popover;
  }
  std::optional<int> selectedPreset() {
    std::optional<int> selected;
    for (int i = 0; i < int(ReceiveMixPopover::kPresets.size()); ++i) {
      // The selected preset paints dark text on the accent pill.
      const QImage image = popover->presetButton(i)->grab().toImage();
      if (image.pixelColor(2, 11).rgb() == ViewPalette::accent().rgb()) selected = i;
    }
    return selected;
  }

  app::test::PatchHarness harness;
  std::unique_ptr<ReceiveMixPopover> popover;
  int selections = 0;
};

TEST_F(ReceiveMixPopoverTest, TitleIdentityAndSelectedPreset) {
  const struct {
    double mix;
    std::optional<int> preset;
  } cases[] = {{4.97, 5}, {4.94, std::nullopt}, {10, 10}, {0.03, 0}, {0.06, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mix);
    open(c.mix);
    EXPECT_EQ(selectedPreset(), c.preset);
  }
  testing::saveImage(*popover, "matrix-receive-mix-popover");
  EXPECT_EQ(popover->titleLabel()->text(), QStringLiteral("RX 3 -> OUT 5"));
  EXPECT_EQ(popover->titleLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(popover->width(), 170);
  EXPECT_EQ(popover->editor().id(), harness.id.uuidString() + ":3->5");

  harness.state->setReceiveMix(harness.id, 3, 5, 2.0);  // changed elsewhere: the selection follows
  EXPECT_EQ(selectedPreset(), 2);
}

TEST_F(ReceiveMixPopoverTest, ChoosingAPresetWritesItAndZeroRemovesTheCrosspoint) {
  open(5.0);
  popover->presetButton(5)->click();  // the selected one again: same value, still closes
  EXPECT_DOUBLE_EQ(harness.state->receiveMixValue(harness.id, 3, 5), 5.0);
  EXPECT_EQ(selections, 1);
  popover->presetButton(7)->click();
  EXPECT_DOUBLE_EQ(harness.state->receiveMixValue(harness.id, 3, 5), 7.0);
  popover->presetButton(0)->click();
  EXPECT_FALSE(harness.state->isReceivePatched(harness.id, 3, 5));
  EXPECT_EQ(selections, 3);
}

}  // namespace
}  // namespace ardvex::ui

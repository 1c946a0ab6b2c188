// The routing pages end to end: two studios linked on this machine (the
// patched-link harness: encrypted rows, stepped fake devices, real
// transports), each with its Receive and Transmit pages shown. The user
// clicks A's Transmit matrix (capture 3 -> channel 1) and B's Receive
// matrix (RX 1 -> OUT 5), and A's tone on A In 3 plays on B Out 5 alone;
// B's gain pop-over, its slider moved by keys to -6 dB, lowers it by 6 dB;
// a name typed on A's Transmit page reaches B and is imported there by
// "Name from Source".

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "ArdvexApp/state/routing/tests/PatchedLinkSound.h"
#include "ArdvexApp/state/routing/tests/ToneMeter.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixMixPopoverController.h"
#include "ArdvexApp/ui/matrix/MatrixPaneData.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/ReceivePage.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"
#include "ArdvexApp/ui/matrix/TransmitPage.h"
#include "platform/desktop/UiServices.h"

namespace ardvex::ui {
namespace {

using namespace std::chrono_literals;
using app::test::PatchedLink;
using app::test::PatchedLinkSound;
using app::test::StudioSide;
using Route = engine::PCMReceiveRoute;

// One page in a window of its own, shown and active while it is worked.
struct ShownPage {
  std::unique_ptr<QWidget> window;
  StreamMatrixView* page = nullptr;

  CrosspointMatrixView& matrix() const { return page->matrixHost().matrix(); }
  ChannelLabelsCardView& card() const { return page->splitView().labelsCard(); }
  ChannelLabelsPanelView& labels() const { return card().labelsPanel(); }

  void activate() const {
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  // The centre of the crosspoint of row channel `row` and column channel
  // `column` on the painted matrix (rows and columns found by channel).
  QPoint cell(int row, int column) const {
    const auto& c = matrix().config();
    const auto i = std::find(c.rowChannels.begin(), c.rowChannels.end(), row) - c.rowChannels.begin();
    const auto j = std::find(c.columnChannels.begin(), c.columnChannels.end(), column) - c.columnChannels.begin();
    EXPECT_LT(size_t(i), c.rowChannels.size()) << "no row for channel " << row;
    EXPECT_LT(size_t(j), c.columnChannels.size()) << "no column for channel " << column;
    const QPoint at(int(c.cellWidth * (double(j) + 0.5)), int(c.headerHeight + c.rowHeight * (double(i) + 0.5)));
    EXPECT_TRUE(matrix().visibleRegion().contains(at)) << "the cell is scrolled out of sight";
    return at;
  }
};

template <typename Page>
ShownPage show(StudioSide& side, QPoint at) {
  ShownPage shown;
  shown.window = std::make_unique<QWidget>();
  shown.window->setWindowTitle(QString::fromStdString(side.name));
  shown.window->setGeometry(QRect(at, QSize(1420, 760)));
  shown.page = new Page(*side.state, shown.window.get());
  shown.page->setGeometry(shown.window->rect());
  shown.window->show();
  // Presses find their window only on a screen.
  EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(shown.window->frameGeometry()))
      << "the screen is too small for the pages";
  EXPECT_TRUE(QTest::qWaitForWindowExposed(shown.window.get()));
  shown.activate();
  return shown;
}

void settleGui() {
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

// What B plays over 0.2 s after a settled 0.3 s: A's third tone on OUT 5
// (level in dBFS and frequency) and the loudest of the other outputs.
struct Heard {
  double levelDb = -300;
  double hz = 0;
  double othersLoudestDb = -300;  // the loudest of B's other outputs, RMS
};

Heard listenOnB(PatchedLinkSound& h) {
  h.run(0.3);
  const auto heard = h.listen(0.2);
  const app::test::ToneMeter meter;
  const double tone = PatchedLink::kToneHz[2];
  Heard result;
  for (size_t out = 1; out <= heard.b.size(); ++out) {
    const auto& played = heard.b[out - 1];
    EXPECT_GE(played.size(), 2 * meter.window) << "B Out " << out;
    if (played.size() < 2 * meter.window) continue;
    if (out == 5) {
      result.levelDb = meter.levelDb(played, tone);
      result.hz = meter.frequency(played, tone);
    } else {
      result.othersLoudestDb = std::max(result.othersLoudestDb, meter.rmsDb(played));
    }
  }
  return result;
}

class PatchedLinkPagesEndToEndTest : public ::testing::Test {
 protected:
  ~PatchedLinkPagesEndToEndTest() override {
    // The pages go before the states they read.
    for (ShownPage* shown : {&transmitA_, &receiveA_, &transmitB_, &receiveB_}) shown->window.reset();
  }

  // Both rows connected, engines running on the studios' devices, each
  // studio's pages on its row.
  void launch() {
    h_.connectLive();
    if (::testing::Test::HasFatalFailure()) return;
    for (StudioSide* side : {&h_.a, &h_.b}) side->state->setSelectedConnectionID(side->rowID());
    transmitA_ = show<TransmitPage>(h_.a, QPoint(20, 40));
    receiveA_ = show<ReceivePage>(h_.a, QPoint(20, 880));
    transmitB_ = show<TransmitPage>(h_.b, QPoint(1500, 40));
    receiveB_ = show<ReceivePage>(h_.b, QPoint(1500, 880));
    settleGui();
  }
  // The state's route debounce runs out and the engines take the routes.
  void settle() {
    settleGui();
    h_.settle();
    settleGui();
  }

  PatchedLinkSound h_;
  ShownPage transmitA_;
  ShownPage receiveA_;
  ShownPage transmitB_;
  ShownPage receiveB_;
};

TEST_F(PatchedLinkPagesEndToEndTest, ClicksCarryTheToneGainAndNameAcrossTheLink) {
  launch();
  if (HasFatalFailure()) return;
  const uint32_t fromA = PatchedLink::streamOf(h_.a);

  {
    SCOPED_TRACE("nothing patched yet");
    EXPECT_TRUE(transmitSourceMap(*h_.a.state, h_.a.rowID()).empty());
    for (size_t out = 1; out <= 8; ++out) EXPECT_TRUE(PatchedLink::output(h_.b, out).empty()) << out;
  }

  {
    SCOPED_TRACE("A's Transmit matrix: capture 3 -> channel 1");
    transmitA_.activate();
    QTest::mouseClick(&transmitA_.matrix(), Qt::LeftButton, Qt::NoModifier, transmitA_.cell(3, 1));
    settle();
    EXPECT_EQ(transmitSourceMap(*h_.a.state, h_.a.rowID()), (std::unordered_map<int, int>{{1, 3}}));
    EXPECT_EQ(transmitA_.matrix().config().transmitSourcesByOutput, (std::unordered_map<int, int>{{1, 3}}))
        << "the page shows the patch";
    const auto sent = PatchedLink::session(h_.a);
    EXPECT_EQ(sent.sendMap[0], 3);
    EXPECT_TRUE(std::all_of(sent.sendMap.begin() + 1, sent.sendMap.end(), [](int source) { return source == 0; }));
  }

  {
    SCOPED_TRACE("B's Receive matrix: RX 1 -> OUT 5");
    receiveB_.activate();
    QTest::mouseClick(&receiveB_.matrix(), Qt::LeftButton, Qt::NoModifier, receiveB_.cell(1, 5));
    settle();
    EXPECT_TRUE(h_.b.state->isReceivePatched(h_.b.rowID(), 1, 5));
    EXPECT_TRUE(receiveB_.matrix().config().receiveMixes.contains(MatrixCellKey{1, 5})) << "the page shows the patch";
    for (size_t out = 1; out <= 8; ++out) {
      EXPECT_EQ(PatchedLink::output(h_.b, out),
                out == 5 ? (std::vector<Route>{{fromA, 1, 1.0f, true}}) : std::vector<Route>{})
          << "B Out " << out;
    }
  }

  const double input = 20 * std::log10(PatchedLink::kToneAmplitude);
  const Heard full = listenOnB(h_);
  {
    SCOPED_TRACE("A In 3 heard on B Out 5 alone");
    EXPECT_NEAR(full.levelDb - input, 0.0, 0.05);
    EXPECT_NEAR(full.hz, PatchedLink::kToneHz[2], 0.01);
    EXPECT_LT(full.othersLoudestDb, -100);
  }

  {
    SCOPED_TRACE("B's gain pop-over: right-click, slider to -6 dB by keys");
    QTest::mouseClick(&receiveB_.matrix(), Qt::RightButton, Qt::NoModifier, receiveB_.cell(1, 5));
    settleGui();
    MatrixMixPopoverController* popover = receiveB_.matrix().mixPopoverController();
    ASSERT_NE(popover, nullptr) << "no pop-over opened";
    EXPECT_EQ(receiveB_.matrix().mixPopoverCell(), (MatrixCellKey{1, 5}));
    QSlider& slider = *popover->slider();
    // The pop-over takes the keys the user presses.
    EXPECT_TRUE(QTest::qWaitForWindowActive(receiveB_.matrix().mixPopoverWindow()));
    ASSERT_EQ(QApplication::focusWidget(), &slider);
    EXPECT_EQ(slider.value(), 0) << "a fresh patch is at 0 dB";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
    EXPECT_EQ(slider.value(), -600);
    EXPECT_NEAR(h_.b.state->receiveMixValue(h_.b.rowID(), 1, 5), 10 * std::pow(10.0, -6.0 / 20), 1e-9);
    // A second right-click on the cell closes it.
    QTest::mouseClick(&receiveB_.matrix(), Qt::RightButton, Qt::NoModifier, receiveB_.cell(1, 5));
    settle();
    EXPECT_EQ(receiveB_.matrix().mixPopoverController(), nullptr);
    EXPECT_NEAR(receiveB_.matrix().config().receiveMixes.at(MatrixCellKey{1, 5}), 10 * std::pow(10.0, -6.0 / 20), 1e-9)
        << "the page shows the new mix";
  }
  const Heard lowered = listenOnB(h_);
  {
    SCOPED_TRACE("6 dB lower");
    EXPECT_NEAR(lowered.levelDb - full.levelDb, -6.0, 0.1);
    EXPECT_NEAR(lowered.hz, PatchedLink::kToneHz[2], 0.01);
    EXPECT_LT(lowered.othersLoudestDb, -100);
  }

  {
    SCOPED_TRACE("a name typed on A's Transmit page, imported on B");
    transmitA_.activate();
    ConnectionCellTextFieldContainer* field = transmitA_.labels().fieldForChannel(1);
    ASSERT_NE(field, nullptr);
    QTest::mouseClick(&field->field(), Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), &field->field());
    QTest::keyClicks(&field->field(), QStringLiteral("Kick"));
    QTest::keyClick(&field->field(), Qt::Key_Return);
    settleGui();
    EXPECT_EQ(h_.a.state->transmitChannelLabel(1, h_.a.rowID()), "Kick");
    // The labels go out once their edits rest.
    h_.a.m.scheduler->advance(350ms);
    ASSERT_TRUE(h_.runUntil([&] { return h_.b.state->peerChannelLabel(1, h_.b.rowID()) == "Kick"; }, 10000))
        << "B never heard A's name";

    receiveB_.activate();
    settleGui();
    FormControlButton& import = receiveB_.card().importButton();
    ASSERT_TRUE(import.isVisible());
    h_.b.m.ui->alertAnswers.push_back({platform::UiServices::kFirstButtonResponse + 1, std::nullopt});
    QTest::mouseClick(&import, Qt::LeftButton);
    settleGui();
    ASSERT_EQ(h_.b.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h_.b.m.ui->alerts[0].message, "1 channel name will be imported from Studio A.");
    EXPECT_EQ(h_.b.state->receiveChannelLabel(1, h_.b.rowID()), "Kick");
    ConnectionCellTextFieldContainer* shown = receiveB_.labels().fieldForChannel(1);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->field().text(), "Kick");
  }
  EXPECT_TRUE(h_.bothConnected());
  EXPECT_EQ(h_.towardsB.rebases, 0);
  EXPECT_EQ(h_.towardsB.untapped, 0) << "B took audio the harness never saw A send: the waits were empty";
}

}  // namespace
}  // namespace ardvex::ui

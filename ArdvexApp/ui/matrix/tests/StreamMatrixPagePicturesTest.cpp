// Both pages whole at the window's size, as pictures in ui-images/, and
// both pages over a hostile configuration: they build, paint, take clicks
// and show peer and user texts literally.

#include <limits>

#include <QFile>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"
#include "ArdvexApp/ui/matrix/tests/MatrixPageTestSupport.h"

namespace ardvex::ui {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;
using testing::PageFixture;

// Shows whole pages over two kinds of state: a busy but ordinary session, and one filled with
// out-of-range numbers, wrongly typed settings and awkward texts. In both, the state and settings
// are filled first and show<>() builds the page over them, after which the window is grabbed or
// saved. session() begins with freshState(), so it can be called again for each picture. The
// second test also clicks the page and grabs it once more, to see that it still works after odd
// input.
class StreamMatrixPagePicturesTest : public PageFixture {
 protected:
  // Two rows, A receiving and selected; A patched along the diagonal, B
  // on the anti-diagonal; capture routes of both; meters moving.
  void session(int channels) {
    freshState();
    state_->setAudioDevices({testing::device(4, "Desk", channels, channels, 48000)});
    state_->setSelectedInputDeviceID(4);
    state_->setSelectedOutputDeviceID(4);
    const auto list = rows({"Studio A", "Studio B"});
    receiving(list[0].id);
    app::ReceiveCrosspoints crosspoints;
    for (int64_t c = 1; c <= channels; ++c) {
      // Each third channel gets mix 5 and the others 10, so the picture holds two different
      // values: channels 1 and 2 at 10, channel 3 at 5.
      app::ReceiveCrosspoint mine{list[0].id.uuidString(), c, c, c % 3 ? 10.0 : 5.0};
      app::ReceiveCrosspoint theirs{list[1].id.uuidString(), c, channels + 1 - c, 10};
      crosspoints.emplace(mine.id(), mine);
      // B runs the other way, with 8 channels from 1 to 8 down to 8 to 1. The test leaves out the
      // cell where both diagonals meet, which exists only for odd counts: with 9 channels, channel
      // 5 meets output 5.
      if (c != channels + 1 - c) crosspoints.emplace(theirs.id(), theirs);
    }
    state_->setReceiveCrosspoints(crosspoints);
    // Takes the odd inputs and feeds each to both connections: input 1 goes to A's channel 1 and
    // B's channel 2, input 3 to A's 3 and B's 4. The inner check keeps B's channel within the
    // count when it is odd.
    for (int64_t c = 1; c <= channels; c += 2) {
      const devices::InternalAudioEndpoint source{Kind::coreAudioInput, "uid-Desk", "Desk", c};
      state_->toggleTransmitPatch(source, transmitDestinationEndpoint(list[0].id, int(c)));
      if (c + 1 <= channels) state_->toggleTransmitPatch(source, transmitDestinationEndpoint(list[1].id, int(c + 1)));
    }
    app::LevelArray levels(app::kMeterChannels);
    // Levels climb from 0.0 to 0.9 and start over every ten channels, so neighbouring meters
    // differ: index 13 gets 0.3.
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = float(i % 10) / 10.0f;
    state_->setReceiveMeters(levels);
    state_->setLocalMeters(levels);
    state_->setReceiveChannelLabel("Kick", 1, list[0].id);
    state_->setReceiveChannelLabel("Snare & Top", 2, list[0].id);
    settle();
  }
};

TEST_F(StreamMatrixPagePicturesTest, BothPagesAtTheWindowSize) {
  for (int channels : {8, 128}) {
    for (bool transmit : {false, true}) {
      const std::string name = std::string(transmit ? "transmit" : "receive") + "-page-" + std::to_string(channels) +
                               "x" + std::to_string(channels);
      SCOPED_TRACE(name);
      session(channels);
      if (transmit) show<TransmitPage>();
      else show<ReceivePage>();
      settle();
      testing::saveImage(*window_, name);
      EXPECT_TRUE(QFile::exists(QStringLiteral(ARDVEX_UI_IMAGES_DIR "/") + QString::fromStdString(name) + ".png"));
      // The matrix pane is on screen and the labels show their meters' row count.
      EXPECT_GT(page_->matrixHost().width(), 100);
      // Holds in the 8-channel rounds too: the row count does not shrink to the device.
      EXPECT_EQ(page_->splitView().labelsCard().labelsPanel().config().channels.size(), 128u);
    }
  }
  // page_ is still the last page of the loops, transmit at 128 channels, which is what the
  // picture's name says.
  state_->setIsUILocked(true);
  settle();
  testing::saveImage(*window_, "transmit-page-128x128-locked");
}

TEST_F(StreamMatrixPagePicturesTest, HostileConfigurationBuildsPaintsAndTakesClicks) {
  // Contains tags and an entity, so a widget that took it for rich text would show bold text or
  // drop characters.
  const QString markup = QStringLiteral("<b>bold</b> &amp; <img src=x>");
  // Wraps a word in a right-to-left override and the mark that ends it, which reverses how the
  // word is drawn but not the stored string.
  const QString rtl = QStringLiteral("\u202Eevil\u202C name");
  const QString longLabel(10000, QLatin1Char('W'));
  for (bool transmit : {false, true}) {
    SCOPED_TRACE(transmit ? "transmit" : "receive");
    freshState();
    // A huge number where a boolean belongs. These settings are stored before show<>(), so the
    // page meets them while it is being built.
    for (const char* key : {"receiveConnectionsCollapsed", "transmitConnectionsCollapsed"})
      settings().setValue(key, 1e308);
    for (const char* key : {"receiveConnectionsExpandedWidth", "transmitConnectionsExpandedWidth",
                            "receiveLabelsPaneWidth", "transmitLabelsPaneWidth"})
      settings().setValue(key, 1e308);
    // Text where a number belongs.
    for (const char* key : {"receiveConnectionsCollapsedWidth", "transmitConnectionsCollapsedWidth"})
      settings().setValue(key, "narrow");
    devices(16, 16);
    const auto list = rows({"A", "B"});
    const std::string a = list[0].id.uuidString();
    app::ReceiveCrosspoints crosspoints;
    const int64_t big = std::numeric_limits<int32_t>::max();
    // Does not fit 32 bits: its low 32 bits are all zero, so a careless narrowing would turn it
    // into channel 0.
    const int64_t huge = int64_t{1} << 40;
    // Covers zero, negative, the largest 32-bit value, values beyond 32 bits and a channel past
    // the 128 the pages list, each on both connections. No entry touches cell (2, 2), which the
    // click further down needs empty.
    for (auto [rx, out, mix] : {std::tuple<int64_t, int64_t, double>{0, 0, 1e308}, {-1, -1, -1e308}, {big, 1, 10},
                                {1, big, 10}, {3, huge, 10}, {-huge, 4, 10}, {2, 500, 7}}) {
      app::ReceiveCrosspoint x{a, rx, out, mix};
      crosspoints.emplace(x.id(), x);
      app::ReceiveCrosspoint y{list[1].id.uuidString(), rx, out, mix};
      crosspoints.emplace(y.id(), y);
    }
    state_->setReceiveCrosspoints(crosspoints);
    // The largest value here is the 32-bit maximum, so int(channel) below keeps it unchanged.
    for (int64_t channel : {int64_t{0}, int64_t{-1}, big, int64_t{500}}) {
      const devices::InternalAudioEndpoint source{Kind::coreAudioInput, "uid-In", "In", channel};
      state_->bridgeRouting().toggleRoute(source, transmitDestinationEndpoint(list[0].id, 500));
      state_->bridgeRouting().toggleRoute(source, transmitDestinationEndpoint(list[0].id, int(channel)));
      state_->bridgeRouting().toggleRoute(source, transmitDestinationEndpoint(list[1].id, int(channel)));
    }
    state_->setReceiveChannelLabel(markup.toStdString(), 1, list[0].id);
    state_->setReceiveChannelLabel(rtl.toStdString(), 2, list[0].id);
    state_->setReceiveChannelLabel(longLabel.toStdString(), 3, list[0].id);
    state_->setTransmitChannelLabel(markup.toStdString(), 1, list[0].id);
    state_->setTransmitChannelLabel(rtl.toStdString(), 2, list[0].id);
    state_->setTransmitChannelLabel(longLabel.toStdString(), 3, list[0].id);
    // The casts give both branches one type; pointers to two sibling pages have no common type for
    // the conditional.
    StreamMatrixView* page = transmit ? static_cast<StreamMatrixView*>(&show<TransmitPage>())
                                      : static_cast<StreamMatrixView*>(&show<ReceivePage>());
    EXPECT_FALSE(window_->grab().toImage().isNull());
    // The collapse button stays on the page however wide the stored pane.
    EXPECT_LT(page->collapseButton().geometry().right(), 12 + 10001);
    // Labels show literally in plain fields.
    auto& panel = page->splitView().labelsCard().labelsPanel();
    // The config must hold the text for each channel; at() throws if the label is gone. The field
    // is checked only where the panel has one for that channel.
    for (auto [channel, text] : {std::pair{1, markup}, {2, rtl}, {3, longLabel}}) {
      SCOPED_TRACE(channel);
      EXPECT_EQ(panel.config().labels.at(channel), text);
      if (ConnectionCellTextFieldContainer* field = panel.fieldForChannel(channel)) {
        EXPECT_EQ(field->field().text(), text);
      }
    }
    // A click on cell (2, 2) patches it; the page lives on.
    CrosspointMatrixView& matrix = page->matrixHost().matrix();
    // One and a half cells in and one and a half rows of 24 below the header is the middle of the
    // second column and row. The event goes straight to the matrix, so the scroll position does
    // not matter.
    const double cellWidth = matrix.config().cellWidth;
    QTest::mouseClick(&matrix, Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(cellWidth * 1.5), int(matrix.config().headerHeight + 24 * 1.5)));
    settle();
    // The click toggles, so it patches only because the cell started empty; channel 2's stored
    // crosspoint goes to output 500.
    if (transmit) EXPECT_EQ(transmitSourceMap(*state_, list[0].id).at(2), 2);
    else EXPECT_TRUE(state_->isReceivePatched(list[0].id, 2, 2));
    QTest::mouseClick(&page->splitView(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 60));
    settle();
    EXPECT_FALSE(window_->grab().toImage().isNull());
    testing::saveImage(*window_, std::string(transmit ? "transmit" : "receive") + "-page-hostile");
  }
}

}  // namespace
}  // namespace ardvex::ui

/*
 * Checks the labels card from outside: where its title, import button and panel land for given
 * sizes, and when a click on the button reaches the callback. The geometry cases run on a fresh
 * card each, the click test on one card in a host window.
 */
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"

#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"

namespace ardvex::ui {
namespace {

// The title keeps 10 px free on each side: 300 - 20 = 280 wide alone, and nothing at width 20.
// With the button at x 142 it ends at 132. The button is centred in the title bar, (42 - 24) / 2 =
// 9, but never above the top, so a 20 px bar gives 0 and not -2. The panel takes the height left,
// 200 - 42 = 158, and 0 when the card is lower than the bar.
TEST(ChannelLabelsCard, TitleButtonAndPanelGeometry) {
  struct Case {
    const char* name;
    QSize size;
    double toolbarHeight;
    bool button;
    QRectF title;
    QRect buttonFrame;  // empty: not checked
    QRect panel;
  };
  const Case cases[] = {
      {"hidden button, 20 wide: no title", {20, 200}, 42, false, QRectF(), {}, {0, 42, 20, 158}},
      {"hidden button, 300 wide", {300, 200}, 42, false, QRectF(10, 0, 280, 42), {}, {0, 42, 300, 158}},
      {"button: title stops before it", {300, 200}, 42, true, QRectF(10, 0, 122, 42), {142, 9, 160, 24},
       {0, 42, 300, 158}},
      {"short title bar: button at the top", {300, 200}, 20, true, QRectF(10, 0, 122, 20), {142, 0, 160, 24},
       {0, 20, 300, 180}},
      {"card lower than its title bar", {300, 30}, 42, true, QRectF(10, 0, 122, 42), {142, 9, 160, 24},
       {0, 42, 300, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLabelsCardView card;
    // Lets show() run the layout without a window appearing on the screen.
    card.setAttribute(Qt::WA_DontShowOnScreen);
    card.resize(c.size);
    card.show();
    card.setToolbarHeight(c.toolbarHeight);
    card.setImportButtonShown(c.button);
    EXPECT_EQ(card.titleRect(), c.title);
    if (!c.buttonFrame.isEmpty()) {
      EXPECT_EQ(card.importButton().geometry(), c.buttonFrame);
    }
    EXPECT_EQ(card.importButton().isHidden(), !c.button);
    EXPECT_EQ(card.labelsPanel().geometry(), c.panel);
    card.grab();  // paints at any size
  }
}

TEST(ChannelLabelsCard, NameFromSourceRunsTheCallbackWhenThereIsOne) {
  auto* card = new ChannelLabelsCardView;
  std::unique_ptr<QWidget> host = testing::hostFor(card, QRect(0, 0, 320, 300));
  card->setImportButtonShown(true);
  EXPECT_EQ(card->title(), QStringLiteral("Channels"));
  EXPECT_EQ(card->importButton().text(), QStringLiteral("Name from Source"));
  EXPECT_EQ(card->importButton().toolTip(),
            QStringLiteral("Import the channel names that the remote Ardvex is advertising into the Channel Name "
                           "column."));
  QTest::mouseClick(&card->importButton(), Qt::LeftButton);  // no callback: nothing happens
  int imports = 0;
  card->setOnImportFromSource([&] { ++imports; });
  QTest::mouseClick(&card->importButton(), Qt::LeftButton);
  EXPECT_EQ(imports, 1);
  // Taking the callback away must silence the button again, so the count stays at 1.
  card->setOnImportFromSource(nullptr);
  QTest::mouseClick(&card->importButton(), Qt::LeftButton);
  EXPECT_EQ(imports, 1);
  testing::saveImage(*card, "channel-labels-card");
}

}  // namespace
}  // namespace ardvex::ui

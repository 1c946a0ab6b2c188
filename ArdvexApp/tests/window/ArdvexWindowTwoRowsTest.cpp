// Two rows talking: the window's program (in this process, in a network
// namespace of its own) and a built `ardvex` as the other studio's
// computer (in the other namespace, joined by a veth pair, set up by its
// files), both on the private PipeWire with tones played into each capture
// device. The user types the row in the window (name, address, port,
// password), switches it on and encrypts it, chooses the capture and
// playback devices and paints 1:1 patches: the row's status dot turns
// green, and the meters of the patched channels move on both routing
// pages (the window's own capture on Transmit, the other studio's stream
// on Receive). Pictures land in ui-images/ (window-two-rows-*.png).

#include <algorithm>
#include <vector>

#include <QImage>

#include "ArdvexApp/tests/window/WindowProgram.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"

namespace ardvex::ui {
namespace {

using namespace testing;

constexpr int kBoundMillis = 30000;
constexpr int kPatchedChannels = 2;
// A tone at -12 dBFS shows far above this; an idle input shows nothing.
constexpr float kMovingLevel = 0.05f;

// What the shown page's channel meters read for the patched channels, when
// the panel draws them live; empty otherwise.
std::vector<float> shownLevels(StreamMatrixView& page) {
  const ChannelLabelsPanelView::Config& shown = page.splitView().labelsCard().labelsPanel().config();
  std::vector<float> levels;
  if (!shown.isLive) return levels;
  for (int channel = 1; channel <= kPatchedChannels; ++channel) {
    const auto level = shown.levels.find(channel);
    levels.push_back(level == shown.levels.end() ? 0.0f : level->second);
  }
  return levels;
}

// Shows the page and waits, within the bound, until the meters of the
// patched channels move.
::testing::AssertionResult metersMove(Program& program, const QString& page) {
  program.showPage(page);
  std::vector<float> levels;
  const bool moved = QTest::qWaitFor(
      [&] {
        levels = shownLevels(program.page<StreamMatrixView>());
        return !levels.empty() &&
               std::all_of(levels.begin(), levels.end(), [](float level) { return level > kMovingLevel; });
      },
      kBoundMillis);
  if (moved) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << page.toStdString() << " shows levels " << ::testing::PrintToString(levels);
}

TEST_F(ArdvexWindowTest, TwoRowsTypedInTheWindowTalkToEachOther) {
  test::NetworkPair network;
  if (!network.skipReason().empty()) GTEST_SKIP() << network.skipReason();
  test::StudioDevices devices(0.5);
  ASSERT_EQ(devices.problem(), "");

  // The other studio: its row names this one, 2 channels patched 1:1 both
  // ways, on the default port in its own namespace.
  test::StudioConfig studio{"Studio B", "Studio A", test::NetworkPair::kAddressA, "tworows",
                            test::StudioDevices::kBIn, test::StudioDevices::kBOut};
  studio.channels = kPatchedChannels;
  test::ProgramHome otherHome;
  otherHome.write(test::configurationOf(studio));
  test::RunningProgram other(ARDVEX_PROGRAM, network.b(), otherHome, pipewire_.runtimeDirectory(), "C.UTF-8");
  ASSERT_TRUE(other.started());

  // This studio: only its local name set before; it too listens on the
  // default port, alone in its namespace.
  Computer computer;
  computer.enter();
  app::ConnectConfiguration mine;
  mine.localName = "Studio A";
  computer.home.write(mine);
  test::EnteredNetworkNamespace here(network.a());
  ASSERT_TRUE(here.entered());

  Program program;
  program.launch();
  if (HasFatalFailure()) return;

  program.showPage(QStringLiteral("Connections"));
  QAbstractButton* add = buttonNamed(program.window(), QStringLiteral("Add Connection"));
  ASSERT_NE(add, nullptr);
  // The first run's empty row takes the connection: "+" selects it.
  ASSERT_EQ(program.state().connections().size(), 1u);
  click(*add);
  settle();
  ASSERT_EQ(program.state().connections().size(), 1u);
  const int row = 0;
  const app::Uuid id = program.state().connections().front().id;
  program.typeIntoCell(row, ConnectionColumn::name, QStringLiteral("Studio B"));
  key(Qt::Key_Tab);
  settle();
  program.typeIntoCell(row, ConnectionColumn::host, QString::fromLatin1(test::NetworkPair::kAddressB));
  key(Qt::Key_Tab);
  settle();
  program.typeIntoCell(row, ConnectionColumn::port, QStringLiteral("32102"));
  key(Qt::Key_Tab);
  settle();
  program.typeIntoCell(row, ConnectionColumn::password, QStringLiteral("tworows"));
  key(Qt::Key_Return);
  settle();
  click(program.rows(), program.toggle(row, ConnectionColumn::encryption));
  settle();
  click(program.rows(), program.toggle(row, ConnectionColumn::enabled));
  settle();
  {
    const app::ArdvexConnection& typed = program.state().connections().at(size_t(row));
    EXPECT_EQ(typed.name, "Studio B");
    EXPECT_EQ(typed.host, test::NetworkPair::kAddressB);
    EXPECT_EQ(typed.password, "tworows");
    EXPECT_TRUE(typed.enabled);
    EXPECT_TRUE(typed.encryption);
  }

  program.showPage(QStringLiteral("Transmit"));
  chooseDevice(program.page<StreamMatrixView>(), QStringLiteral("E2E A In"));
  paintOneToOne(program.page<StreamMatrixView>(), kPatchedChannels);
  EXPECT_EQ(program.state().transmitPatchedChannels(id), (std::vector<int64_t>{1, 2}));
  program.showPage(QStringLiteral("Receive"));
  chooseDevice(program.page<StreamMatrixView>(), QStringLiteral("E2E A Out"));
  paintOneToOne(program.page<StreamMatrixView>(), kPatchedChannels);
  EXPECT_EQ(program.state().receiveCrosspoints().size(), size_t(kPatchedChannels));
  if (HasFatalFailure()) return;

  // The row's dot, as painted, is the connected green.
  program.showPage(QStringLiteral("Connections"));
  const QPoint dot = program.rows().cellRect(row * ConnectionsTableRowsView::kRowHeight, ConnectionColumn::status).center().toPoint();
  ASSERT_TRUE(program.rows().visibleRegion().contains(dot)) << "the status column is out of sight";
  QColor painted;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        painted = program.rows().grab().toImage().pixelColor(dot);
        return painted.rgb() == ViewPalette::statusGreen().rgb();
      },
      kBoundMillis))
      << "the dot is " << painted.name().toStdString() << ", the row says "
      << program.state().connections().at(size_t(row)).statusDisplayText() << "; the other program said:\n"
      << other.seen();
  saveStep(program.window(), "window-two-rows-01-connected");

  // The other studio's stream moves the Receive page's meters, and this
  // studio's capture the Transmit page's.
  EXPECT_TRUE(metersMove(program, QStringLiteral("Receive"))) << "the other program said:\n" << other.seen();
  saveStep(program.window(), "window-two-rows-02-receive");
  EXPECT_TRUE(metersMove(program, QStringLiteral("Transmit")));
  saveStep(program.window(), "window-two-rows-03-transmit");

  program.shell->terminateWithoutAsking();
  settle();
  EXPECT_EQ(other.stop(), 0) << other.seen();
}

}  // namespace
}  // namespace ardvex::ui

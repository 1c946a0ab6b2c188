// The Connections page end to end, worked as a new user would: two studios
// on this machine, each with its page over its own state object. On each
// page the user clicks Add, types the other studio's name (the peer's
// handshake names the row it expects), address and port into the new row's
// cells, and switches the row on. Both rows then turn green, read
// "Connected" and show a ping.

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"
#include "ArdvexApp/ui/connections/ConnectionsView.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {
namespace {

using namespace std::chrono_literals;
using C = ConnectionColumn;

// The states' clock: their timers are the shared fake ones, fired only when
// the test steps them, but the time they read is this machine's monotonic
// clock itself. A probe's answer is stamped on arrival by that clock, so a
// time read off the stepped fake would run ahead of it within a few steps
// and every round trip would come out negative and be thrown away: the ping
// then showed only on a machine slow enough to trail the steps.
class SteppedTimersScheduler final : public platform::Scheduler {
 public:
  explicit SteppedTimersScheduler(std::shared_ptr<platform::FakeScheduler> fake) : fake_(std::move(fake)) {}
  Clock::time_point now() const override { return Clock::now(); }
  std::time_t wallClockNow() const override { return fake_->wallClockNow(); }
  int64_t wallClockMilliseconds() const override { return fake_->wallClockMilliseconds(); }
  std::unique_ptr<Timer> repeating(std::chrono::milliseconds period, std::function<void()> callback) override {
    return fake_->repeating(period, std::move(callback));
  }
  std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
    return fake_->singleShot(delay, std::move(callback));
  }

 private:
  std::shared_ptr<platform::FakeScheduler> fake_;
};

app::test::TwoStateOptions onSteppedTimers(std::shared_ptr<SteppedTimersScheduler>& clock) {
  app::test::TwoStateOptions options;
  options.configurePlatform = [&clock](app::test::StudioSide& side, app::BridgeAppStatePlatform& platform) {
    if (!clock) clock = std::make_shared<SteppedTimersScheduler>(side.m.scheduler);
    platform.scheduler = clock;
  };
  return options;
}

struct StudioPage {
  std::unique_ptr<QWidget> window;
  ConnectionsView* page = nullptr;

  ConnectionsTableRowsView& rows() { return page->table().rowsView(); }
  QPointF centre(C column) { return rows().cellRect(0, column).center(); }
};

class ConnectionsPageEndToEndTest : public ::testing::Test {
 protected:
  ~ConnectionsPageEndToEndTest() override {
    // The pages go before the states they read.
    pageA_.window.reset();
    pageB_.window.reset();
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // Both studios as after their first launch: no rows, connections
  // started.
  void launch() {
    for (auto* side : {&h_.a, &h_.b}) {
      side->state->setConnections({});
      side->state->setSelectedConnectionID(std::nullopt);
    }
    h_.startBoth();
    settle();
  }

  StudioPage show(app::test::StudioSide& side, QPoint at) {
    StudioPage shown;
    shown.window = std::make_unique<QWidget>();
    shown.window->setWindowTitle(QString::fromStdString(side.name));
    shown.window->setGeometry(QRect(at, QSize(1420, 760)));
    shown.page = new ConnectionsView(*side.state, shown.window.get());
    shown.page->setGeometry(shown.window->rect());
    shown.window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(shown.window.get()));
    shown.window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(shown.window.get()));
    return shown;
  }

  // Click the cell, type, Return: the text goes through the cell editor.
  static void typeIntoCell(StudioPage& shown, C column, const std::string& text) {
    QTest::mouseClick(&shown.rows(), Qt::LeftButton, Qt::NoModifier,
                      shown.rows().textFrame(0, column).center().toPoint());
    QWidget* editor = QApplication::focusWidget();
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(editor, &shown.rows()) << "the cell opened no editor";
    QTest::keyClicks(editor, QString::fromStdString(text));
    QTest::keyClick(editor, Qt::Key_Return);
    settle();
  }

  // Add a row for `peer` on `side`'s page, as a user does.
  void addPeer(app::test::StudioSide& side, StudioPage& shown, const app::test::StudioSide& peer) {
    SCOPED_TRACE(side.name);
    QTest::mouseClick(&shown.page->addButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(side.state->connections().size(), 1u);
    ASSERT_EQ(shown.rows().config().connections.size(), 1u);
    typeIntoCell(shown, C::name, peer.name);
    typeIntoCell(shown, C::host, peer.host);
    typeIntoCell(shown, C::port, std::to_string(h_.port));
    QTest::mouseClick(&shown.rows(), Qt::LeftButton, Qt::NoModifier,
                      shown.rows().toggleRect(0, C::enabled).center().toPoint());
    settle();
    const app::ArdvexConnection& row = side.row();
    EXPECT_EQ(row.name, peer.name);
    EXPECT_EQ(row.host, peer.host);
    EXPECT_EQ(row.port, std::to_string(h_.port));
    EXPECT_TRUE(row.enabled);
  }

  // What the user reads on a page's only row: the dot's colour on a grab,
  // the status tooltip and the ping cell (empty while the row is not live).
  struct Shown {
    QColor dot;
    QString status;
    QString ping;
  };
  static Shown shownOn(StudioPage& shown) {
    const QPointF dot = shown.centre(C::status);
    const QImage grab = shown.rows().grab(QRect(dot.toPoint() - QPoint(1, 1), QSize(3, 3))).toImage();
    const app::ArdvexConnection& row = shown.rows().config().connections.at(0);
    return {grab.pixelColor(1, 1), shown.rows().toolTipText(dot),
            ConnectionsTableRowsView::isLive(row) ? shown.rows().config().latencyText(row) : QString()};
  }
  static bool showsLink(StudioPage& shown) {
    const Shown now = shownOn(shown);
    bool isNumber = false;
    now.ping.toDouble(&isNumber);
    return now.dot.rgb() == ViewPalette::statusGreen().rgb() && now.status == QStringLiteral("Connected") && isNumber;
  }

  // Every latency probe the side sent has had its answer.
  static bool probesAnswered(app::test::StudioSide& side) {
    const auto& all = side.state->runtimeTables().outstandingLinkProbeTimestampsByConnectionID;
    auto found = all.find(side.rowID());
    return found == all.end() || found->second.empty();
  }

  std::shared_ptr<SteppedTimersScheduler> clock_;
  app::test::TwoStateHarness h_{onSteppedTimers(clock_)};
  StudioPage pageA_;
  StudioPage pageB_;
};

TEST_F(ConnectionsPageEndToEndTest, TwoNewUsersAddEachOtherAndSeeTheLinkUp) {
  launch();
  pageA_ = show(h_.a, QPoint(0, 0));
  addPeer(h_.a, pageA_, h_.b);
  pageB_ = show(h_.b, QPoint(0, 800));
  addPeer(h_.b, pageB_, h_.a);
  if (HasFatalFailure()) return;

  // The handshake runs on the transports' own clock; the probes that give
  // the ping run on the states' fake timers, stepped a second at a time once
  // each second's probes have their answers (or were dropped as out of
  // range).
  const auto bothShowLink = [&] {
    settle();
    return showsLink(pageA_) && showsLink(pageB_);
  };
  ASSERT_TRUE(h_.runUntil([&] { return h_.bothConnected(); }, 20000))
      << h_.a.row().statusDisplayText() << " / " << h_.b.row().statusDisplayText();
  bool linked = bothShowLink();
  for (int second = 0; second < 300 && !linked; ++second) {
    h_.a.m.scheduler->advance(1s);
    h_.runUntil([&] { return probesAnswered(h_.a) && probesAnswered(h_.b); }, 5000);
    linked = bothShowLink();
  }
  for (StudioPage* shown : {&pageA_, &pageB_}) {
    const Shown now = shownOn(*shown);
    SCOPED_TRACE(shown->window->windowTitle().toStdString());
    EXPECT_EQ(now.dot.rgb(), ViewPalette::statusGreen().rgb());
    EXPECT_EQ(now.status.toStdString(), "Connected");
    bool isNumber = false;
    const double ms = now.ping.toDouble(&isNumber);
    EXPECT_TRUE(isNumber) << now.ping.toStdString();
    EXPECT_GE(ms, 0.0);
  }
  EXPECT_TRUE(linked);
}

}  // namespace
}  // namespace ardvex::ui

/*
 * Drives the whole workspace view through its fixture, mostly with real mouse events, and checks
 * what the header, sidebar, page area and microphone banner then show. Each test builds its own
 * fixture, so lock state, recorded alerts and the shown page do not carry over between tests.
 * Dialogs are not shown to a person: a test queues answers in the fake UI services first, acts,
 * and then reads the alerts recorded there. Several tests also save an image of the view.
 */
#include <cmath>

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>

#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/matrix/StreamMatrixView.h"
#include "ArdvexApp/ui/workspace/ArdvexPageHeader.h"
#include "ArdvexApp/ui/workspace/ArdvexSidebar.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"
#include "ArdvexApp/ui/workspace/MicrophoneDeniedBanner.h"
#include "ArdvexApp/ui/workspace/tests/WorkspaceTestSupport.h"

namespace ardvex::ui::testing {
namespace {

using app::MicrophoneAccess;
using app::WorkspaceTab;

const QString kUnlockedTip =
    "Lock the interface with a PIN so settings can't be changed during a show. Audio keeps running.";
const QString kLockedTip =
    "Ardvex is locked. Click and enter the PIN to unlock. Restarting the app also clears the lock.";

QString tabName(WorkspaceTab tab) { return QString::fromUtf8(app::rawValue(tab)); }

// The fixture lives across both passes: all tabs are visited unlocked, then the interface is
// locked once and they are visited again. The unlocked pass has to come first, since nothing here
// unlocks.
TEST(ContentViewTest, HeaderTextsFollowTabAndLock) {
  struct Case {
    WorkspaceTab tab;
    const char* title;
    const char* subtitle;
    const char* page;
  };
  const Case cases[] = {
      {WorkspaceTab::general, "General Settings", "Local Ardvex Preferences for Network, Audio, and Startup",
       "GeneralSettingsView"},
      {WorkspaceTab::connections, "Connections", "Connect to Other Ardvex Users and Monitor Live Metrics",
       "ConnectionsView"},
      {WorkspaceTab::receive, "Receive", "Patch Incoming Channels to Output Audio Device", "ReceivePage"},
      {WorkspaceTab::transmit, "Transmit", "Patch Input Channels from Audio Device to Ardvex Outputs", "TransmitPage"},
  };
  WorkspaceFixture f;
  auto& header = f.view->header();
  for (bool locked : {false, true}) {
    if (locked) f.lock();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.title) + (locked ? " locked" : " unlocked"));
      // The sidebar switches pages whatever the lock.
      QTest::mouseClick(&f.view->sidebar().tabRow(c.tab), Qt::LeftButton);
      EXPECT_EQ(f.state->workspaceTab(), c.tab);
      EXPECT_EQ(ArdvexPageHeader::title(f.state->workspaceTab()), c.title);
      EXPECT_EQ(header.paintedSubtitle(), c.subtitle);
      EXPECT_EQ(f.view->page().objectName(), c.page);
      // These casts check the type of the page as well as its object name: General has its own
      // class, while Receive and Transmit share the matrix view and differ in its mode.
      EXPECT_EQ(dynamic_cast<GeneralSettingsView*>(&f.view->page()) != nullptr, c.tab == WorkspaceTab::general);
      auto* matrixPage = dynamic_cast<StreamMatrixView*>(&f.view->page());
      EXPECT_EQ(matrixPage != nullptr, c.tab == WorkspaceTab::receive || c.tab == WorkspaceTab::transmit);
      if (matrixPage) {
        EXPECT_EQ(matrixPage->mode() == StreamMatrixMode::receive, c.tab == WorkspaceTab::receive);
      }
      EXPECT_TRUE(header.lockButton().isEnabled());
      EXPECT_EQ(header.lockButton().toolTip(), locked ? kLockedTip : kUnlockedTip);
      EXPECT_EQ(header.lockButton().accessibleName(), locked ? "Unlock interface" : "Lock interface");
      // Lets pending layout and paint events run, so the saved image shows the page just selected.
      QApplication::processEvents();
      saveImage(*f.view, "workspace-" + tabName(c.tab).toLower().replace(' ', '-').toStdString() +
                             (locked ? "-locked" : "-unlocked"));
    }
  }
}

TEST(ContentViewTest, SelectingTheShownTabKeepsItsPage) {
  WorkspaceFixture f;
  // Only the address is kept, for comparing. It must not be dereferenced after the tab changes, as
  // the page behind it is then gone.
  QWidget* general = &f.view->page();
  QTest::mouseClick(&f.view->sidebar().tabRow(WorkspaceTab::general), Qt::LeftButton);
  EXPECT_EQ(&f.view->page(), general);
  // A page shown again is a new one, from its defaults.
  QTest::mouseClick(&f.view->sidebar().tabRow(WorkspaceTab::receive), Qt::LeftButton);
  QTest::mouseClick(&f.view->sidebar().tabRow(WorkspaceTab::general), Qt::LeftButton);
  // Checks the type and not that the address differs from the first page's, because a new page may
  // be allocated where the old one was.
  EXPECT_NE(dynamic_cast<GeneralSettingsView*>(&f.view->page()), nullptr);
  // One page in the area: the ones left are gone from it.
  EXPECT_EQ(f.view->page().parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1u);
}

// Each case clicks the lock button once with one prepared answer. The first alert is the PIN
// prompt itself and the second, if there is one, is the complaint about the entry. A cancelled
// prompt leaves the lock as it was and raises no second alert. When unlocking, a differing
// confirmation counts as a wrong PIN, with no message of its own.
TEST(ContentViewTest, LockButtonGoesThroughTheStateDialogs) {
  using Answer = platform::UiServices::AlertAnswer;
  struct Case {
    const char* name;
    bool startLocked;
    Answer answer;
    std::string followUp;  // the alert after the prompt, if any
    bool lockedAfter;
  };
  const Case cases[] = {
      {"lock", false, typedPINs("2468", "2468"), "", true},
      {"lock mismatch", false, typedPINs("2468", "2469"), "Lock Ardvex / PIN and confirmation do not match.", false},
      {"lock empty", false, typedPINs("", ""), "Lock Ardvex / PIN cannot be empty.", false},
      {"lock cancel", false, cancelled(), "", false},
      {"unlock", true, typedPINs("1234", "1234"), "", false},
      {"unlock wrong PIN", true, typedPINs("4321", "4321"), "Unlock Ardvex / Incorrect PIN.", true},
      {"unlock empty", true, typedPINs("", ""), "Unlock Ardvex / Incorrect PIN.", true},
      {"unlock mismatch", true, typedPINs("1234", "1235"), "Unlock Ardvex / Incorrect PIN.", true},
      {"unlock cancel", true, cancelled(), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceFixture f;
    if (c.startLocked) f.lock();
    // Counted after the optional lock, so that alerts raised while setting up the case are not
    // taken for the result of the click.
    const size_t before = f.machine.ui->alerts.size();
    f.machine.ui->alertAnswers = {c.answer};
    QTest::mouseClick(&f.view->header().lockButton(), Qt::LeftButton);
    const auto alerts = f.alertsSince(before);
    ASSERT_FALSE(alerts.empty());
    // Alerts read as "title / message", and only the title of the prompt is compared. Without the
    // separator find gives npos and substr returns the whole string, which then fails the
    // comparison with a readable value.
    EXPECT_EQ(alerts[0].substr(0, alerts[0].find(" / ")), c.startLocked ? "Unlock Ardvex" : "Lock Ardvex");
    EXPECT_EQ(alerts.size() > 1 ? alerts[1] : std::string(), c.followUp);
    EXPECT_EQ(f.state->isUILocked(), c.lockedAfter);
    EXPECT_EQ(f.view->header().lockButton().toolTip(), c.lockedAfter ? kLockedTip : kUnlockedTip);
    // The General page follows the lock at once.
    auto* page = dynamic_cast<GeneralSettingsView*>(&f.view->page());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->controls().login->isEnabled(), !c.lockedAfter);
  }
}

TEST(ContentViewTest, SidebarWidthIsTheWidestTitlePlus76) {
  const QFontMetricsF metrics(ViewFonts::system(15, QFont::DemiBold));
  double widest = 0;
  for (const char* title : {"General", "Connections", "Receive", "Transmit"}) {
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromLatin1(title)));
  }
  // With DejaVu, as with the usual system fonts, "Connections" is the widest.
  EXPECT_EQ(widest, metrics.horizontalAdvance(QStringLiteral("Connections")));
  // The sum is rounded up so the widest title is not short of a fraction of a pixel: a title of
  // 98.3 would give 174.3 and so a sidebar of 175.
  EXPECT_EQ(ArdvexSidebar::sidebarWidth(), static_cast<int>(std::ceil(widest + 76)));
  WorkspaceFixture f;
  EXPECT_EQ(f.view->sidebar().width(), ArdvexSidebar::sidebarWidth());
  EXPECT_EQ(f.view->header().mapTo(f.view.get(), QPoint(0, 0)).x(), ArdvexSidebar::sidebarWidth());
}

// Enter and leave events of neighbouring rows can arrive in either order. A leave may therefore
// clear the hover only if it comes from the row that is hovered now; the third step sends a leave
// from General while Connections is hovered and expects no change.
TEST(ContentViewTest, HoverFollowsThePointerRowByRow) {
  WorkspaceFixture f;
  auto& sidebar = f.view->sidebar();
  // Leaving the old row after entering the new one keeps the new one.
  struct Step {
    WorkspaceTab tab;
    bool inside;
    std::optional<WorkspaceTab> hovered;
  };
  const Step steps[] = {
      {WorkspaceTab::general, true, WorkspaceTab::general},
      {WorkspaceTab::connections, true, WorkspaceTab::connections},
      {WorkspaceTab::general, false, WorkspaceTab::connections},
      {WorkspaceTab::connections, false, std::nullopt},
  };
  for (const auto& step : steps) {
    sidebar.updateHoveredTab(step.tab, step.inside);
    EXPECT_EQ(sidebar.hoveredTab(), step.hovered);
  }
  // And through real pointer moves: across two rows, then out of the list.
  auto& receive = sidebar.tabRow(WorkspaceTab::receive);
  auto& transmit = sidebar.tabRow(WorkspaceTab::transmit);
  QTest::mouseMove(&receive, receive.rect().center());
  EXPECT_EQ(sidebar.hoveredTab(), WorkspaceTab::receive);
  QTest::mouseMove(&transmit, transmit.rect().center());
  EXPECT_EQ(sidebar.hoveredTab(), WorkspaceTab::transmit);
  // A point in the sidebar's lower part, where no row lies, so the pointer leaves the last row
  // without entering another.
  QTest::mouseMove(&sidebar, QPoint(sidebar.width() / 2, sidebar.height() - 80));
  EXPECT_EQ(sidebar.hoveredTab(), std::nullopt);
}

TEST(ContentViewTest, BannerShowsExactlyWhileCaptureIsDenied) {
  // Denied has to stay last: the clicks after the loop use the banner that this case leaves on
  // screen, and with the other values banner() is null.
  const MicrophoneAccess cases[] = {MicrophoneAccess::unknown, MicrophoneAccess::notDetermined,
                                    MicrophoneAccess::authorized, MicrophoneAccess::denied};
  WorkspaceFixture f;
  for (auto access : cases) {
    SCOPED_TRACE(static_cast<int>(access));
    f.state->setMicrophoneAccess(access);
    QApplication::processEvents();
    const bool denied = access == MicrophoneAccess::denied;
    EXPECT_EQ(f.view->banner() != nullptr, denied);
    const int headerTop = f.view->header().mapTo(f.view.get(), QPoint(0, 0)).y();
    if (denied) {
      // The banner takes its height from the top of the content and pushes the header down by
      // exactly that much.
      EXPECT_EQ(headerTop, f.view->banner()->height());
      EXPECT_EQ(f.view->banner()->textLabel().text(),
                QString::fromUtf8("Microphone access is blocked — Ardvex can't capture audio until you allow it."));
      saveImage(*f.view, "workspace-banner");
    } else {
      EXPECT_EQ(headerTop, 0);
    }
  }
  // Its button asks the shell; the default explains where access is given.
  const size_t before = f.machine.ui->alerts.size();
  QTest::mouseClick(&f.view->banner()->openSettingsButton(), Qt::LeftButton);
  EXPECT_EQ(f.machine.ui->alerts.size(), before + 1);
  int opened = 0;
  // The hook is set while the banner is already up, and the next click must use it in place of the
  // explaining alert. It refers to a local that is destroyed before the fixture, so it must not be
  // called during teardown.
  f.view->openMicrophoneSettings = [&] { ++opened; };
  QTest::mouseClick(&f.view->banner()->openSettingsButton(), Qt::LeftButton);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(f.machine.ui->alerts.size(), before + 1);
}

TEST(ContentViewTest, NarrowWindowWrapsTheBannerAndCutsTheSubtitle) {
  // Leaves 360 px beside the sidebar, too little for the message on one line or for the full
  // subtitle.
  WorkspaceFixture f(QSize(ArdvexSidebar::sidebarWidth() + 360, 600));
  f.state->setMicrophoneAccess(MicrophoneAccess::denied);
  QApplication::processEvents();
  auto* banner = f.view->banner();
  ASSERT_NE(banner, nullptr);
  auto& text = banner->textLabel();
  auto& button = banner->openSettingsButton();
  // Heights are whole pixels, so this means at least two lines: with an 18 px line the label must
  // be taller than 35, that is 36 or more.
  EXPECT_GT(text.height(), 2 * text.fontMetrics().height() - 1);
  // QRect::right() is the last pixel inside the rectangle, one less than left plus width, hence
  // the extra 1 here and below. In a 360 px banner the button's right is 343, which leaves 16 px
  // free.
  EXPECT_EQ(button.geometry().right(), banner->width() - 16 - 1);
  EXPECT_GE(button.geometry().left() - text.geometry().right() - 1, 8);
  saveImage(*f.view, "workspace-banner-narrow");

  auto& header = f.view->header();
  // The character is the ellipsis that ends a shortened subtitle.
  EXPECT_TRUE(header.paintedSubtitle().endsWith(QChar(0x2026)));
  EXPECT_EQ(header.lockButton().size(), QSize(44, 44));
  EXPECT_EQ(header.lockButton().geometry().right(), header.width() - 14 - 1);
}

TEST(ContentViewTest, FooterShowsTheVersionOrItsFallback) {
  WorkspaceFixture f;
  // The test program sets no application version.
  EXPECT_EQ(ArdvexSidebar::appVersionText(), "1.0.6");
  bool found = false;
  // findChildren searches all levels below the sidebar, so the test does not depend on where in it
  // the label sits.
  for (auto* label : f.view->sidebar().findChildren<QLabel*>()) found |= label->text() == "Version 1.0.6";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ardvex::ui::testing

/*
 * Lays out the window's frame and keeps its two changing parts, the denied banner and the selected
 * tab's page, in step with the state. The constructor sets palette and font, builds the sidebar
 * and the column beside it, then connects two state signals to updateBanner and showPage and calls
 * both once itself, since signals report only later changes. Both methods compare the state with
 * what is on display and return early when nothing differs, so a repeated signal costs nothing.
 * What they remove is hidden first and destroyed by deleteLater, because the change may have been
 * started by a control inside it.
 */
#include "ArdvexApp/ui/workspace/ContentView.h"

#include <QVBoxLayout>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/connections/ConnectionsView.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/matrix/ReceivePage.h"
#include "ArdvexApp/ui/matrix/TransmitPage.h"
#include "ArdvexApp/ui/workspace/ArdvexPageHeader.h"
#include "ArdvexApp/ui/workspace/ArdvexSidebar.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsOptions.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"
#include "ArdvexApp/ui/workspace/MicrophoneDeniedBanner.h"

namespace ardvex::ui {
namespace {

using app::WorkspaceTab;

// The dark frame's colours for every standard widget inside it.
QPalette darkPalette(const QPalette& base) {
  // Working on a copy keeps the base's colour for the roles not set below.
  QPalette colours = base;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    colours.setColor(group, QPalette::Window, WorkspacePalette::windowBackground());
    colours.setColor(group, QPalette::WindowText, WorkspacePalette::primaryText());
    colours.setColor(group, QPalette::Text, WorkspacePalette::primaryText());
    colours.setColor(group, QPalette::ButtonText, WorkspacePalette::primaryText());
    colours.setColor(group, QPalette::Base, WorkspacePalette::windowBackground());
    colours.setColor(group, QPalette::Button, WorkspacePalette::chromeBackground());
    colours.setColor(group, QPalette::Highlight, WorkspacePalette::accent());
    colours.setColor(group, QPalette::ToolTipBase, WorkspacePalette::chromeBackground());
    colours.setColor(group, QPalette::ToolTipText, WorkspacePalette::primaryText());
  }
  // Disabled is a colour group of its own that the loop above does not reach. Its texts take the
  // secondary colour, so a control disabled by the interface lock looks dimmed.
  colours.setColor(QPalette::Disabled, QPalette::Window, WorkspacePalette::windowBackground());
  colours.setColor(QPalette::Disabled, QPalette::WindowText, WorkspacePalette::secondaryText());
  colours.setColor(QPalette::Disabled, QPalette::Text, WorkspacePalette::secondaryText());
  colours.setColor(QPalette::Disabled, QPalette::ButtonText, WorkspacePalette::secondaryText());
  return colours;
}

const char* pageName(WorkspaceTab tab) {
  switch (tab) {
    case WorkspaceTab::general: return "GeneralSettingsView";
    case WorkspaceTab::connections: return "ConnectionsView";
    case WorkspaceTab::receive: return "ReceivePage";
    case WorkspaceTab::transmit: return "TransmitPage";
  }
  // Reached only by a value outside the four enumerators. With no default case, a compiler can
  // warn when a new tab is added without a name here.
  return "";
}

}  // namespace

ContentView::ContentView(app::BridgeAppState& state, QWidget* parent)
    : QWidget(parent),
      openMicrophoneSettings([this] {
        // Reads state_ when the banner calls it, not now: members are initialised in declaration
        // order, and this one comes before state_.
        state_.showAlert("Microphone access is blocked",
                         "Allow Ardvex to use the microphone in the system's privacy settings, then start Ardvex "
                         "again.");
      }),
      state_(state),
      sidebar_(new ArdvexSidebar(state, this)),
      header_(new ArdvexPageHeader(state)),
      column_(new QWidget(this)),
      pageArea_(new QWidget) {
  setPalette(darkPalette(palette()));
  setAutoFillBackground(true);
  setFont(ViewFonts::system(13.5, QFont::Normal));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(sidebar_);
  row->addWidget(column_, 1);

  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The header and the page area were created without a parent; adding them to this layout makes
  // column_ their parent and owner.
  column->addWidget(header_);
  column->addWidget(pageArea_, 1);
  pageArea_->setAutoFillBackground(true);
  auto* area = new QVBoxLayout(pageArea_);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(0);

  // Passing this as the context object ends both connections with the view, so neither lambda can
  // run on a destroyed one.
  QObject::connect(&state_, &app::BridgeAppStateFields::microphoneAccessChanged, this, [this] { updateBanner(); });
  QObject::connect(&state_, &app::BridgeAppStateFields::workspaceTabChanged, this, [this] { showPage(); });
  updateBanner();
  showPage();
}

void ContentView::updateBanner() {
  const bool denied = state_.microphoneAccess() == app::MicrophoneAccess::denied;
  // The banner exists exactly while access is denied. A second denied signal finds banner_ set and
  // does not insert a second banner.
  if (denied == (banner_ != nullptr)) return;
  if (denied) {
    // The lambda goes through the member at click time, so a handler assigned after construction
    // also serves a banner already on display.
    banner_ = new MicrophoneDeniedBanner([this] { openMicrophoneSettings(); }, column_);
    // Index 0 puts it above the header. The cast holds because the constructor gave column_ a
    // QVBoxLayout; changing that layout's type means changing this line too.
    static_cast<QVBoxLayout*>(column_->layout())->insertWidget(0, banner_);
  } else {
    // deleteLater waits for the event loop, and a hidden widget takes no room in a layout, so the
    // header moves up without waiting for the deletion.
    banner_->hide();
    banner_->deleteLater();
    banner_ = nullptr;
  }
}

void ContentView::showPage() {
  const WorkspaceTab tab = state_.workspaceTab();
  // pageTab_ starts as general, so comparing tabs alone would return on the first call with that
  // tab and leave no page at all; the null test prevents it.
  if (page_ && tab == pageTab_) return;
  if (page_) {
    // The page may be on the stack (a control of its own changed the tab):
    // it stops listening now and goes on the next turn.
    QObject::disconnect(&state_, nullptr, page_, nullptr);
    // Disconnecting works on one receiver at a time, so the page's descendants, found recursively,
    // need their own calls.
    for (auto* child : page_->findChildren<QObject*>()) QObject::disconnect(&state_, nullptr, child, nullptr);
    page_->hide();
    // Leaving pageArea_ also takes the page out of that widget's layout, so the new page does not
    // share the space with it. With no parent left to delete it, the page depends on deleteLater.
    page_->setParent(nullptr);
    page_->deleteLater();
  }
  pageTab_ = tab;
  if (tab == WorkspaceTab::general) {
    page_ = new GeneralSettingsView(state_, SettingsLayout{}, general::defaultStartupDelayOptions(), pageArea_);
  } else if (tab == WorkspaceTab::connections) {
    page_ = new ConnectionsView(state_, pageArea_);
  } else if (tab == WorkspaceTab::receive) {
    page_ = new ReceivePage(state_, pageArea_);
  } else {
    page_ = new TransmitPage(state_, pageArea_);
  }
  page_->setObjectName(QString::fromLatin1(pageName(tab)));
  pageArea_->layout()->addWidget(page_);
  // On a tab change the parent is already visible, and Qt does not show a widget added then right
  // away.
  page_->show();
}

}  // namespace ardvex::ui

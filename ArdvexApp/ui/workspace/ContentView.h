#pragma once

#include <functional>

#include <QWidget>

#include "ArdvexApp/state/model/SettingEnumerations.h"

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

class ArdvexPageHeader;
class ArdvexSidebar;
class MicrophoneDeniedBanner;

// The main window's content: the sidebar at the left; at its right the
// capture-denied banner (only while capture is denied), the page header and
// the page of the selected tab. Sets the window-wide defaults every page
// inherits: the dark colours, primary text, the 13.5 pt system font.
//
// A tab change replaces the page at once; the page left is discarded with
// whatever it held, so a page shown again starts from its defaults (the
// matrix pages' pane settings live in the settings store). GUI thread.
class ContentView : public QWidget {
  Q_OBJECT
 public:
  explicit ContentView(app::BridgeAppState& state, QWidget* parent = nullptr);

  ArdvexSidebar& sidebar() { return *sidebar_; }
  ArdvexPageHeader& header() { return *header_; }
  // Null while capture is not denied.
  MicrophoneDeniedBanner* banner() { return banner_; }
  // The page of the selected tab; its object name is its view's name
  // ("GeneralSettingsView", "ConnectionsView", "ReceivePage", "TransmitPage").
  QWidget& page() { return *page_; }
  app::WorkspaceTab pageTab() const { return pageTab_; }

  // The banner's "Open Settings": the shell opens the system's microphone
  // privacy settings where there are any; by default an alert says where
  // access is granted.
  std::function<void()> openMicrophoneSettings;

 private:
  void updateBanner();
  void showPage();

  app::BridgeAppState& state_;
  ArdvexSidebar* sidebar_;
  ArdvexPageHeader* header_;
  MicrophoneDeniedBanner* banner_ = nullptr;
  QWidget* column_;
  QWidget* pageArea_;
  QWidget* page_ = nullptr;
  app::WorkspaceTab pageTab_ = app::WorkspaceTab::general;
};

}  // namespace ardvex::ui

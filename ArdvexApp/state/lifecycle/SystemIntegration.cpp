// Start at login, the taskbar entry, the broker's socket unit and the
// permission preflight: where the state object meets the desktop session.

#include <QMetaObject>

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {
namespace {

const std::string kDriverHelperPending =
    "Ardvex driver helper pending — approve in System Settings → General → Login Items";

bool countsAsOn(platform::ServiceStatus status) {
  return status == platform::ServiceStatus::enabled || status == platform::ServiceStatus::requiresApproval;
}

}  // namespace

// ---- Start at login.

void BridgeAppState::refreshStartAtLoginState() {
  assertGuiThread();
  const bool on = countsAsOn(platform_.loginItem->status());
  if (on != startAtLogin()) BridgeAppStateFields::setStartAtLogin(on);
}

void BridgeAppState::setStartAtLogin(bool wanted) {
  assertGuiThread();
  // The login item is a setting like any other: the lock holds it too.
  if (isUILocked()) {
    beep();
    return;
  }
  auto failure = wanted ? platform_.loginItem->registerService() : platform_.loginItem->unregisterService();
  if (failure) {
    const std::string text = "Start at login error: " + *failure;
    setStatusText(text);
    logStatus(text);
  }
  syncStartAtLoginStatus();
}

void BridgeAppState::syncStartAtLoginStatus() {
  assertGuiThread();
  switch (platform_.loginItem->status()) {
    case platform::ServiceStatus::notRegistered:
      BridgeAppStateFields::setStartAtLogin(false);
      setStatusText("Start at login disabled");
      break;
    case platform::ServiceStatus::enabled:
      BridgeAppStateFields::setStartAtLogin(true);
      setStatusText("Start at login enabled");
      break;
    case platform::ServiceStatus::requiresApproval: {
      BridgeAppStateFields::setStartAtLogin(true);
      const std::string text = "Start at login pending — approve in System Settings → General → Login Items";
      setStatusText(text);
      logStatus(text);
      break;
    }
    case platform::ServiceStatus::notFound: {
      BridgeAppStateFields::setStartAtLogin(false);
      const std::string text = "Start at login: app not found at " + platform_.loginItem->programPath();
      setStatusText(text);
      logStatus(text);
      break;
    }
    case platform::ServiceStatus::other:
      BridgeAppStateFields::setStartAtLogin(false);
      break;
  }
  saveConfiguration();
}

// ---- The taskbar entry.

void BridgeAppState::setShowInDock(bool visible) {
  assertGuiThread();
  if (isUILocked()) {
    beep();
    return;
  }
  BridgeAppStateFields::setShowInDock(visible);
  applyDockVisibility();
  saveConfiguration();
  const std::string text = visible ? "Ardvex shown in taskbar" : "Ardvex hidden from taskbar";
  setStatusText(text);
  logStatus(text);
}

void BridgeAppState::applyDockVisibility() {
  assertGuiThread();
  // Without a tray there would be no way back to the window: the entry stays
  // and the stored wish stays false, for a session that has a tray.
  if (!showInDock() && !platform_.ui->trayAvailable()) {
    platform_.ui->setTaskbarEntryVisible(true);
    if (!noTrayLogged_) {
      noTrayLogged_ = true;
      logStatus("No system tray: Ardvex stays in the taskbar");
    }
  } else {
    platform_.ui->setTaskbarEntryVisible(showInDock());
  }
  bringMainWindowToFront();
  // Once more after the window system has taken the change in: queued
  // behind the current work, and dropped with this object.
  QMetaObject::invokeMethod(this, [this] { bringMainWindowToFront(); }, Qt::QueuedConnection);
}

void BridgeAppState::bringMainWindowToFront() {
  assertGuiThread();
  platform_.ui->bringWindowToFront();
}

// ---- The broker's socket unit.

void BridgeAppState::reportDriverHelperPending() {
  setStatusText(kDriverHelperPending);
  logStatus(kDriverHelperPending);
}

void BridgeAppState::registerDriverHelperDaemon() {
  assertGuiThread();
  auto status = platform_.brokerService->status();
  if (status == platform::ServiceStatus::enabled) return;
  if (status == platform::ServiceStatus::requiresApproval) {
    reportDriverHelperPending();
    return;
  }
  if (auto failure = platform_.brokerService->registerService()) {
    logStatus("Ardvex driver helper registration failed: " + *failure);
    return;
  }
  if (platform_.brokerService->status() == platform::ServiceStatus::requiresApproval) reportDriverHelperPending();
}

// ---- Permission preflight.

void BridgeAppState::runPermissionPreflight() {
  assertGuiThread();
  if (hasRunPermissionPreflight_) return;
  hasRunPermissionPreflight_ = true;
  setMicrophoneAccess(currentMicrophoneAccess(*platform_.microphone));
  if (microphoneAccess() != MicrophoneAccess::notDetermined) {
    logStatus("Microphone access: " + std::string(caseName(microphoneAccess())));
  } else {
    logStatus("Requesting microphone access (first launch)");
    // The answer may come on any thread; it is applied on this one, and
    // dropped with this object.
    requestMicrophoneAccess(*platform_.microphone, [this](MicrophoneAccess access) {
      QMetaObject::invokeMethod(
          this,
          [this, access] {
            setMicrophoneAccess(access);
            logStatus("Microphone access: " + std::string(caseName(access)));
          },
          Qt::QueuedConnection);
    });
  }
  if (platform_.probeLocalNetworkAccess) platform_.probeLocalNetworkAccess();
}

}  // namespace ardvex::app

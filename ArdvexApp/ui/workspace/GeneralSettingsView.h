#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "ArdvexApp/state/BridgeAppStateFields.h"
#include "ArdvexApp/ui/controls/ArdvexNativeTextField.h"
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ArdvexScrollingPopup.h"
#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/SettingsLayout.h"
#include "ArdvexApp/ui/controls/WidthLockedPicker.h"

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

// The General tab's page: "Application Settings", "Network Identity &
// Transport", "Receive Audio Runtime" and "Diagnostics", in a vertical
// scroll. Every control reads one published field of the state and writes
// through the state's operation for it. Each control follows only the
// fields it shows (their NOTIFY signals), so a change elsewhere in the
// state, the 0.1 s metrics drain included, touches none of them.
//
// While the interface is locked each control is disabled, except the hour
// and minute popups, which follow the restart day only (the state's setters
// refuse with a beep). GUI thread.
class GeneralSettingsView : public QWidget {
 public:
  GeneralSettingsView(app::BridgeAppState& state, SettingsLayout layout, std::vector<int64_t> startupDelayOptions,
                      QWidget* parent = nullptr);

  struct Controls {
    ArdvexPillToggle* login = nullptr;
    WidthLockedPicker<int64_t>* startupDelay = nullptr;
    ArdvexPillToggle* taskbar = nullptr;
    FormControlButton* folder = nullptr;
    WidthLockedPicker<app::AutoSaveInterval>* autoSaveInterval = nullptr;
    WidthLockedPicker<RestartScheduleDay>* restartDay = nullptr;
    WidthLockedPicker<bool>* restartFormat = nullptr;
    ArdvexPopupControl* hour = nullptr;
    ArdvexPopupControl* minute = nullptr;
    WidthLockedPicker<bool>* meridiem = nullptr;
    ConnectionCellTextFieldContainer* localName = nullptr;
    ConnectionCellTextFieldContainer* port = nullptr;
    FormControlButton* checkPort = nullptr;
    WidthLockedPicker<std::optional<std::string>>* networkInterface = nullptr;
    ArdvexPillToggle* exclusiveAccess = nullptr;
    ArdvexPillToggle* latencyAdjustment = nullptr;
    FormControlButton* exportDiagnostics = nullptr;
  };
  const Controls& controls() const { return controls_; }

  // How many times a control re-read the state after construction.
  int64_t refreshCount() const { return refreshes_; }

  // "Check Port Status": editing ends (a port being typed commits first),
  // the port is validated with its alert, saved and tested.
  void checkPortStatus();
  // The latency switch turned to `value`: confirmed, then stored and applied.
  void confirmLatencyAdjustment(bool value);
  // Why the taskbar switch is off limits here, or nothing.
  std::optional<QString> taskbarSwitchBlockedReason() const;

 private:
  using Signal = void (app::BridgeAppStateFields::*)();

  // Runs `refresh` now and after each of `signals`.
  void follow(std::initializer_list<Signal> signals, std::function<void()> refresh);
  QWidget* applicationSection();
  QWidget* networkSection();
  QWidget* receiveRuntimeSection();
  QWidget* diagnosticsSection();
  QWidget* restartControls();
  ArdvexPillToggle* pill(const QString& help);
  ArdvexNativeTextField localNameField() const;
  ArdvexNativeTextField portField();
  ArdvexScrollingPopup hourPopup() const;
  ArdvexScrollingPopup minutePopup() const;

  app::BridgeAppState& state_;
  SettingsLayout layout_;
  std::vector<int64_t> startupDelayOptions_;
  Controls controls_;
  int64_t refreshes_ = 0;
  bool constructing_ = true;
  // From the press on "Check Port Status" to the end of its check: a port
  // commit in that span (focus taken by the press, the click-away dismissal,
  // or the check's own end of editing) has alerted already.
  bool portCheckArmed_ = false;
  bool portCommittedForPortCheck_ = false;
};

}  // namespace ardvex::ui

// The automatic backup: the configuration written into a folder the user
// chose, at once and then at a fixed interval, one file per process.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/lifecycle/LifecycleFiles.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "platform/calendar/TimeZone.h"
#include "platform/host/PrivateFile.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

void BridgeAppState::selectAutoSaveInterval(AutoSaveInterval interval) {
  assertGuiThread();
  updateGuardedSetting<AutoSaveInterval>(
      interval, autoSaveInterval(), [this](const AutoSaveInterval& v) { setAutoSaveInterval(v); },
      [this] { scheduleAutoSaveTimer(); });
}

void BridgeAppState::chooseAutoSaveFolder() {
  assertGuiThread();
  if (isUILocked()) return beep();
  platform::UiServices::FilePanel panel;
  panel.title = "Choose the folder where Ardvex writes its automatic backup.";
  panel.folder = platform::trimmingWhitespaceAndNewlines(autoSaveFolderPath());
  const auto chosen = platform_.ui->chooseFolder(panel);
  if (!chosen || chosen->empty()) return;
  setAutoSaveFolderPath(*chosen);
  saveConfiguration();
  scheduleAutoSaveTimer();
}

void BridgeAppState::scheduleAutoSaveTimer() {
  assertGuiThread();
  autoSaveTimer_.reset();
  const auto period = interval(autoSaveInterval());
  if (!period) return;
  if (platform::trimmingWhitespaceAndNewlines(autoSaveFolderPath()).empty()) return;
  // The timer dies with this object, so a tick never outlives it.
  autoSaveTimer_ = platform_.scheduler->repeating(std::chrono::duration_cast<std::chrono::milliseconds>(*period),
                                                  [this] { writeAutoSave(); });
  writeAutoSave();
}

void BridgeAppState::writeAutoSave() {
  assertGuiThread();
  const std::string folder = platform::trimmingWhitespaceAndNewlines(autoSaveFolderPath());
  if (folder.empty()) return;
  // A backup never carries passwords: it sits in a folder the user may
  // share or sync, and this machine's secret store keeps them.
  const auto encoding = encodedConfiguration({.writePasswords = false});
  const std::filesystem::path target =
      std::filesystem::path(folder) /
      LifecycleFiles::configurationFileName(platform_.scheduler->wallClockNow(), *platform::captureHostTimeZone());
  const auto* data = reinterpret_cast<const uint8_t*>(encoding.text.data());
  if (auto failure = platform::PrivateFile::writeAtomically(target, {data, encoding.text.size()})) {
    logStatus("Auto Save failed: " + *failure);
    return;
  }
  if (lastAutoSavePath_ && *lastAutoSavePath_ != target.string()) {
    std::error_code ignored;
    std::filesystem::remove(*lastAutoSavePath_, ignored);
  }
  lastAutoSavePath_ = target.string();
  logStatus("Auto Save wrote " + target.string());
}

}  // namespace ardvex::app

// The configuration as a file the user keeps or moves to another computer:
// export and import.

#include <algorithm>
#include <variant>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/lifecycle/LifecycleFiles.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "platform/calendar/TimeZone.h"
#include "platform/host/PrivateFile.h"

namespace ardvex::app {
namespace {

namespace fs = std::filesystem;

platform::UiServices::FilePanel configurationPanel(std::string title) {
  platform::UiServices::FilePanel panel;
  panel.title = std::move(title);
  panel.fileExtensions = {std::string(LifecycleFiles::kConfigurationExtension), "json"};
  panel.filterName = "Ardvex configuration";
  return panel;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

void BridgeAppState::exportConfiguration() {
  assertGuiThread();
  const auto snapshot = configurationSnapshot();
  // Passwords leave this machine only when the user asks for them: the
  // file is plain text. A locked interface asks nothing and writes none.
  bool includePasswords = false;
  const bool anyPassword = std::any_of(snapshot.connections.begin(), snapshot.connections.end(),
                                       [](const ArdvexConnection& row) { return !row.password.empty(); });
  if (anyPassword && !isUILocked()) {
    includePasswords =
        presentModalAlert({"Include Passwords?",
                           "The file will hold the connection passwords as plain text. Include them only to move "
                           "Ardvex to another computer, and keep the file private.",
                           {"Leave Out", "Include"},
                           true,
                           std::nullopt}) == platform::UiServices::kFirstButtonResponse + 1;
  }
  const auto encoding = encodeConfiguration(snapshot, {.writePasswords = includePasswords});

  auto panel = configurationPanel("Save Configuration");
  panel.suggestedName =
      LifecycleFiles::configurationFileName(platform_.scheduler->wallClockNow(), *platform::captureHostTimeZone());
  const auto chosen = platform_.ui->chooseFileToSave(panel);
  if (!chosen || chosen->empty()) return;
  const fs::path target = LifecycleFiles::withConfigurationExtension(*chosen);

  if (auto failure = platform::PrivateFile::writeAtomically(target, bytesOf(encoding.text))) {
    setStatusText("Save failed: " + *failure);
    logStatus("Configuration export failed: " + *failure);
    return;
  }
  setStatusText("Configuration saved to " + target.filename().string());
  logStatus("Configuration exported to " + target.string());
}

void BridgeAppState::importConfiguration() {
  assertGuiThread();
  // Replacing the whole configuration is a change like any other.
  if (isUILocked()) return beep();

  auto panel = configurationPanel("Restore Configuration");
  panel.allFilesToo = true;
  const auto chosen = platform_.ui->chooseFileToOpen(panel);
  if (!chosen || chosen->empty()) return;
  const fs::path source = *chosen;
  const std::string name = source.filename().string();
  if (!confirmAction("Restore Configuration?",
                     "This will replace the current Ardvex configuration with \u201C" + name +
                         "\u201D.\n\nActive routes, connections, devices, and latency settings may change.",
                     "Restore")) {
    return;
  }

  auto fail = [&](const std::string& description) {
    setStatusText("Restore failed: " + description);
    logStatus("Configuration import failed: " + description);
  };
  auto read = LifecycleFiles::readImportFile(source);
  if (auto* error = std::get_if<std::string>(&read)) return fail(*error);
  const auto& bytes = std::get<std::vector<uint8_t>>(read);
  auto decoded = decodeConfigurationText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!decoded.configuration) return fail(decoded.error);
  ConnectConfiguration c = std::move(*decoded.configuration);

  if (c.schemaVersion < 1) c.schemaVersion = 1;
  const bool fileEnablesEngine = c.engineEnabled.value_or(false);
  if (engineEnabled() || connectionState() != ConnectionState::idle || engine_->isRunning()) {
    disconnectEngine(false);
  }

  // These name things on this machine only: another computer's backup
  // folder or port-check service must not replace ours.
  c.portCheckBackendURL = portCheckBackendURL();
  c.autoSaveFolderPath = autoSaveFolderPath();
  // A row without a password keeps the one this machine holds for it, so
  // re-importing an export or a backup loses nothing; the others go to the
  // secret store with the next save.
  std::vector<ArdvexConnection> unknown;
  for (auto& row : c.connections) {
    if (!row.password.empty()) continue;
    const auto& live = connections();
    auto same = std::find_if(live.begin(), live.end(), [&](const ArdvexConnection& r) { return r.id == row.id; });
    if (same != live.end()) {
      row.password = same->password;
    } else {
      unknown.push_back(row);
    }
  }
  if (!unknown.empty()) {
    passwords_.load(unknown, platform_.passwordLoadTimeout);
    for (auto& row : c.connections) {
      auto found = std::find_if(unknown.begin(), unknown.end(), [&](const ArdvexConnection& r) { return r.id == row.id; });
      if (found != unknown.end() && !found->password.empty()) row.password = found->password;
    }
  }

  applyConfiguration(std::move(c));
  if (!connections().empty()) publishSelectedConnectionState(connections().front());
  applyDockVisibility();
  saveConfiguration();

  if (fileEnablesEngine) {
    // An invalid port has already said so; the engine stays stopped while
    // engineEnabled keeps the file's true.
    if (validatedUDPListenPort(true)) {
      setEngineEnabled(true);
      saveConfiguration();
      cancelStartupDelay(false);
      beginConnect(false);
    }
  }
  setStatusText("Loaded configuration from " + name);
  logStatus("Configuration imported from " + source.string());
}

}  // namespace ardvex::app

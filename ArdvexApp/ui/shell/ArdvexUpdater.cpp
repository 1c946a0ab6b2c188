/*
 * Provides a single process-wide object whose update check only shows a fixed notice and the
 * version, without any network access.
 */
#include "ArdvexApp/ui/shell/ArdvexUpdater.h"

#include <atomic>

#include "platform/desktop/UiServices.h"

namespace ardvex::ui {
namespace {
// Set by shared() alone, so exists() can answer without creating the object.
std::atomic<bool> created{false};
}

ArdvexUpdater& ArdvexUpdater::shared() {
  static ArdvexUpdater* updater = [] {
    created.store(true);
    return new ArdvexUpdater();
  }();
  return *updater;
}

bool ArdvexUpdater::exists() { return created.load(); }

void ArdvexUpdater::checkForUpdates(platform::UiServices& ui, const std::string& version) {
  platform::UiServices::Alert alert;
  alert.title = kNotice;
  alert.message = "Version " + (version.empty() ? std::string("0.0") : version);
  alert.buttons = {"OK"};
  ui.runModalAlert(alert);
}

}  // namespace ardvex::ui

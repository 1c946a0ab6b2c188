#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ArdvexApp/state/model/ConnectConfiguration.h"
#include "ArdvexApp/state/model/ConnectConfigurationView.h"
#include "platform/settings/SettingsStore.h"

namespace ardvex::app {

inline constexpr std::string_view kConfigurationSettingsKey = "Ardvex.Configuration.v1";
inline constexpr std::string_view kFirstRunSettingsKey = "Ardvex.DidCompleteFirstRun.v1";

enum class ConfigurationLoadOutcome { loaded, notFound, unreadable };

// Moves the configuration between the settings store and the state object:
// its JSON text under "Ardvex.Configuration.v1", passwords never in it. A
// stored record that cannot be read is never lost: before the first save
// replaces it, its exact text is copied to
// Ardvex-Config-unreadable-<yyyyMMdd-HHmmss>.ardvex (0600) beside the
// settings, and without that copy no save replaces it. GUI thread only.
class ConfigurationStorage {
 public:
  using Log = std::function<void(const std::string&)>;
  using WallClock = std::function<std::time_t()>;

  ConfigurationStorage(platform::SettingsStore& settings, std::filesystem::path settingsFolder, Log log,
                       WallClock now = [] { return std::time(nullptr); });

  struct Loaded {
    ConfigurationLoadOutcome outcome = ConfigurationLoadOutcome::notFound;
    std::optional<ConnectConfiguration> configuration;  // with schemaVersion at least 1
  };
  // Reads and decodes the stored record; logs why one is unreadable.
  Loaded load();

  // Encodes `configuration` without passwords and stores it. A non-finite
  // number is written as its field's default and logged once per field.
  // False when nothing was stored because an unreadable record could not be
  // copied aside first.
  bool save(const ConnectConfiguration& configuration);
  bool save(const ConnectConfigurationView& configuration);

  // The store's failure texts ("Settings could not be saved: …") are logged
  // once per cause; true when `text` is a new cause (show it), false for a
  // repeat.
  bool noteSaveFailure(const std::string& text);
  // A successful write: the next failure of any cause is news again.
  void noteSaveSucceeded() { reportedFailures_.clear(); }

  bool didCompleteFirstRun() const;
  void markFirstRunComplete();
  // The first-run log line for a launch, if any.
  static std::optional<std::string> firstRunMessage(ConfigurationLoadOutcome outcome, bool flagWasSet);

 private:
  bool keepUnreadableCopy();

  platform::SettingsStore& settings_;
  std::filesystem::path folder_;
  Log log_;
  WallClock now_;
  // The exact stored text that did not decode, until a copy of it is kept.
  std::optional<std::string> unreadableText_;
  std::set<std::string> loggedNonFinite_;
  std::set<std::string> reportedFailures_;
};

}  // namespace ardvex::app

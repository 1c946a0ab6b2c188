/*
 * Reads the saved configuration out of the settings store and writes it back, holding on to text
 * that did not decode until a copy of it exists. The load fills that held text and the save checks
 * it first, so a load has to come before the first save for an unreadable record to be noticed.
 * Beside this it keeps the first-run flag and filters repeated log lines.
 */
#include "ArdvexApp/state/ConfigurationStorage.h"

#include <span>

#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "platform/host/PrivateFile.h"

namespace ardvex::app {

ConfigurationStorage::ConfigurationStorage(platform::SettingsStore& settings, std::filesystem::path settingsFolder,
                                           Log log, WallClock now)
    : settings_(settings), folder_(std::move(settingsFolder)), log_(std::move(log)), now_(std::move(now)) {}

ConfigurationStorage::Loaded ConfigurationStorage::load() {
  Loaded result;
  if (settings_.loadState() == platform::SettingsLoadState::unreadable) {
    // The whole settings file was unusable: not a first run.
    log_("Settings could not be read: " + settings_.loadError());
    log_("Saved configuration could not be read \u2014 starting from a clean default");
    // With notFound instead, firstRunMessage would announce a first run or a missing
    // configuration.
    result.outcome = ConfigurationLoadOutcome::unreadable;
    return result;
  }
  auto stored = settings_.jsonValue(kConfigurationSettingsKey);
  // No record at all: the result keeps its initial notFound and carries no configuration.
  if (!stored) return result;

  ConfigurationDecodeResult decoded;
  if (stored->is_string()) {
    decoded = decodeConfigurationText(stored->get_ref<const std::string&>());
    if (!decoded.configuration) unreadableText_ = stored->get<std::string>();
  } else {
    decoded.error = "the stored value is no text";
    // A value that is not a string is kept as compact JSON. The replace handler substitutes
    // invalid UTF-8, where the default one would throw out of the load.
    unreadableText_ = stored->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!decoded.configuration) {
    log_("Saved configuration could not be read \u2014 starting from a clean default");
    log_("Configuration decode error: " + decoded.error);
    result.outcome = ConfigurationLoadOutcome::unreadable;
    return result;
  }
  // A version of 0 or below becomes 1; a 3 stays 3.
  if (decoded.configuration->schemaVersion < 1) decoded.configuration->schemaVersion = 1;
  result.outcome = ConfigurationLoadOutcome::loaded;
  result.configuration = std::move(decoded.configuration);
  return result;
}

bool ConfigurationStorage::keepUnreadableCopy() {
  if (!unreadableText_) return true;
  auto path = folder_ / ("Ardvex-Config-unreadable-" + platform::fileTimeStamp(now_()) + ".ardvex");
  std::error_code ec;
  // The error code keeps a failure here from throwing; the result of the write below decides
  // whether the copy was made.
  std::filesystem::create_directories(folder_, ec);
  auto error = platform::PrivateFile::writeAtomically(
      path, std::span(reinterpret_cast<const uint8_t*>(unreadableText_->data()), unreadableText_->size()));
  if (error) {
    log_("Unreadable configuration could not be kept in " + path.string() + ": " + *error +
         "; the stored configuration was not replaced");
    return false;
  }
  log_("Unreadable configuration kept in " + path.string());
  // Cleared only after a successful write: a failed copy is tried again at the next save, and a
  // finished one is not made twice.
  unreadableText_.reset();
  return true;
}

bool ConfigurationStorage::save(const ConnectConfiguration& configuration) {
  return save(ConnectConfigurationView::of(configuration));
}

bool ConfigurationStorage::save(const ConnectConfigurationView& configuration) {
  // Must come before setValue, which replaces the only stored record.
  if (!keepUnreadableCopy()) return false;
  auto encoding = encodeConfiguration(configuration, {.writePasswords = false});
  for (const auto& field : encoding.replacedNonFiniteFields) {
    if (loggedNonFinite_.insert(field).second) {
      log_("Configuration value " + field + " is not a finite number; saved with its default");
    }
  }
  settings_.setValue(kConfigurationSettingsKey, std::move(encoding.text));
  return true;
}

bool ConfigurationStorage::noteSaveFailure(const std::string& text) {
  // The set lasts until noteSaveSucceeded clears it: for the texts A, B, A the answers are true,
  // true, false, and an A after a success is true again.
  if (!reportedFailures_.insert(text).second) return false;
  log_(text);
  return true;
}

bool ConfigurationStorage::didCompleteFirstRun() const {
  return settings_.boolValue(kFirstRunSettingsKey).value_or(false);
}

void ConfigurationStorage::markFirstRunComplete() { settings_.setValue(kFirstRunSettingsKey, true); }

std::optional<std::string> ConfigurationStorage::firstRunMessage(ConfigurationLoadOutcome outcome, bool flagWasSet) {
  if (outcome != ConfigurationLoadOutcome::notFound) return std::nullopt;
  return flagWasSet ? "No saved configuration found \u2014 started from a clean default"
                    : "First run \u2014 installed default configuration";
}

}  // namespace ardvex::app

#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ardvex::platform {

// What the store found when it opened its file.
enum class SettingsLoadState {
  loaded,
  // No file yet: a first run, or the file was removed by hand.
  notFound,
  // A file exists but could not be used. When it could not be read at all it
  // stays where it is and no save replaces it; when it held no JSON object
  // (or too much) it was renamed aside and saves write a new one.
  unreadable,
};

// The user's settings: one JSON object of named values, kept in memory and
// written whole. Reads are typed and never coerce: a value of another type
// reads as absent. Called from the GUI thread; the Linux form writes on a
// queue of its own.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  virtual SettingsLoadState loadState() const = 0;
  // Why the file was unreadable (empty otherwise), for the session log.
  virtual std::string loadError() const = 0;
  // Where an unreadable file was moved to, when it was.
  virtual std::optional<std::filesystem::path> setAsidePath() const = 0;

  virtual std::optional<bool> boolValue(std::string_view key) const = 0;
  // A JSON integer, or a float without fraction within range.
  virtual std::optional<int64_t> integerValue(std::string_view key) const = 0;
  virtual std::optional<std::string> textValue(std::string_view key) const = 0;
  virtual std::optional<nlohmann::json> jsonValue(std::string_view key) const = 0;

  virtual void setValue(std::string_view key, nlohmann::json value) = 0;
  virtual void removeValue(std::string_view key) = 0;

  // Writes pending changes now. Nothing on success, else the failure text
  // "Settings could not be saved: <description>".
  virtual std::optional<std::string> flush() = 0;

  // Receives the failure text of each write made in the background (not of
  // flush(), which returns it). May be called on the store's own thread.
  virtual void setSaveFailureHandler(std::function<void(const std::string&)> handler) = 0;
};

// Local time as yyyyMMdd-HHmmss, for the names of files set aside.
std::string fileTimeStamp(std::time_t when);

}  // namespace ardvex::platform

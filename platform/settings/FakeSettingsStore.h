#pragma once

#include <map>
#include <mutex>

#include "platform/settings/SettingsStore.h"

namespace ardvex::platform {

// Settings in memory for tests: any load state, and a save failure to hand
// back from flush(). Thread-safe like the file form.
class FakeSettingsStore final : public SettingsStore {
 public:
  explicit FakeSettingsStore(SettingsLoadState state = SettingsLoadState::notFound,
                             nlohmann::json values = nlohmann::json::object());

  SettingsLoadState loadState() const override { return state_; }
  std::string loadError() const override { return state_ == SettingsLoadState::unreadable ? "unreadable (fake)" : ""; }
  std::optional<std::filesystem::path> setAsidePath() const override { return std::nullopt; }
  std::optional<bool> boolValue(std::string_view key) const override;
  std::optional<int64_t> integerValue(std::string_view key) const override;
  std::optional<std::string> textValue(std::string_view key) const override;
  std::optional<nlohmann::json> jsonValue(std::string_view key) const override;
  void setValue(std::string_view key, nlohmann::json value) override;
  void removeValue(std::string_view key) override;
  std::optional<std::string> flush() override;
  void setSaveFailureHandler(std::function<void(const std::string&)> handler) override;

  // The failure text the next flushes return ("Settings could not be saved: "
  // + description); nothing to succeed again.
  void failSaves(std::optional<std::string> description);
  // What a flush would have written, and how many flushes wrote.
  nlohmann::json flushedValues() const;
  int flushCount() const;
  // How often a value was set under `key`.
  int writeCount(std::string_view key) const;
  // What a write in the background does: on failure, the failure handler
  // hears of it (on the calling thread).
  void writeInBackground();

 private:
  SettingsLoadState state_;
  mutable std::mutex mutex_;
  nlohmann::json values_;
  nlohmann::json flushed_ = nlohmann::json::object();
  std::optional<std::string> failure_;
  int flushes_ = 0;
  std::map<std::string, int, std::less<>> writes_;
  std::function<void(const std::string&)> onSaveFailure_;
};

}  // namespace ardvex::platform

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/settings/SettingsStore.h"

namespace ardvex::platform {

// The settings as <folder>/settings.json: folder 0700, file 0600, replaced
// atomically. A change is written on the store's own queue within
// `writeDelay`, at once by flush() and by destruction. A file larger than
// kMaxSettingsFileBytes (checked with stat before reading), or one that holds
// no JSON object or nests deeper than the parser's limit, is renamed to
// settings-unreadable-<time stamp>.json and the store starts empty. Any other
// failure to open, stat or read it keeps the file and refuses every save.
class FileSettingsStore final : public SettingsStore {
 public:
  static constexpr uint64_t kMaxSettingsFileBytes = 64ull << 20;
  static constexpr std::chrono::milliseconds kWriteDelay{100};

  // `onSaveFailure` is called on the store's queue with the failure text of
  // each failed write (the caller shows each cause once).
  FileSettingsStore(std::filesystem::path folder, std::function<void(const std::string&)> onSaveFailure = {},
                    std::chrono::milliseconds writeDelay = kWriteDelay);
  ~FileSettingsStore() override;

  const std::filesystem::path& filePath() const { return file_; }

  SettingsLoadState loadState() const override { return loadState_; }
  std::string loadError() const override { return loadError_; }
  std::optional<std::filesystem::path> setAsidePath() const override { return setAside_; }
  std::optional<bool> boolValue(std::string_view key) const override;
  std::optional<int64_t> integerValue(std::string_view key) const override;
  std::optional<std::string> textValue(std::string_view key) const override;
  std::optional<nlohmann::json> jsonValue(std::string_view key) const override;
  void setValue(std::string_view key, nlohmann::json value) override;
  void removeValue(std::string_view key) override;
  std::optional<std::string> flush() override;
  void setSaveFailureHandler(std::function<void(const std::string&)> handler) override;

 private:
  void open();
  void scheduleWrite();
  std::optional<std::string> writeNow();

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::function<void(const std::string&)> onSaveFailure_;  // guarded by mutex_
  std::chrono::milliseconds writeDelay_;
  SettingsLoadState loadState_ = SettingsLoadState::notFound;
  std::string loadError_;
  std::optional<std::filesystem::path> setAside_;
  // Set when the file exists but could not be read: it is never replaced.
  bool readFailed_ = false;

  mutable std::mutex mutex_;  // guards values_, dirty_, writeScheduled_, onSaveFailure_
  nlohmann::json values_ = nlohmann::json::object();
  bool dirty_ = false;
  bool writeScheduled_ = false;
  std::unique_ptr<DispatchQueue> queue_;  // last: its thread goes first
};

}  // namespace ardvex::platform

#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/secrets/SecretStore.h"

namespace ardvex::platform {

// The fallback without a secret provider: secrets.json (0600) beside the
// settings, one JSON object from account to secret, replaced atomically on
// each change. A file that cannot be read leaves the store unavailable: it
// is never replaced then.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file);

  ReadResult read(std::string_view account, std::chrono::milliseconds timeout) override;
  using SecretStore::write;
  // Synchronous: `done` runs before it returns.
  void write(std::string_view account, std::string secret, WriteDone done) override;
  void remove(std::string_view account) override;
  std::vector<std::string> flush(std::chrono::milliseconds) override { return {}; }
  bool usesFileFallback() const override { return true; }
  void setFailureHandler(std::function<void(const std::string&)> handler) override;

  // Every stored (account, secret), for moving them into a provider.
  std::map<std::string, std::string> all() const;
  bool exists() const;

 private:
  // The failure, if the file could not be written; with mutex_ held.
  std::optional<std::string> save();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::string unreadable_;  // why the file could not be read; empty when fine
  std::function<void(const std::string&)> onFailure_;
};

}  // namespace ardvex::platform

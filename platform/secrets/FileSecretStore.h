#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/secrets/SecretStore.h"

namespace ardvex::platform {

// The fallback without a secret provider: secrets.json (0600) beside the
// settings, one JSON object from account to secret, replaced atomically on
// each change. A file that cannot be read at all leaves the store
// unavailable: it is never replaced then. A damaged one (no JSON object,
// cut short, entries that are no text, too large) is set aside as
// secrets-unreadable-<yyyyMMdd-HHmmss>.json, and every secret it yields
// (each text member before the damage) is kept and written anew; a damaged
// file that cannot be set aside leaves the store unavailable too. Either
// way loadNote() says what happened, naming the file.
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
  // What was wrong with the file at load and what became of it, for the
  // session log; empty when it was fine or missing. Never holds a secret.
  const std::string& loadNote() const { return loadNote_; }

 private:
  // The failure, if the file could not be written; with mutex_ held.
  std::optional<std::string> save();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::string unreadable_;  // why the file could not be read; empty when fine
  std::string loadNote_;
  std::function<void(const std::string&)> onFailure_;
};

}  // namespace ardvex::platform

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/secrets/FileSecretStore.h"

namespace ardvex::platform {

// The desktop's secret provider, with the private secrets file (0600)
// keeping what the provider has not taken: a password is never only in a
// provider that refused it, and never stale.
//
// - A write goes to the provider. Until the provider confirms the newest
//   write of an account, the secret is held in memory; once the provider
//   refuses it (locked, refused, gone), it is put in the file too, over any
//   older copy there. retry() writes every held secret again. The
//   provider's confirmation of an account's newest write takes the account
//   out of the file.
// - So the file holds an account only while its copy there is newer than
//   the provider's: the copies found in the file at start are held and
//   written into the provider like any other, and reads take a held secret
//   before asking the provider. An older copy never goes over a newer
//   secret.
// - A refused write is reported (the password is kept in the file); one the
//   file cannot keep either is reported as a password that could not be
//   kept (it stays held in memory and is retried).
// - flush() puts what the provider has not confirmed by then into the file,
//   so a provider that never answered loses nothing at exit.
class FallbackSecretStore final : public SecretStore {
 public:
  // Told once whether the secrets found in the file at start went into the
  // provider: true when it has confirmed every one, false at the first it
  // refused. On the provider's thread (or within the constructor, for a
  // provider that completes within write()); never once the store is gone,
  // and never at all while the provider does not answer.
  using FileMoved = std::function<void(bool moved)>;

  // Never waits for the provider: the file's secrets are held (reads take
  // them) and written into the provider like any other write.
  FallbackSecretStore(std::shared_ptr<SecretStore> provider, std::filesystem::path file,
                      FileMoved fileMoved = {});
  ~FallbackSecretStore() override;

  ReadResult read(std::string_view account, std::chrono::milliseconds timeout) override;
  using SecretStore::write;
  void write(std::string_view account, std::string secret, WriteDone done) override;
  void remove(std::string_view account) override;
  std::vector<std::string> flush(std::chrono::milliseconds timeout) override;
  bool usesFileFallback() const override { return false; }
  void setFailureHandler(std::function<void(const std::string&)> handler) override;
  void retry() override;
  std::optional<std::string> held(std::string_view account) const override;

  // The accounts whose newest write the provider has not confirmed.
  std::vector<std::string> unconfirmed() const;
  const std::filesystem::path& filePath() const { return path_; }
  // What was wrong with the file at start (FileSecretStore::loadNote).
  const std::string& fileLoadNote() const { return file_.loadNote(); }

 private:
  struct Held {
    std::string secret;
    uint64_t generation = 0;
    bool inFile = false;       // the file holds a copy (maybe an older one)
    bool fileCurrent = false;  // and that copy is this secret
  };
  void send(const std::string& account, const std::string& secret, uint64_t generation, WriteDone done);
  void finished(const std::string& account, uint64_t generation, bool stored, const std::string& error);
  // With mutex_ held: the outcome of the file's move, once this write of it
  // decides it.
  std::optional<bool> moveDecided(const std::string& account, uint64_t generation, bool stored);
  // With mutex_ held: the file follows the provider's answer; the text to
  // report, if any.
  std::optional<std::string> settle(const std::string& account, uint64_t generation, bool stored,
                                    const std::string& error);
  void report(const std::string& text);

  // What a provider's completion reaches: nothing once this object goes.
  struct Link {
    std::mutex mutex;
    FallbackSecretStore* store = nullptr;
  };

  std::shared_ptr<SecretStore> provider_;
  std::filesystem::path path_;
  FileSecretStore file_;
  // Guards held_ and orders every change of the file with it.
  mutable std::mutex mutex_;
  std::map<std::string, Held> held_;
  // The file's secrets at start whose first write into the provider has not
  // answered yet (account, generation of that write); emptied once the move
  // is decided.
  std::map<std::string, uint64_t> moving_;
  FileMoved fileMoved_;
  uint64_t nextGeneration_ = 1;
  std::function<void(const std::string&)> onFailure_;
  std::shared_ptr<Link> link_;
};

}  // namespace ardvex::platform

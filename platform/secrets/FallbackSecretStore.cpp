#include "platform/secrets/FallbackSecretStore.h"

#include <tuple>

namespace ardvex::platform {

FallbackSecretStore::FallbackSecretStore(std::shared_ptr<SecretStore> provider, std::filesystem::path file,
                                         FileMoved fileMoved)
    : provider_(std::move(provider)), path_(file), file_(std::move(file)), link_(std::make_shared<Link>()) {
  link_->store = this;
  // The provider's own failures (removals) reach our handler; its writes
  // report to their completions.
  provider_->setFailureHandler([link = link_](const std::string& text) {
    std::lock_guard guard(link->mutex);
    if (link->store) link->store->report(text);
  });
  // What the file holds is newer than the provider's: held, and written
  // into the provider, which takes it out of the file once it confirms.
  std::vector<std::tuple<std::string, std::string, uint64_t>> toSend;
  {
    std::lock_guard lock(mutex_);
    for (auto& [account, secret] : file_.all()) {
      const uint64_t generation = nextGeneration_++;
      held_[account] = Held{secret, generation, true, true};
      moving_[account] = generation;
      toSend.emplace_back(account, secret, generation);
    }
    // Before the first write: a provider may answer before it returns.
    if (!moving_.empty()) fileMoved_ = std::move(fileMoved);
  }
  for (const auto& [account, secret, generation] : toSend) send(account, secret, generation, {});
}

FallbackSecretStore::~FallbackSecretStore() {
  flush(std::chrono::seconds(0));
  std::lock_guard guard(link_->mutex);
  link_->store = nullptr;
  provider_->setFailureHandler({});
}

SecretStore::ReadResult FallbackSecretStore::read(std::string_view account, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(std::string(account)); it != held_.end()) return {Status::found, it->second.secret, {}};
  }
  return provider_->read(account, timeout);
}

std::optional<std::string> FallbackSecretStore::held(std::string_view account) const {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(std::string(account)); it != held_.end()) return it->second.secret;
  return std::nullopt;
}

void FallbackSecretStore::write(std::string_view account, std::string secret, WriteDone done) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = nextGeneration_++;
    auto& held = held_[std::string(account)];
    held.secret = secret;
    held.generation = generation;
    held.fileCurrent = false;
  }
  send(std::string(account), secret, generation, std::move(done));
}

void FallbackSecretStore::send(const std::string& account, const std::string& secret, uint64_t generation,
                               WriteDone done) {
  // Never under mutex_: a provider may complete within write().
  provider_->write(account, secret,
                   [link = link_, account, generation, done = std::move(done)](bool stored, const std::string& error) {
                     {
                       std::lock_guard guard(link->mutex);
                       if (link->store) link->store->finished(account, generation, stored, error);
                     }
                     // Kept (in the file) counts as stored for the caller.
                     if (done) done(true, {});
                   });
}

void FallbackSecretStore::finished(const std::string& account, uint64_t generation, bool stored,
                                   const std::string& error) {
  std::optional<std::string> reportText;
  std::optional<bool> moved;
  FileMoved tell;
  {
    std::lock_guard lock(mutex_);
    // The file changes before anyone is told of it.
    reportText = settle(account, generation, stored, error);
    moved = moveDecided(account, generation, stored);
    if (moved) tell = std::move(fileMoved_);
  }
  if (reportText) report(*reportText);
  // Still under the link's lock: the store's end waits for it.
  if (tell) tell(*moved);
}

std::optional<bool> FallbackSecretStore::moveDecided(const std::string& account, uint64_t generation, bool stored) {
  // The move's own write decides, whatever came after it (a newer write, a
  // removal): the provider took what the file held, or refused it.
  auto it = moving_.find(account);
  if (it == moving_.end() || it->second != generation) return std::nullopt;
  if (!stored) {
    moving_.clear();
    return false;
  }
  moving_.erase(it);
  if (!moving_.empty()) return std::nullopt;
  return true;
}

std::optional<std::string> FallbackSecretStore::settle(const std::string& account, uint64_t generation, bool stored,
                                                       const std::string& error) {
  auto it = held_.find(account);
  // A newer write (or a removal) decides what the file holds.
  if (it == held_.end() || it->second.generation != generation) return std::nullopt;
  if (stored) {
    if (it->second.inFile) file_.remove(account);
    held_.erase(it);
    return std::nullopt;
  }
  std::optional<std::string> fileError;
  file_.write(account, it->second.secret, [&](bool kept, const std::string& why) {
    if (!kept) fileError = why;
  });
  if (!fileError) {
    it->second.inFile = it->second.fileCurrent = true;
    return "Secret store write failed: " + error + " \u2014 the password is kept in " + path_.string() +
           " until the secret store takes it";
  }
  return "A connection password could not be kept: the secret store refused it (" + error + ") and " +
         path_.string() + " could not be written (" + *fileError + "); it is kept until Ardvex quits and written again";
}

void FallbackSecretStore::remove(std::string_view account) {
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(std::string(account));
    if (it != held_.end()) {
      if (it->second.inFile) file_.remove(account);
      held_.erase(it);
    }
  }
  provider_->remove(account);
}

std::vector<std::string> FallbackSecretStore::flush(std::chrono::milliseconds timeout) {
  // What the file already holds is kept whatever the provider does: waiting
  // for it protects nothing. Behind a keyring prompt nobody answered, the
  // passwords the file held at start made every quit wait 5 s for them.
  bool allInFile = true;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [account, held] : held_) allInFile = allInFile && held.fileCurrent;
  }
  auto left = provider_->flush(allInFile ? std::chrono::milliseconds(0) : timeout);
  // Whatever the provider has not confirmed by now goes into the file too:
  // the process may end before it does.
  std::vector<std::string> unkept;
  {
    std::lock_guard lock(mutex_);
    for (auto& [account, held] : held_) {
      if (held.fileCurrent) continue;
      bool kept = false;
      file_.write(account, held.secret, [&](bool ok, const std::string&) { kept = ok; });
      // An older copy the file could not replace stays a copy to take out
      // once the provider confirms.
      held.inFile = held.inFile || kept;
      held.fileCurrent = kept;
      if (!kept) unkept.push_back(account);
    }
  }
  for (const auto& account : unkept) {
    report("A connection password could not be kept: " + path_.string() + " could not be written for " + account);
  }
  return left;
}

void FallbackSecretStore::setFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onFailure_ = std::move(handler);
}

void FallbackSecretStore::retry() {
  std::vector<std::tuple<std::string, std::string, uint64_t>> again;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [account, held] : held_) again.emplace_back(account, held.secret, held.generation);
  }
  for (const auto& [account, secret, generation] : again) send(account, secret, generation, {});
}

std::vector<std::string> FallbackSecretStore::unconfirmed() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> accounts;
  for (const auto& [account, held] : held_) accounts.push_back(account);
  return accounts;
}

void FallbackSecretStore::report(const std::string& text) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = onFailure_;
  }
  if (handler) handler(text);
}

}  // namespace ardvex::platform

/*
 * Answers each call at once from a map under one mutex, so nothing is ever pending. Two switches
 * steer failures: one makes reads, writes and removals all fail, the other refuses writes alone.
 * Completions and the failure handler run with the mutex released, so they may call back into the
 * store.
 */
#pragma once

#include <map>
#include <mutex>

#include "platform/secrets/SecretStore.h"

namespace ardvex::platform {

// Secrets in memory for tests, with an "unavailable" switch and a log of the
// writes and removals that reached it.
class FakeSecretStore final : public SecretStore {
 public:
  ReadResult read(std::string_view account, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    // Counted before the switch is looked at, so reads that fail as unavailable count too.
    ++reads_;
    if (unavailable_) return {Status::unavailable, {}, "unavailable (fake)"};
    auto it = secrets_.find(std::string(account));
    if (it == secrets_.end()) return {Status::notFound, {}, {}};
    return {Status::found, it->second, {}};
  }
  using SecretStore::write;
  void write(std::string_view account, std::string secret, WriteDone done) override {
    std::unique_lock lock(mutex_);
    // Logged even when refused, and with the account only, never the secret.
    operations_.push_back("write " + std::string(account));
    const bool refused = unavailable_ || writesRefused_;
    if (!refused) secrets_[std::string(account)] = std::move(secret);
    // `done` may use the store again, which would deadlock on this non-recursive mutex.
    lock.unlock();
    if (done) {
      // A refusal is told once: to the completion if there is one, else to the failure handler.
      done(!refused, refused ? "write refused (fake)" : std::string());
    } else if (refused) {
      fail("write");
    }
  }
  void remove(std::string_view account) override {
    std::unique_lock lock(mutex_);
    operations_.push_back("remove " + std::string(account));
    // writesRefused_ plays no part here: such a store still removes.
    if (unavailable_) {
      // fail() takes the same mutex, so it must be free by now.
      lock.unlock();
      return fail("remove");
    }
    // An account that is not there is no failure.
    secrets_.erase(std::string(account));
  }
  // Writes finish within write(), so no account is left to name.
  std::vector<std::string> flush(std::chrono::milliseconds) override { return {}; }
  bool usesFileFallback() const override { return false; }
  void setFailureHandler(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(handler);
  }

  void setUnavailable(bool on) {
    std::lock_guard lock(mutex_);
    unavailable_ = on;
  }
  // Reads answer, writes are refused (a keyring that refuses new items).
  void setWritesRefused(bool on) {
    std::lock_guard lock(mutex_);
    writesRefused_ = on;
  }
  std::map<std::string, std::string> secrets() const {
    std::lock_guard lock(mutex_);
    return secrets_;
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  // Without the lock: the handler may call back into the store.
  void fail(const char* what) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      // Copied, so that setFailureHandler() may replace it while the copy runs.
      handler = onFailure_;
    }
    if (handler) handler(std::string("Secret store ") + what + " failed (fake)");
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::vector<std::string> operations_;
  bool unavailable_ = false;
  bool writesRefused_ = false;
  int reads_ = 0;
  std::function<void(const std::string&)> onFailure_;
};

}  // namespace ardvex::platform

#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>


#include "platform/secrets/SecretStore.h"

namespace ardvex::platform {

// Secrets in the desktop's secret provider through QtKeychain (service
// "Ardvex", insecure fallback off: never a plain file behind our back).
// Jobs run one at a time, in order, on a QThread running its event loop:
// libsecret answers through that thread's GLib main context, so Qt must keep
// its GLib dispatcher (never set QT_NO_GLIB). libsecret keeps one service
// connection per process, bound to the context it was first used from, so
// every store of the process shares one such thread, started on first use
// and left running until the process ends. The GUI thread waits only in
// read() and flush(). With a provider present every failure means
// "unavailable now": nothing is written elsewhere and nothing deleted.
class KeychainSecretStore final : public SecretStore {
 public:
  KeychainSecretStore();
  // Waits up to 5 s for queued jobs no earlier flush gave up on, then drops
  // the rest.
  ~KeychainSecretStore() override;

  ReadResult read(std::string_view account, std::chrono::milliseconds timeout) override;
  using SecretStore::write;
  void write(std::string_view account, std::string secret, WriteDone done) override;
  void remove(std::string_view account) override;
  std::vector<std::string> flush(std::chrono::milliseconds timeout) override;
  bool usesFileFallback() const override { return false; }
  void setFailureHandler(std::function<void(const std::string&)> handler) override;

  struct Job;
  class Worker;

 private:
  void enqueue(std::shared_ptr<Job> job);
  std::shared_ptr<Job> takeNext();
  void finished(const Job& job);
  void reportFailure(const std::string& text);
  void wake();
  bool retireRequested();
  void acknowledgeRetire();

  Worker* worker_ = nullptr;  // lives on the shared keychain thread
  // Jobs pass through this queue under our own mutex, and a bare posted
  // QEvent (never read) only wakes the worker: Qt's internal locks are
  // invisible to TSan, ours are not, so every hand-over between the threads
  // is one it can check. A queued functor would carry our data through Qt.
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<Job>> inbox_;  // not yet started
  bool running_ = false;                    // a job is with the provider
  bool retireRequested_ = false;
  bool retired_ = false;
  // Unfinished jobs in order: their account and their place in the order
  // of all jobs ever queued.
  struct Outstanding {
    uint64_t serial;
    std::string account;
  };
  std::deque<Outstanding> outstanding_;
  uint64_t enqueued_ = 0;
  // Jobs up to this one outlived a whole flush: the provider is not
  // answering them (a prompt nobody sees, a daemon stopped), and later
  // flushes wait only for the jobs after them.
  uint64_t givenUpThrough_ = 0;
  std::function<void(const std::string&)> onFailure_;
  friend class Worker;
};

}  // namespace ardvex::platform

#include "platform/secrets/KeychainSecretStore.h"

#include <algorithm>
#include <atomic>
#include <future>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <qt6keychain/keychain.h>

// GIO names a member `signals`, which Qt keeps as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace ardvex::platform {

namespace {

// The provider's library talks over GLib's shared session-bus connection,
// which by default raises SIGTERM in this process when the bus closes: a
// desktop bus that crashed or restarted would end the program (and its
// audio) as if the user had. Taken first here and told not to; the store
// then sees the provider gone and keeps passwords in its file.
void keepBusFromEndingTheProgram() {
  static GDBusConnection* const bus = [] {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;  // kept for the process's life, so it stays the shared one
  }();
  (void)bus;
}

}  // namespace

struct KeychainSecretStore::Job {
  enum class Kind { read, write, remove };
  Kind kind;
  std::string account;
  std::string secret;
  std::promise<ReadResult> reply;  // reads only
  WriteDone done;                  // writes only, may be empty
};

// Runs the jobs on the keychain thread, one at a time.
class KeychainSecretStore::Worker final : public QObject {
 public:
  // Made on the caller's thread and first used on the keychain thread, with
  // only Qt's (invisible) event queue between: the release store and the
  // acquiring load in customEvent order the construction for TSan.
  explicit Worker(KeychainSecretStore& store) { store_.store(&store, std::memory_order_release); }

  // Every wake-up; the event itself carries nothing and is not read.
  void customEvent(QEvent*) override {
    auto& owner = *store_.load(std::memory_order_acquire);
    if (retired_) return;
    if (owner.retireRequested()) {
      retired_ = true;
      // Jobs still with the provider finish on their own (and delete
      // themselves) without reaching the store.
      for (auto* job : findChildren<QKeychain::Job*>(Qt::FindDirectChildrenOnly)) {
        QObject::disconnect(job, nullptr, this, nullptr);
        job->setParent(nullptr);
      }
      owner.acknowledgeRetire();
      deleteLater();
      return;
    }
    pump();
  }

  // Keychain thread: starts the next job unless one is with the provider.
  void pump() {
    keepBusFromEndingTheProgram();
    auto& owner = *store_.load(std::memory_order_acquire);
    auto job = owner.takeNext();
    if (!job) return;
    QString service = QString::fromUtf8(kSecretService.data(), qsizetype(kSecretService.size()));
    QString key = QString::fromStdString(job->account);
    QKeychain::Job* keychainJob = nullptr;
    switch (job->kind) {
      case Job::Kind::read: keychainJob = new QKeychain::ReadPasswordJob(service, this); break;
      case Job::Kind::write: {
        auto* write = new QKeychain::WritePasswordJob(service, this);
        write->setTextData(QString::fromStdString(job->secret));
        keychainJob = write;
        break;
      }
      case Job::Kind::remove: keychainJob = new QKeychain::DeletePasswordJob(service, this); break;
    }
    keychainJob->setInsecureFallback(false);
    keychainJob->setAutoDelete(true);
    keychainJob->setKey(key);
    connect(keychainJob, &QKeychain::Job::finished, this, [this, job](QKeychain::Job* done) {
      complete(*job, *done);
      pump();
    });
    keychainJob->start();
  }

 private:
  void complete(Job& job, QKeychain::Job& done) {
    auto error = done.error();
    std::string description = done.errorString().toStdString();
    if (job.kind == Job::Kind::read) {
      ReadResult result;
      if (error == QKeychain::NoError) {
        result.status = Status::found;
        result.secret = static_cast<QKeychain::ReadPasswordJob&>(done).textData().toStdString();
      } else if (error == QKeychain::EntryNotFound) {
        result.status = Status::notFound;
      } else {
        result.status = Status::unavailable;
        result.error = description;
      }
      job.reply.set_value(std::move(result));
    } else if (job.kind == Job::Kind::write && job.done) {
      job.done(error == QKeychain::NoError, error == QKeychain::NoError ? std::string() : description);
    } else if (error != QKeychain::NoError && !(job.kind == Job::Kind::remove && error == QKeychain::EntryNotFound)) {
      store_.load(std::memory_order_acquire)->reportFailure((job.kind == Job::Kind::write ? "Secret store write failed: " : "Secret store delete failed: ") +
                           description);
    }
    store_.load(std::memory_order_acquire)->finished(job);
  }

  std::atomic<KeychainSecretStore*> store_{nullptr};
  bool retired_ = false;
};

namespace {

QThread& keychainThread() {
  // Never destroyed: destroying a running QThread aborts, and the thread
  // must outlive every store anyway.
  static QThread* const thread = [] {
    auto* t = new QThread;
    t->setObjectName(QStringLiteral("Ardvex.Secrets"));
    t->start();
    return t;
  }();
  return *thread;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore() {
  worker_ = new Worker(*this);
  worker_->moveToThread(&keychainThread());
}

KeychainSecretStore::~KeychainSecretStore() {
  flush(std::chrono::seconds(5));
  // The worker leaves on its own thread, cutting the jobs still running
  // loose first, so no late answer reaches this object.
  std::unique_lock lock(mutex_);
  retireRequested_ = true;
  lock.unlock();
  wake();
  lock.lock();
  idle_.wait(lock, [this] { return retired_; });
}

void KeychainSecretStore::wake() { QCoreApplication::postEvent(worker_, new QEvent(QEvent::User)); }

bool KeychainSecretStore::retireRequested() {
  std::lock_guard lock(mutex_);
  return retireRequested_;
}

void KeychainSecretStore::acknowledgeRetire() {
  std::lock_guard lock(mutex_);
  retired_ = true;
  idle_.notify_all();
}

void KeychainSecretStore::enqueue(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    outstanding_.push_back(Outstanding{++enqueued_, job->account});
    inbox_.push_back(std::move(job));
  }
  wake();
}

std::shared_ptr<KeychainSecretStore::Job> KeychainSecretStore::takeNext() {
  std::lock_guard lock(mutex_);
  if (running_ || inbox_.empty()) return nullptr;
  running_ = true;
  auto job = std::move(inbox_.front());
  inbox_.pop_front();
  return job;
}

void KeychainSecretStore::finished(const Job& job) {
  std::lock_guard lock(mutex_);
  running_ = false;
  // Jobs finish in the order queued: the first entry for the account is
  // this job's.
  auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                         [&](const Outstanding& o) { return o.account == job.account; });
  if (it != outstanding_.end()) outstanding_.erase(it);
  idle_.notify_all();
}

void KeychainSecretStore::reportFailure(const std::string& text) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = onFailure_;
  }
  if (handler) handler(text);
}

SecretStore::ReadResult KeychainSecretStore::read(std::string_view account, std::chrono::milliseconds timeout) {
  auto job = std::make_shared<Job>(Job{Job::Kind::read, std::string(account), {}, {}, {}});
  auto answer = job->reply.get_future();
  enqueue(std::move(job));
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return {Status::unavailable, {}, "The secret store gave no answer in time"};
  }
  return answer.get();
}

void KeychainSecretStore::write(std::string_view account, std::string secret, WriteDone done) {
  enqueue(std::make_shared<Job>(Job{Job::Kind::write, std::string(account), std::move(secret), {}, std::move(done)}));
}

void KeychainSecretStore::remove(std::string_view account) {
  enqueue(std::make_shared<Job>(Job{Job::Kind::remove, std::string(account), {}, {}, {}}));
}

std::vector<std::string> KeychainSecretStore::flush(std::chrono::milliseconds timeout) {
  // A job a whole flush waited out is not waited for again: the quit path
  // flushes once, the state's end once more and this store's end a third
  // time, and behind a keyring prompt nobody answered a Ctrl+C took 15 s.
  std::unique_lock lock(mutex_);
  const bool answered = idle_.wait_for(lock, timeout, [this] {
    return outstanding_.empty() || outstanding_.back().serial <= givenUpThrough_;
  });
  if (!answered) givenUpThrough_ = outstanding_.back().serial;
  std::vector<std::string> left;
  for (const Outstanding& o : outstanding_) left.push_back(o.account);
  return left;
}

void KeychainSecretStore::setFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onFailure_ = std::move(handler);
}

}  // namespace ardvex::platform

/*
 * Answers host lookups from a cache under one mutex, which a detached worker thread fills. A
 * question for a host with no fresh answer queues it and starts the worker if none is running; the
 * worker takes one host at a time, stores the answer and ends when the queue is empty. The mutex
 * is released while a lookup blocks, so a slow resolver does not hold up the thread that asks.
 */
#include "ArdvexApp/state/control/HostAddressResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <span>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "ArdvexCore/wire/Utf8Repair.h"

namespace ardvex::app {

struct HostAddressResolver::Shared {
  struct Entry {
    std::set<std::string> addresses;
    // Stays true after the first answer. With an empty address set it means the lookup failed or
    // found nothing, which is different from not having answered yet.
    bool answered = false;
    bool inFlight = false;
    // When the lookup was asked for, not when it ended: one requested at 100 s and answered at 120
    // s counts as fresh only until 130 s.
    double requestedAt = 0;
  };
  explicit Shared(Lookup l) : lookup(std::move(l)) {}
  const Lookup lookup;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::map<std::string, Entry> cache;
  std::deque<std::string> queue;
  // Changed under the mutex together with the queue, so a host queued while the worker is about to
  // end is either taken by it or starts a new worker.
  bool workerRunning = false;
  size_t started = 0;
};

std::set<std::string> HostAddressResolver::systemLookup(const std::string& host) {
  std::set<std::string> result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
  for (auto* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    char text[NI_MAXHOST] = {};
    // A result that has no numeric text is skipped and the others are kept.
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    result.insert(wire::utf8Repaired(std::span(reinterpret_cast<const uint8_t*>(text), std::strlen(text))));
  }
  ::freeaddrinfo(list);
  return result;
}

HostAddressResolver::HostAddressResolver(Lookup lookup)
    : shared_(std::make_shared<Shared>(lookup ? std::move(lookup) : Lookup(&HostAddressResolver::systemLookup))) {}

HostAddressResolver::~HostAddressResolver() {
  // The worker finds the cache gone after its current lookup and ends.
  std::lock_guard lock(shared_->mutex);
  shared_->queue.clear();
}

std::optional<std::set<std::string>> HostAddressResolver::addresses(const std::string& host, double now) {
  std::lock_guard lock(shared_->mutex);
  auto& entry = shared_->cache[host];
  const bool fresh = entry.answered && now - entry.requestedAt < kAnswerLifetimeSeconds;
  // The inFlight test keeps a host from being queued twice, however often it is asked for during a
  // slow lookup.
  if (!entry.inFlight && !fresh) {
    entry.inFlight = true;
    entry.requestedAt = now;
    ++shared_->started;
    shared_->queue.push_back(host);
    if (!shared_->workerRunning) {
      shared_->workerRunning = true;
      std::thread(&HostAddressResolver::work, std::weak_ptr<Shared>(shared_)).detach();
    }
  }
  if (!entry.answered) return std::nullopt;
  return entry.addresses;
}

size_t HostAddressResolver::lookupsStarted() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->started;
}

void HostAddressResolver::waitIdle() const {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return !shared_->workerRunning; });
}

void HostAddressResolver::work(std::weak_ptr<Shared> weak) {
  for (;;) {
    std::string host;
    Lookup lookup;
    {
      // The strong pointer lives only in this block, so none is held during the lookup. It is
      // declared before the lock, so the mutex is unlocked before the state that contains it can
      // be freed.
      auto shared = weak.lock();
      if (!shared) return;
      std::lock_guard lock(shared->mutex);
      if (shared->queue.empty()) {
        shared->workerRunning = false;
        shared->idle.notify_all();
        return;
      }
      host = std::move(shared->queue.front());
      shared->queue.pop_front();
      // Copied, because the shared state may be gone while the lookup runs.
      lookup = shared->lookup;
    }
    auto answer = lookup(host);
    auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    auto& entry = shared->cache[host];
    entry.addresses = std::move(answer);
    entry.answered = true;
    entry.inFlight = false;
  }
}

}  // namespace ardvex::app

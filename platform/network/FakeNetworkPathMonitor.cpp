/*
 * Delivers caller-supplied network paths to a handler through a dispatch queue. The mutex guards
 * the state but is released before each sync, because the queued closures lock it again.
 */
#include "platform/network/FakeNetworkPathMonitor.h"

#include "platform/dispatch/DispatchQueue.h"

namespace ardvex::platform {

FakeNetworkPathMonitor::~FakeNetworkPathMonitor() { cancel(); }

std::optional<std::string> FakeNetworkPathMonitor::start(DispatchQueue& queue, UpdateHandler handler) {
  std::lock_guard lock(mutex_);
  queue_ = &queue;
  handler_ = std::move(handler);
  started_ = true;
  return std::nullopt;
}

void FakeNetworkPathMonitor::cancel() {
  DispatchQueue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !started_) {
      // Cancelling before start also counts: a later start records its handler, but report
      // delivers nothing.
      cancelled_ = true;
      return;
    }
    cancelled_ = true;
    queue = queue_;
  }
  // The handler is dropped on the queue, after any delivery in progress,
  // so that cancel keeps the same promise as the real source.
  queue->sync([this] {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  });
}

void FakeNetworkPathMonitor::report(const NetworkPath& path) {
  DispatchQueue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || cancelled_) return;
    queue = queue_;
  }
  queue->sync([this, &path] {
    UpdateHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Checked again because cancel may have run between the first check and this closure's turn.
      if (cancelled_) return;
      handler = handler_;
    }
    // Calls a copy with the mutex free, so the handler may query started or cancelled.
    if (handler) handler(path);
  });
}

bool FakeNetworkPathMonitor::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeNetworkPathMonitor::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace ardvex::platform

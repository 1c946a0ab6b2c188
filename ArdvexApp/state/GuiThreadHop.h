#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QSocketNotifier>

#include "ArdvexCore/native/RealtimeMutex.h"

namespace ardvex::app {

// The one way events reach the GUI thread from the transport's and engine's
// threads. A FIFO of kCapacity preallocated slots under a short
// RealtimeMutex; values are copied in, so posting never allocates; an
// eventfd watched by a QSocketNotifier wakes the GUI thread. Not Qt's queued
// events: their futex locks are invisible to TSan, and they allocate.
//
// A full FIFO drops the new event and counts it by kind; the drain logs the
// counts at most once a second. Kinds may be capped (control messages hold at
// most 64 slots at a time) so a flood of one kind cannot starve the rest.
// Beside the FIFO: a "route changed" mark and the newest `Latest` value,
// which never drop (a newer value replaces an older one).
//
// `Event` is copyable without allocating and says its kind with
// `size_t kind() const` (< KindCount); an Event may share what it carries
// (a shared_ptr), which the hop then releases only outside its lock. Producers hold the hop by shared_ptr;
// once the GUI side has detached (its owner is gone), posts do nothing.
template <class Event, size_t KindCount, class Latest>
class GuiThreadHop {
 public:
  static constexpr size_t kCapacity = 4096;
  using Clock = std::chrono::steady_clock;

  struct Handlers {
    std::function<void(const Event&)> event;
    std::function<void()> routeChanged;
    std::function<void(const Latest&)> latest;
    std::function<void(const std::string&)> log;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  GuiThreadHop() : slots_(kCapacity), drained_(kCapacity), discarded_(kCapacity) {
    limits_.fill(kCapacity);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  // The owner detaches on the GUI thread first, so whichever thread drops
  // the last reference finds no notifier left to tear down.
  ~GuiThreadHop() {
    notifier_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }
  GuiThreadHop(const GuiThreadHop&) = delete;
  GuiThreadHop& operator=(const GuiThreadHop&) = delete;

  // GUI thread, before any post: at most `maxSlots` events of `kind` at once.
  void setKindLimit(size_t kind, size_t maxSlots) { limits_[kind] = maxSlots; }

  // GUI thread: starts delivering on this thread's event loop.
  void attach(Handlers handlers) {
    handlers_ = std::move(handlers);
    notifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
    std::lock_guard lock(mutex_);
    attached_ = true;
  }
  // GUI thread, when the owner goes: later posts are ignored.
  void detach() {
    {
      std::lock_guard lock(mutex_);
      attached_ = false;
    }
    notifier_.reset();
    handlers_ = {};
  }

  // Any thread but the realtime audio paths. False when dropped.
  bool post(const Event& event) {
    size_t kind = event.kind();
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!attached_) return false;
      if (count_ == kCapacity || perKind_[kind] >= limits_[kind]) {
        ++dropped_[kind];
        return false;
      }
      slots_[(head_ + count_) % kCapacity] = event;
      ++count_;
      ++perKind_[kind];
      wake = std::exchange(wakeIdle_, false);
    }
    if (wake) signal();
    return true;
  }

  void markRouteChanged() { setMark([this] { routeChanged_ = true; }); }
  void publishLatest(const Latest& value) {
    // A value that owns memory releases the one it replaces after the lock.
    std::optional<Latest> replaced;
    setMark([&] {
      replaced.swap(latest_);
      latest_ = value;
    });
  }

  // GUI thread: what the notifier runs; tests and the state may call it
  // directly. A call from inside a handler does nothing: the outer drain's
  // scratch is in use, and what came since is woken for anyway.
  void drain() {
    if (draining_) return;
    draining_ = true;
    uint64_t ignored = 0;
    [[maybe_unused]] auto n = ::read(wakeFd_, &ignored, sizeof ignored);
    size_t taken = 0;
    bool routeChanged = false;
    std::optional<Latest> latest;
    std::array<uint64_t, KindCount> dropped{};
    {
      std::lock_guard lock(mutex_);
      // Moved out, so the slots hold nothing a later post would release
      // under the lock.
      for (; taken < count_; ++taken) drained_[taken] = std::move(slots_[(head_ + taken) % kCapacity]);
      head_ = (head_ + taken) % kCapacity;
      count_ = 0;
      perKind_.fill(0);
      routeChanged = std::exchange(routeChanged_, false);
      latest.swap(latest_);
      dropped = dropped_;
      wakeIdle_ = true;
    }
    for (size_t i = 0; i < taken; ++i) {
      if (handlers_.event) handlers_.event(drained_[i]);
      drained_[i] = Event{};  // what it owned goes here, outside the lock
    }
    if (routeChanged && handlers_.routeChanged) handlers_.routeChanged();
    if (latest && handlers_.latest) handlers_.latest(*latest);
    reportDrops(dropped);
    draining_ = false;
  }

  // GUI thread: forgets the waiting events `stale` picks, keeping the order
  // of the rest; marks and drop counts stay. Returns how many went. Safe
  // from inside a handler (its own scratch, not the drain's).
  template <class Stale>
  size_t discardIf(Stale stale) {
    size_t gone = 0;
    {
      std::lock_guard lock(mutex_);
      size_t kept = 0;
      for (size_t i = 0; i < count_; ++i) {
        Event& slot = slots_[(head_ + i) % kCapacity];
        if (stale(static_cast<const Event&>(slot))) {
          --perKind_[slot.kind()];
          discarded_[gone++] = std::move(slot);
        } else {
          if (kept != i) slots_[(head_ + kept) % kCapacity] = std::move(slot);
          ++kept;
        }
      }
      count_ = kept;
    }
    // What they owned goes here, outside the lock.
    for (size_t i = 0; i < gone; ++i) discarded_[i] = Event{};
    return gone;
  }

  uint64_t droppedCount(size_t kind) const {
    std::lock_guard lock(mutex_);
    return dropped_[kind];
  }

 private:
  template <class F>
  void setMark(F set) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!attached_) return;
      set();
      wake = std::exchange(wakeIdle_, false);
    }
    if (wake) signal();
  }

  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  // GUI thread: the counts dropped since the last report, at most once a
  // second.
  void reportDrops(const std::array<uint64_t, KindCount>& total) {
    if (total == reported_ || !handlers_.log) return;
    auto now = handlers_.now();
    if (lastReport_ && now - *lastReport_ < std::chrono::seconds(1)) return;
    std::string line = "GUI event queue full; dropped";
    for (size_t kind = 0; kind < KindCount; ++kind) {
      if (total[kind] != reported_[kind]) line += " kind" + std::to_string(kind) + "=" + std::to_string(total[kind] - reported_[kind]);
    }
    handlers_.log(line);
    reported_ = total;
    lastReport_ = now;
  }

  mutable native::RealtimeMutex mutex_;
  std::vector<Event> slots_;  // guarded
  size_t head_ = 0;
  size_t count_ = 0;
  std::array<size_t, KindCount> perKind_{};
  std::array<size_t, KindCount> limits_{};
  std::array<uint64_t, KindCount> dropped_{};
  bool routeChanged_ = false;
  std::optional<Latest> latest_;
  bool attached_ = false;
  bool wakeIdle_ = true;  // no wake-up outstanding
  int wakeFd_ = -1;

  // GUI thread only.
  std::vector<Event> drained_;
  std::vector<Event> discarded_;
  Handlers handlers_;
  bool draining_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::array<uint64_t, KindCount> reported_{};
  std::optional<Clock::time_point> lastReport_;
};

}  // namespace ardvex::app

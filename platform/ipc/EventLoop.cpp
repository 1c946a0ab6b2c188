/*
 * Multiplexes descriptors, timers and posted closures over one epoll instance. Each turn bounds
 * its wait by the earliest deadline, finds handlers through the id stored in each event, then runs
 * due timers and the posted batch. Watches and timers each live in a pair of maps that must change
 * together, without a lock; other threads touch just the posted list and the stop flag, then write
 * to the eventfd to end a wait.
 */
#include "platform/ipc/EventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace ardvex::platform {
namespace {
// The wake eventfd's cookie; watch ids start at 1.
constexpr uint64_t kWakeCookie = 0;
}  // namespace

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "event loop");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeCookie;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "event loop wake");
  }
}

EventLoop::~EventLoop() = default;

bool EventLoop::watch(int fd, ReadyHandler handler) {
  // Watching a descriptor again replaces its handler. The old watch goes first, so a failed add
  // leaves the descriptor unwatched.
  unwatch(fd);
  uint64_t id = nextWatchId_++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  watches_.emplace(id, Watch{fd, std::move(handler)});
  watchIdByFd_[fd] = id;
  return true;
}

void EventLoop::unwatch(int fd) {
  auto it = watchIdByFd_.find(fd);
  if (it == watchIdByFd_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(it->second);
  watchIdByFd_.erase(it);
}

EventLoop::TimerId EventLoop::after(std::chrono::nanoseconds delay, Work work) {
  TimerId id = nextTimerId_++;
  Clock::time_point deadline = Clock::now() + delay;
  // The id in the key keeps equal deadlines distinct and runs them in the order they were added.
  timers_.emplace(std::make_pair(deadline, id), std::move(work));
  timerDeadlines_.emplace(id, deadline);
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto it = timerDeadlines_.find(id);
  if (it == timerDeadlines_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerDeadlines_.erase(it);
}

void EventLoop::post(Work work) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
}

void EventLoop::stop() {
  {
    std::lock_guard lock(postedMutex_);
    stopped_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
}

void EventLoop::run() {
  while (runOnce(std::chrono::hours(1))) {
  }
}

bool EventLoop::runOnce(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(postedMutex_);
    if (stopped_) return false;
  }
  if (!timers_.empty()) {
    // Rounded up, since 1.2 ms cut to 1 would wake too early and then spin on zero waits. An
    // overdue timer gives a negative value, clamped to 0 because epoll_wait takes -1 as no limit.
    auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
    if (untilDue < timeout) timeout = std::max(untilDue, std::chrono::milliseconds(0));
  }
  std::array<epoll_event, 32> events;
  int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), static_cast<int>(timeout.count()));
  if (count < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
  // After EINTR the count is -1: no handler runs, but timers and posted work still do.
  for (int i = 0; i < count; ++i) {
    uint64_t id = events[static_cast<size_t>(i)].data.u64;
    if (id == kWakeCookie) {
      drainWake();
      continue;
    }
    // An earlier handler of this turn may have unwatched this one.
    auto it = watches_.find(id);
    if (it == watches_.end()) continue;
    ReadyHandler handler = it->second.handler;  // survives the handler unwatching itself
    handler(events[static_cast<size_t>(i)].events);
  }
  runDueTimers();
  runPosted();
  std::lock_guard lock(postedMutex_);
  return !stopped_;
}

void EventLoop::drainWake() {
  // One read zeroes the counter, however many posts raised it; left unread, it would end each
  // later wait at once.
  uint64_t value;
  (void)!::read(wake_.get(), &value, sizeof(value));
}

void EventLoop::runDueTimers() {
  Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto first = timers_.begin();
    Work work = std::move(first->second);
    // Both entries go before the call, so the work may add or cancel timers freely.
    timerDeadlines_.erase(first->first.second);
    timers_.erase(first);
    work();
  }
}

void EventLoop::runPosted() {
  std::vector<Work> work;
  {
    std::lock_guard lock(postedMutex_);
    // Closures posted while this batch runs land in the emptied list and wait for the next turn.
    work.swap(posted_);
  }
  for (Work& item : work) item();
}

}  // namespace ardvex::platform

#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ipc/UniqueFd.h"

namespace ardvex::platform {

// A single-threaded loop over epoll: descriptor readiness, one-shot timers
// on the monotonic clock, and closures posted from other threads (through
// an eventfd). Whichever thread calls run or runOnce is the loop's thread;
// only `post` and `stop` may come from elsewhere.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using ReadyHandler = std::function<void(uint32_t epollEvents)>;
  using Work = std::function<void()>;
  using TimerId = uint64_t;

  // Throws std::system_error when epoll or the eventfd cannot be made.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Loop thread. Calls `handler` whenever `fd` is readable or has hung up
  // (level-triggered) until unwatch. The loop does not own `fd`; unwatch it
  // before closing it. A handler may watch and unwatch, itself included.
  bool watch(int fd, ReadyHandler handler);
  void unwatch(int fd);

  // Loop thread. Runs `work` once `delay` has passed; cancel before then
  // keeps it from running.
  TimerId after(std::chrono::nanoseconds delay, Work work);
  void cancel(TimerId id);

  // Any thread: runs `work` on the loop's thread at its next turn.
  void post(Work work);
  // Any thread: makes run return after the current turn.
  void stop();

  // Runs turns until stop.
  void run();
  // One turn: waits up to `timeout` (less when a timer is due sooner) for
  // readiness, then runs the ready handlers, the due timers and the posted
  // closures. False once stop has been called.
  bool runOnce(std::chrono::milliseconds timeout);

 private:
  struct Watch {
    int fd;
    ReadyHandler handler;
  };
  void drainWake();
  void runDueTimers();
  void runPosted();

  UniqueFd epoll_;
  UniqueFd wake_;
  uint64_t nextWatchId_ = 1;
  std::map<uint64_t, Watch> watches_;     // by watch id (the epoll cookie)
  std::map<int, uint64_t> watchIdByFd_;   // descriptor numbers are reused; ids are not
  TimerId nextTimerId_ = 1;
  std::map<std::pair<Clock::time_point, TimerId>, Work> timers_;
  std::map<TimerId, Clock::time_point> timerDeadlines_;

  std::mutex postedMutex_;  // guards posted_ and stopped_; never held across a closure
  std::vector<Work> posted_;
  bool stopped_ = false;
};

}  // namespace ardvex::platform

#include "ArdvexCore/native/WakeableThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/ThreadName.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::native {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;  // only a hung thread reaches it

// Counts routine calls; a call may be held until the test lets it go.
struct Routine {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  int policy = -1;
  std::string threadName;
  bool hold = false;
  bool inside = false;

  void operator()() {
    int p = 0;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &p, &parameters);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mutex);
    ++calls;
    policy = p & ~SCHED_RESET_ON_FORK;
    threadName = name;
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    inside = false;
    changed.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWaitLimit, [&] { return calls >= n && !inside; });
  }
  bool waitInside() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWaitLimit, [&] { return inside; });
  }
  void holdNext() {
    std::lock_guard lock(mutex);
    hold = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(WakeableThreadTest, AWakeRunsTheRoutineOnItsOwnOrdinaryThread) {
  Routine routine;
  WakeableThread thread("Ardvex.Test.Wakeable.Worker", [&] { routine(); });
  thread.wake();  // not running: nothing
  thread.start();
  EXPECT_TRUE(thread.isRunning());
  EXPECT_EQ(routine.count(), 0) << "ran without a wake";
  {
    test::AllocationCounter allocations;
    thread.wake();
    EXPECT_EQ(allocations.count(), 0u);
  }
  ASSERT_TRUE(routine.waitFor(1));
  EXPECT_EQ(routine.policy, SCHED_OTHER);
  EXPECT_EQ(routine.threadName, platform::kernelThreadName("Ardvex.Test.Wakeable.Worker"));
  thread.wake();
  ASSERT_TRUE(routine.waitFor(2));
  thread.stop();
  EXPECT_FALSE(thread.isRunning());
  thread.wake();
  EXPECT_EQ(routine.count(), 2);
}

// Wakes while the routine runs make it run once more, not once each; a
// wake left when the thread stops does not run it after a restart.
TEST(WakeableThreadTest, WakesDuringARunCoalesceIntoOneMore) {
  Routine routine;
  WakeableThread thread("Ardvex.Test.Wakeable.Coalesce", [&] { routine(); });
  thread.start();
  routine.holdNext();
  thread.wake();
  ASSERT_TRUE(routine.waitInside());
  for (int i = 0; i < 10; ++i) thread.wake();
  routine.release();
  ASSERT_TRUE(routine.waitFor(2));
  // A second run has finished; no third is due. The next wake is the
  // only way to a third.
  thread.stop();
  EXPECT_EQ(routine.count(), 2);
  thread.start();
  thread.wake();
  ASSERT_TRUE(routine.waitFor(3));
  thread.stop();
  EXPECT_EQ(routine.count(), 3);
}

// A stop while the routine runs waits for it, and nothing runs afterwards.
TEST(WakeableThreadTest, StopWaitsForARunningRoutine) {
  Routine routine;
  WakeableThread thread("Ardvex.Test.Wakeable.Stop", [&] { routine(); });
  thread.start();
  routine.holdNext();
  thread.wake();
  ASSERT_TRUE(routine.waitInside());
  thread.wake();  // would run it again
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    thread.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(10ms);  // give stop a chance to return early (it must not)
  EXPECT_FALSE(stopped.load());
  routine.release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_LE(routine.count(), 2);
  const int after = routine.count();
  thread.wake();
  EXPECT_EQ(routine.count(), after);
}

}  // namespace
}  // namespace ardvex::native

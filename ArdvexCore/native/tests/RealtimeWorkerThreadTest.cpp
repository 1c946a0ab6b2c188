#include "ArdvexCore/native/RealtimeWorkerThread.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "ArdvexCore/native/RealtimeThreadPolicy.h"
#include "ArdvexCore/native/tests/SchedulingTestSupport.h"
#include "platform/dispatch/ThreadName.h"

namespace ardvex::native {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kHourNs = 3600ull * 1000000000ull;
constexpr uint64_t kMilliNs = 1000000;
constexpr auto kWaitLimit = 20s;  // only a hung worker reaches it

// Counts work calls and lets the test wait for a number of them; also keeps
// what the work routine saw of its own thread.
class WorkProbe {
 public:
  void record() {
    int policy = 0;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    ++calls_;
    policy_ = policy & ~SCHED_RESET_ON_FORK;
    priority_ = parameters.sched_priority;
    threadName_ = name;
    signal_.notify_all();
  }
  bool waitFor(int calls) {
    std::unique_lock lock(mutex_);
    return signal_.wait_for(lock, kWaitLimit, [&] { return calls_ >= calls; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int policy() {
    std::lock_guard lock(mutex_);
    return policy_;
  }
  int priority() {
    std::lock_guard lock(mutex_);
    return priority_;
  }
  std::string threadName() {
    std::lock_guard lock(mutex_);
    return threadName_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  int calls_ = 0;
  int policy_ = -1;
  int priority_ = -1;
  std::string threadName_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(RealtimeWorkerThreadTest, StopWithoutStartAndWakeWhileStoppedDoNothing) {
  WorkProbe probe;
  RealtimeWorkerThread worker("Ardvex.Test.Idle.RT", 2 * kMilliNs, 96, -1, [&] { probe.record(); });
  worker.stop();
  worker.wake();
  EXPECT_FALSE(worker.isRunning());
  EXPECT_EQ(worker.name(), "Ardvex.Test.Idle.RT");
  EXPECT_EQ(worker.backstopPeriodNs(), 2 * kMilliNs);
  EXPECT_EQ(worker.frameCount(), 96u);
  EXPECT_EQ(worker.waitFileDescriptor(), -1);
  EXPECT_EQ(probe.calls(), 0);
}

TEST(RealtimeWorkerThreadTest, SemaphoreModeRunsOncePerWake) {
  WorkProbe probe;
  // A backstop of an hour: every call below comes from a wake.
  RealtimeWorkerThread worker("Ardvex.PCMCore.Outbound.RT", kHourNs, 240, -1, [&] { probe.record(); });
  worker.start();
  worker.start();  // harmless: still one thread
  EXPECT_TRUE(worker.isRunning());
  for (int i = 0; i < 3; ++i) worker.wake();
  ASSERT_TRUE(probe.waitFor(3));
  // Stop must wake the thread out of its hour-long wait.
  worker.stop();
  EXPECT_FALSE(worker.isRunning());
  EXPECT_EQ(probe.calls(), 3);
  EXPECT_EQ(probe.threadName(), platform::kernelThreadName("Ardvex.PCMCore.Outbound.RT"));
  worker.wake();
  EXPECT_EQ(probe.calls(), 3);
}

TEST(RealtimeWorkerThreadTest, SemaphoreModeRunsEveryBackstopPeriodWithoutWakes) {
  WorkProbe probe;
  RealtimeWorkerThread worker("Ardvex.PCMCore.PlaybackDrain.RT", kHourNs, 96, -1, [&] { probe.record(); });
  worker.setBackstopPeriod(0);
  EXPECT_EQ(worker.backstopPeriodNs(), 1u);
  worker.setBackstopPeriod(kMilliNs);
  worker.start();
  ASSERT_TRUE(probe.waitFor(5));
  worker.stop();
}

// A work routine that knows when it next has work sets its next wait: the
// worker wakes then, with no signal and a backstop of an hour; the wait
// after that is the backstop's again. Off the worker there is no current
// worker to set.
TEST(RealtimeWorkerThreadTest, NextWaitDeadlineEndsOneWaitWithoutASignal) {
  WorkProbe probe;
  std::atomic<RealtimeWorkerThread*> seen{nullptr};
  RealtimeWorkerThread* self = nullptr;
  RealtimeWorkerThread worker("Ardvex.Test.Deadline.RT", kHourNs, 96, -1, [&] {
    seen.store(RealtimeWorkerThread::current());
    if (probe.calls() == 0) {
      RealtimeWorkerThread::current()->setNextWaitDeadline(RealtimeWorkerThread::monotonicNanos() + kMilliNs);
    }
    probe.record();
  });
  self = &worker;
  EXPECT_EQ(RealtimeWorkerThread::current(), nullptr);
  worker.start();
  worker.wake();
  ASSERT_TRUE(probe.waitFor(2));  // the wake, then the deadline
  EXPECT_EQ(seen.load(), self);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe.calls(), 2);  // back to the hour-long backstop
  worker.stop();
}

TEST(RealtimeWorkerThreadTest, RestartDiscardsWakesLeftFromTheEarlierRun) {
  std::mutex mutex;
  std::condition_variable signal;
  bool release = false;
  int calls = 0;
  RealtimeWorkerThread worker("Ardvex.Test.Restart.RT", kHourNs, 240, -1, [&] {
    std::unique_lock lock(mutex);
    ++calls;
    signal.notify_all();
    // The first call of the first run holds the thread while wakes pile up.
    signal.wait_for(lock, kWaitLimit, [&] { return release || calls > 1; });
  });
  worker.start();
  worker.wake();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(signal.wait_for(lock, kWaitLimit, [&] { return calls == 1; }));
  }
  // Two signals pile up, plus the one stop posts. Usually stop has raised its
  // flag before the releaser lets the first call return, and the loop leaves
  // with all three unconsumed; when the releaser wins, the loop consumes
  // some first, and the check below holds with fewer leftovers.
  worker.wake();
  worker.wake();
  std::thread releaser([&] {
    std::lock_guard lock(mutex);
    release = true;
    signal.notify_all();
  });
  worker.stop();
  releaser.join();
  int firstRunCalls = 0;
  {
    std::lock_guard lock(mutex);
    firstRunCalls = calls;
  }

  // Second run: the leftovers must not run the routine; only the new wake.
  worker.start();
  worker.wake();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(signal.wait_for(lock, kWaitLimit, [&] { return calls >= firstRunCalls + 1; }));
  }
  worker.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, firstRunCalls + 1);
}

TEST(RealtimeWorkerThreadTest, DescriptorModeRunsOnReadinessUntilDrained) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC), 0);
  Descriptor readEnd(pipeEnds[0]);
  Descriptor writeEnd(pipeEnds[1]);
  WorkProbe probe;
  // Each call drains a single byte, so level-triggered readiness must bring
  // the loop back for the rest.
  RealtimeWorkerThread worker("Ardvex.NativeDirectTransport.Recv.RT", kMilliNs, 48, readEnd.get(), [&] {
    char byte;
    if (read(readEnd.get(), &byte, 1) == 1) probe.record();
  });
  worker.start();
  ASSERT_EQ(write(writeEnd.get(), "abc", 3), 3);
  ASSERT_TRUE(probe.waitFor(3));
  ASSERT_EQ(write(writeEnd.get(), "d", 1), 1);
  ASSERT_TRUE(probe.waitFor(4));
  worker.stop();
  EXPECT_EQ(probe.calls(), 4);
  EXPECT_EQ(probe.threadName(), "NDT.Recv.RT");
}

size_t openDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A restarted worker makes a new thread with a new epoll set and stop event,
// answers readiness like the first run did, and stop closes what start
// opened.
TEST(RealtimeWorkerThreadTest, DescriptorModeRestartGivesASecondWorkingThread) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC), 0);
  Descriptor readEnd(pipeEnds[0]);
  Descriptor writeEnd(pipeEnds[1]);
  WorkProbe probe;
  RealtimeWorkerThread worker("Ardvex.Test.Restart.RT", kMilliNs, 48, readEnd.get(), [&] {
    char byte;
    if (read(readEnd.get(), &byte, 1) == 1) probe.record();
  });
  const size_t descriptorsWhileStopped = openDescriptorCount();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    worker.start();
    EXPECT_EQ(openDescriptorCount(), descriptorsWhileStopped + 2);  // the epoll set and the stop event
    ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
    ASSERT_TRUE(probe.waitFor(run));
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(openDescriptorCount(), descriptorsWhileStopped);
  }
  EXPECT_EQ(probe.calls(), 3);
}

TEST(RealtimeWorkerThreadTest, DescriptorModeStopWakesAnIdleThreadWithoutCallingWork) {
  Descriptor event(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_GE(event.get(), 0);
  int calls = 0;  // read after stop's join
  RealtimeWorkerThread worker("Ardvex.Test.Idle.RT", kMilliNs, 48, event.get(), [&] {
    uint64_t value;
    (void)!read(event.get(), &value, sizeof value);
    ++calls;
  });
  // Twice, each run with a fresh epoll set and stop event; wake() in this
  // mode must not disturb the loop.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    worker.start();
    worker.wake();
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
  }
  EXPECT_EQ(calls, 0);
}

TEST(RealtimeWorkerThreadTest, RunsUnderFifoWherePermittedElseCountsTheFallback) {
  const uint64_t fallbacksBefore = realtimePolicyFallbackCount();
  WorkProbe probe;
  RealtimeWorkerThread worker("Ardvex.Test.Policy.RT", kHourNs, 96, -1, [&] { probe.record(); });
  worker.start();
  worker.wake();
  ASSERT_TRUE(probe.waitFor(1));
  worker.stop();
  if (probe.policy() == SCHED_FIFO) {
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    EXPECT_TRUE(probe.priority() == 69 || static_cast<rlim_t>(probe.priority()) == limit.rlim_cur);
  } else {
    EXPECT_EQ(probe.policy(), SCHED_OTHER);
    EXPECT_GT(realtimePolicyFallbackCount(), fallbacksBefore);
  }
}

TEST(RealtimeWorkerThreadTest, RefusedRealtimeSchedulingFallsBackQuietlyWithOneLine) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &limit), 0);
  if (limit.rlim_cur != 0) GTEST_SKIP() << "RLIMIT_RTPRIO allows realtime priorities without privilege";
  CapturedRealtimeLog log;
  const uint64_t fallbacksBefore = realtimePolicyFallbackCount();
  WorkProbe probe;
  std::thread unprivileged([&] {
    ASSERT_TRUE(dropSysNiceOnThisThread());
    RealtimeWorkerThread worker("Ardvex.Test.Refused.RT", kHourNs, 48, -1, [&] { probe.record(); });
    worker.start();
    worker.wake();
    EXPECT_TRUE(probe.waitFor(1));
    worker.stop();
  });
  unprivileged.join();
  EXPECT_EQ(probe.policy(), SCHED_OTHER);
  EXPECT_EQ(realtimePolicyFallbackCount(), fallbacksBefore + 1);
  const std::string lines = log.lines();
  EXPECT_NE(lines.find("Realtime scheduling refused for thread \"Ardvex.Test.Refused.RT\""), std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

}  // namespace
}  // namespace ardvex::native

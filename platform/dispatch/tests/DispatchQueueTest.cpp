#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/ThreadName.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"

namespace ardvex::platform {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Gate;
using testing::kWaitLimit;

// Signals when the last copy of the closure that captured it is released.
struct ReleaseSignal {
  explicit ReleaseSignal(std::promise<void>& released) : released(released) {}
  ~ReleaseSignal() { released.set_value(); }
  std::promise<void>& released;
};

TEST(DispatchQueueTest, RunsAsyncWorkInSubmissionOrderOnItsOwnThread) {
  DispatchQueue queue("Ardvex.Test.Order.Queue");
  std::vector<int> seen;  // touched only on the queue
  bool alwaysCurrent = true;
  for (int i = 0; i < 500; ++i) {
    queue.async([&, i] {
      seen.push_back(i);
      alwaysCurrent = alwaysCurrent && queue.isCurrent();
    });
  }
  // sync from another thread is ordered after everything submitted before it.
  const std::vector<int> result = queue.sync([&] { return seen; });
  ASSERT_EQ(result.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(result[i], i);
  EXPECT_TRUE(queue.sync([&] { return alwaysCurrent; }));
  EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueueTest, KeepsTheFullLabelAndGivesTheKernelTheShortForm) {
  const std::string label = "Ardvex.NativeDirectTransport";
  DispatchQueue queue(label);
  EXPECT_EQ(queue.label(), label);
  const std::string kernelName = queue.sync([] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  EXPECT_EQ(kernelName, kernelThreadName(label));
}

TEST(DispatchQueueTest, IsCurrentOnlyOnItsOwnThread) {
  DispatchQueue a("Ardvex.Test.A");
  DispatchQueue b("Ardvex.Test.B");
  const auto [aOnA, bOnA] = a.sync([&] { return std::pair(a.isCurrent(), b.isCurrent()); });
  EXPECT_TRUE(aOnA);
  EXPECT_FALSE(bOnA);
  // Nested sync into another queue: on b's thread, a is no longer current.
  const auto [aOnB, bOnB] = a.sync([&] { return b.sync([&] { return std::pair(a.isCurrent(), b.isCurrent()); }); });
  EXPECT_FALSE(aOnB);
  EXPECT_TRUE(bOnB);
}

TEST(DispatchQueueTest, SyncOnItsOwnQueueRunsInlineInsteadOfDeadlocking) {
  DispatchQueue queue("Ardvex.Test.Inline");
  std::vector<std::string> steps;  // touched only on the queue
  std::promise<std::vector<std::string>> done;
  queue.async([&] {
    steps.push_back("outer");
    queue.sync([&] {
      steps.push_back("inner");
      queue.sync([&] { steps.push_back("innermost"); });
    });
    // Inline means before anything queued later, even work queued inside.
    queue.async([&] { steps.push_back("queued"); });
    queue.sync([&] { steps.push_back("after"); });
    queue.async([&] { done.set_value(steps); });
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"outer", "inner", "innermost", "after", "queued"}));
}

TEST(DispatchQueueTest, SyncFromManyThreadsRunsEachCallExactlyOnce) {
  DispatchQueue queue("Ardvex.Test.ManySync");
  int total = 0;  // touched only on the queue
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) queue.sync([&] { ++total; });
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(queue.sync([&] { return total; }), 800);
}

TEST(DispatchQueueTest, SyncCarriesAnExceptionToItsCallerAndTheQueueGoesOn) {
  DispatchQueue queue("Ardvex.Test.Throw");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(DispatchQueueTest, DelayedWorkRunsInDeadlineOrder) {
  DispatchQueue queue("Ardvex.Test.Delayed");
  std::vector<std::string> seen;  // touched only on the queue
  Counter ran;
  auto record = [&](std::string name) {
    return [&, name] {
      seen.push_back(name);
      ran.increment();
    };
  };
  // Submitted out of deadline order; the two sharing a deadline keep their
  // submission order.
  const auto base = DispatchQueue::Clock::now();
  queue.asyncAt(base + 60ms, record("60ms"));
  queue.asyncAfter(20ms, record("20ms"));
  queue.asyncAt(base + 40ms, record("40ms first"));
  queue.asyncAt(base + 40ms, record("40ms second"));
  queue.asyncAfter(0ns, record("now"));
  queue.asyncAfter(-5ms, record("past"));
  ASSERT_TRUE(ran.waitFor(6));
  EXPECT_EQ(queue.sync([&] { return seen; }),
            (std::vector<std::string>{"now", "past", "20ms", "40ms first", "40ms second", "60ms"}));
}

// Regression: the queue waited on a reference to the earliest deadline inside
// its heap, which a submission from another thread may reallocate meanwhile.
TEST(DispatchQueueTest, SubmissionsWhileWaitingForADeadlineKeepTheQueueSound) {
  DispatchQueue queue("Ardvex.Test.Realloc");
  int ran = 0;
  for (int i = 0; i < 200; ++i) {
    queue.asyncAfter(1h + std::chrono::minutes(i), [] {});
    // Lets the queue go back to waiting for the earliest deadline before the
    // next submission grows the heap.
    queue.sync([&] { ++ran; });
  }
  EXPECT_EQ(ran, 200);
}

// Destroys a queue whose thread is held by a gate, with async work behind
// the gate and delayed work far in the future.
TEST(DispatchQueueTest, DestructionFinishesQueuedWorkAndDropsDelayedWork) {
  // A raw pointer: closures and the opener thread reach the queue while its
  // destructor runs, which a unique_ptr being reset would already show as null.
  auto* queue = new DispatchQueue("Ardvex.Test.Teardown");
  Gate gate;
  std::vector<std::string> seen;  // touched only on the queue until the join
  std::promise<void> delayedReleased;
  std::promise<void> lateReleased;
  queue->async([&] { gate.wait(); });
  queue->async([&] {
    seen.push_back("first");
    // Submitted while the queue drains: dropped, never run.
    queue->async([&, signal = std::make_shared<ReleaseSignal>(lateReleased)] { seen.push_back("late"); });
  });
  queue->async([&] { seen.push_back("second"); });
  queue->asyncAfter(1h, [&, signal = std::make_shared<ReleaseSignal>(delayedReleased)] { seen.push_back("delayed"); });

  std::thread opener([&] {
    // The delayed closure is released once destruction has begun; a sync
    // arriving then is refused rather than left waiting.
    if (delayedReleased.get_future().wait_for(kWaitLimit) == std::future_status::ready) {
      EXPECT_THROW(queue->sync([] {}), std::logic_error);
    } else {
      ADD_FAILURE() << "delayed work was not released";
    }
    gate.open();
  });
  delete queue;
  opener.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(lateReleased.get_future().wait_for(0s), std::future_status::ready);
}

TEST(DispatchQueueTest, DestructionFromItsOwnClosureDoesNotDeadlockAndStillDrains) {
  auto queue = std::make_unique<DispatchQueue>("Ardvex.Test.SelfDestroy");
  Gate gate;
  std::promise<bool> destroyed;
  std::promise<bool> drained;
  queue->async([&] { gate.wait(); });
  queue->async([&] {
    queue.reset();
    destroyed.set_value(true);
  });
  queue->async([&] { drained.set_value(true); });
  gate.open();
  auto destroyedFuture = destroyed.get_future();
  auto drainedFuture = drained.get_future();
  ASSERT_EQ(destroyedFuture.wait_for(kWaitLimit), std::future_status::ready);
  ASSERT_EQ(drainedFuture.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(drainedFuture.get());
}

}  // namespace
}  // namespace ardvex::platform

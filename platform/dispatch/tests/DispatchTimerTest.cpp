#include "platform/dispatch/DispatchTimer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "platform/dispatch/tests/DispatchTestSupport.h"

namespace ardvex::platform {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::kWaitLimit;

constexpr auto kInterval = 1ms;

// Waits until the queue has run everything due within `horizon` from now.
// Delayed work runs in deadline order, so any tick due before the barrier has
// run (or been found stale) once the barrier runs; no clock is read by the
// test itself.
void waitPast(DispatchQueue& queue, std::chrono::nanoseconds horizon) {
  std::promise<void> reached;
  queue.asyncAfter(horizon, [&] { reached.set_value(); });
  ASSERT_EQ(reached.get_future().wait_for(kWaitLimit), std::future_status::ready);
}

TEST(DispatchTimerTest, RepeatsOnItsQueueUntilCancelledFromTheHandler) {
  DispatchQueue queue("Ardvex.Test.Timer");
  Counter ticks;
  bool onQueue = true;  // touched only on the queue
  std::unique_ptr<DispatchTimer> timer;
  timer = std::make_unique<DispatchTimer>(queue, [&] {
    onQueue = onQueue && queue.isCurrent();
    ticks.increment();
    if (ticks.value() == 3) timer->cancel();
  });
  EXPECT_FALSE(timer->isScheduled());
  timer->schedule(0ns, kInterval);
  EXPECT_TRUE(timer->isScheduled());
  ASSERT_TRUE(ticks.waitFor(3));
  waitPast(queue, 20 * kInterval);
  EXPECT_EQ(ticks.value(), 3);
  EXPECT_FALSE(timer->isScheduled());
  EXPECT_TRUE(queue.sync([&] { return onQueue; }));
}

TEST(DispatchTimerTest, RescheduleReplacesThePreviousSchedule) {
  DispatchQueue queue("Ardvex.Test.Timer");
  Counter ticks;
  DispatchTimer timer(queue, [&] { ticks.increment(); });
  timer.schedule(1h, 1h);
  timer.schedule(kInterval, 0ns);  // now a one-shot, due almost at once
  ASSERT_TRUE(ticks.waitFor(1));
  waitPast(queue, 20 * kInterval);
  EXPECT_EQ(ticks.value(), 1);
  EXPECT_FALSE(timer.isScheduled());

  // Armed again after firing once.
  timer.schedule(0ns, kInterval);
  ASSERT_TRUE(ticks.waitFor(4));
  // A tick already running when the timer goes may still finish, and it
  // counts into `ticks`: let it end before the counter does.
  timer.cancel();
  queue.sync([] {});
}

TEST(DispatchTimerTest, RescheduleFromTheHandlerStopsTheOldCadence) {
  DispatchQueue queue("Ardvex.Test.Timer");
  Counter ticks;
  std::unique_ptr<DispatchTimer> timer;
  timer = std::make_unique<DispatchTimer>(queue, [&] {
    ticks.increment();
    if (ticks.value() == 2) timer->schedule(1h, 1h);
  });
  timer->schedule(0ns, kInterval);
  ASSERT_TRUE(ticks.waitFor(2));
  waitPast(queue, 20 * kInterval);
  EXPECT_EQ(ticks.value(), 2);
  EXPECT_TRUE(timer->isScheduled());
}

TEST(DispatchTimerTest, CancelFromAnotherThreadLetsNoHandlerStartAfterwards) {
  DispatchQueue queue("Ardvex.Test.Timer");
  Counter ticks;
  DispatchTimer timer(queue, [&] { ticks.increment(); });
  timer.schedule(0ns, kInterval);
  ASSERT_TRUE(ticks.waitFor(2));
  timer.cancel();
  queue.sync([] {});  // a handler running during cancel has finished now
  const int afterCancel = ticks.value();
  waitPast(queue, 20 * kInterval);
  EXPECT_EQ(ticks.value(), afterCancel);
}

TEST(DispatchTimerTest, DestructionCancelsAndReleasesTheHandler) {
  DispatchQueue queue("Ardvex.Test.Timer");
  Counter ticks;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto timer = std::make_unique<DispatchTimer>(queue, [&ticks, captured] { ticks.increment(); });
  captured.reset();
  timer->schedule(5 * kInterval, kInterval);
  queue.sync([&] { timer.reset(); });  // on the queue, so no tick is running
  // The pending tick holds the timer weakly: the handler is gone already.
  EXPECT_TRUE(watch.expired());
  waitPast(queue, 20 * kInterval);
  EXPECT_EQ(ticks.value(), 0);
}

}  // namespace
}  // namespace ardvex::platform

/*
 * Pins down what other tests rely on in the fake clock: the order and times at which timers fire,
 * and that handles may be destroyed inside their own callback or after the scheduler.
 */
#include "platform/scheduler/FakeScheduler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

using std::chrono::milliseconds;

TEST(FakeSchedulerTest, TimersFireAtTheirDeadlinesInOrder) {
  FakeScheduler scheduler;
  std::vector<std::string> fired;
  // The fake clock does not start at zero, so times are taken relative to this point.
  auto start = scheduler.now();
  // Appending, not operator+: g++ 12 at -O3 warns falsely (-Wrestrict)
  // about "m" + std::string.
  auto at = [&](char timer) {
    std::string text(1, timer);
    text += std::to_string((scheduler.now() - start) / milliseconds(1));
    return text;
  };
  auto metrics = scheduler.repeating(milliseconds(100), [&] { fired.push_back(at('m')); });
  auto watchdog = scheduler.repeating(milliseconds(1000), [&] { fired.push_back(at('w')); });
  auto once = scheduler.singleShot(milliseconds(350), [&] { fired.push_back(at('s')); });
  scheduler.advance(milliseconds(1000));
  // At 1000 ms both repeating timers are due; metrics was created first, so m1000 precedes w1000.
  EXPECT_EQ(fired, (std::vector<std::string>{"m100", "m200", "m300", "s350", "m400", "m500", "m600", "m700", "m800",
                                             "m900", "m1000", "w1000"}));
  fired.clear();
  metrics.reset();
  scheduler.advance(milliseconds(1000));
  // With its handle reset, metrics would otherwise have added ten more entries here.
  EXPECT_EQ(fired, (std::vector<std::string>{"w2000"}));
}

TEST(FakeSchedulerTest, CancelledFromItsOwnCallbackAndOutlivingHandles) {
  auto scheduler = std::make_unique<FakeScheduler>();
  int count = 0;
  std::unique_ptr<Scheduler::Timer> timer;
  timer = scheduler->repeating(milliseconds(10), [&] {
    if (++count == 3) timer.reset();
  });
  // Room for ten firings, but the third one destroys the handle and ends them.
  scheduler->advance(milliseconds(100));
  EXPECT_EQ(count, 3);
  auto late = scheduler->singleShot(milliseconds(5), [] {});
  scheduler.reset();
  late.reset();  // no crash after the scheduler went
}

}  // namespace
}  // namespace ardvex::platform

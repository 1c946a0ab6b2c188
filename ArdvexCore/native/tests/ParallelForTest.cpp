#include "ArdvexCore/native/ParallelFor.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/native/RealtimeThreadPolicy.h"
#include "ArdvexCore/native/tests/SchedulingTestSupport.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::native {
namespace {

struct Scheduling {
  int policy = -1;
  int priority = -1;
};

Scheduling currentScheduling() {
  Scheduling scheduling;
  sched_param parameters{};
  pthread_getschedparam(pthread_self(), &scheduling.policy, &parameters);
  scheduling.policy &= ~SCHED_RESET_ON_FORK;
  scheduling.priority = parameters.sched_priority;
  return scheduling;
}

bool setOwnFifo(int priority) {
  sched_param parameters{};
  parameters.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

void setOwnNormal() {
  const sched_param parameters{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &parameters);
}

// Lane k takes k, k + L, k + 2L, … with L = min(lanes, count); lane 0 is the
// caller; every index runs exactly once. The bodies write plain (non-atomic)
// slots that the caller reads after run: under ThreadSanitizer this also
// checks that run's return orders every lane's writes before the caller.
TEST(ParallelForTest, LanesTakeStridedIndicesAndTheCallerRunsLaneZero) {
  const struct {
    size_t lanes;
    size_t count;
  } cases[] = {{1, 5}, {4, 1}, {4, 3}, {4, 4}, {4, 130}, {3, 128}, {8, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lanes << " lanes, " << c.count << " indices");
    ParallelFor pool("Ardvex.Test.Parallel", c.lanes);
    ASSERT_EQ(pool.laneCount(), c.lanes);
    std::vector<int> calls(c.count, 0);
    std::vector<pthread_t> threads(c.count);
    pool.run(c.count, [&](size_t index) {
      ++calls[index];
      threads[index] = pthread_self();
    });
    const size_t used = std::min(c.lanes, c.count);
    for (size_t index = 0; index < c.count; ++index) {
      SCOPED_TRACE(index);
      EXPECT_EQ(calls[index], 1);
      EXPECT_NE(pthread_equal(threads[index], threads[index % used]), 0) << "same lane, same thread";
      if (index < used && index > 0) {
        EXPECT_EQ(pthread_equal(threads[index], pthread_self()), 0);
        for (size_t other = 0; other < index; ++other) EXPECT_EQ(pthread_equal(threads[index], threads[other]), 0);
      }
    }
    EXPECT_NE(pthread_equal(threads[0], pthread_self()), 0);
  }
}

TEST(ParallelForTest, ZeroIndicesCallNothingAndZeroLanesMeanOne) {
  ParallelFor pool("Ardvex.Test.Parallel", 0);
  EXPECT_EQ(pool.laneCount(), 1u);
  int calls = 0;
  pool.run(0, [&](size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  pool.run(3, [&](size_t) { ++calls; });
  EXPECT_EQ(calls, 3);
}

// Two callers share one pool (runs are serialised), each over a changing
// number of indices, thousands of times; every body lands exactly once.
TEST(ParallelForTest, StressFromTwoCallersLosesNoIndex) {
  ParallelFor pool("Ardvex.Test.Stress", 4);
  constexpr size_t kRuns = 2000;
  constexpr size_t kMaxCount = 37;
  const auto caller = [&](std::vector<uint64_t>& sums) {
    sums.assign(kMaxCount, 0);
    for (size_t run = 0; run < kRuns; ++run) {
      const size_t count = 1 + run % kMaxCount;
      pool.run(count, [&](size_t index) { sums[index] += index + 1; });
    }
  };
  std::vector<uint64_t> first;
  std::vector<uint64_t> second;
  std::thread other([&] { caller(second); });
  caller(first);
  other.join();
  for (size_t index = 0; index < kMaxCount; ++index) {
    SCOPED_TRACE(index);
    // Index i runs in every run whose count exceeds it.
    uint64_t runsCovering = 0;
    for (size_t run = 0; run < kRuns; ++run) runsCovering += (1 + run % kMaxCount) > index ? 1 : 0;
    EXPECT_EQ(first[index], runsCovering * (index + 1));
    EXPECT_EQ(second[index], runsCovering * (index + 1));
  }
}

TEST(ParallelForTest, RunsAllocateNothing) {
  ParallelFor pool("Ardvex.Test.Alloc", 4);
  std::vector<float> out(128);
  const auto body = [&](size_t index) { out[index] = static_cast<float>(index) * 0.5f; };
  test::AllocationCounter counter;
  for (int run = 0; run < 100; ++run) pool.run(out.size(), body);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(out[127], 63.5f);
}

// A pool made on a thread pinned to two CPUs has two lanes, not one per CPU
// of the machine.
TEST(ParallelForTest, LaneCountFollowsTheCpusTheThreadMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(activeProcessorCount(), static_cast<size_t>(CPU_COUNT(&allowed)));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "fewer than two CPUs";
  size_t lanes = 0;
  std::thread pinned([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    lanes = ParallelFor("Ardvex.Test.Pinned").laneCount();
  });
  pinned.join();
  EXPECT_EQ(lanes, 2u);
}

// The workers follow whoever calls: SCHED_FIFO at its priority while it has
// one, normal scheduling for a normal caller, even when the pool was made on
// a realtime thread (whose scheduling new threads inherit).
TEST(ParallelForTest, WorkersTakeTheCallersScheduling) {
  std::unique_ptr<ParallelFor> pool;
  std::vector<Scheduling> seen(3);
  const auto record = [&](size_t index) { seen[index] = currentScheduling(); };
  const auto expectAll = [&](int policy, int priority) {
    for (size_t index = 0; index < seen.size(); ++index) {
      SCOPED_TRACE(index);
      EXPECT_EQ(seen[index].policy, policy);
      EXPECT_EQ(seen[index].priority, priority);
    }
  };
  bool permitted = false;
  std::thread maker([&] {
    permitted = setOwnFifo(12);
    pool = std::make_unique<ParallelFor>("Ardvex.Test.Priority", 3);
  });
  maker.join();
  if (!permitted) GTEST_SKIP() << "SCHED_FIFO not permitted here";

  SCOPED_TRACE("normal caller");
  pool->run(3, record);
  expectAll(SCHED_OTHER, 0);
  std::thread caller([&] {
    SCOPED_TRACE("caller at 14");
    ASSERT_TRUE(setOwnFifo(14));
    pool->run(3, record);
    expectAll(SCHED_FIFO, 14);
    SCOPED_TRACE("caller back to normal");
    setOwnNormal();
    pool->run(3, record);
    expectAll(SCHED_OTHER, 0);
    SCOPED_TRACE("caller at 12");
    ASSERT_TRUE(setOwnFifo(12));
    pool->run(3, record);
    expectAll(SCHED_FIFO, 12);
  });
  caller.join();
}

// A caller that holds SCHED_FIFO but may no longer hand it on: the workers
// stay under normal scheduling and the refusal is counted and logged once,
// not once per worker or per run.
TEST(ParallelForTest, RefusedPriorityFallsBackWithOneLine) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &limit), 0);
  if (limit.rlim_cur != 0) GTEST_SKIP() << "RLIMIT_RTPRIO allows realtime priorities without privilege";
  ParallelFor pool("Ardvex.Test.Refused", 4);
  std::vector<Scheduling> seen(4);
  CapturedRealtimeLog log;
  const uint64_t fallbacksBefore = realtimePolicyFallbackCount();
  bool ran = false;
  std::thread caller([&] {
    if (!setOwnFifo(12)) return;
    ASSERT_TRUE(dropSysNiceOnThisThread());
    for (int run = 0; run < 3; ++run) pool.run(4, [&](size_t index) { seen[index] = currentScheduling(); });
    ran = true;
  });
  caller.join();
  if (!ran) GTEST_SKIP() << "SCHED_FIFO not permitted here";
  EXPECT_EQ(seen[0].policy, SCHED_FIFO);
  for (size_t index = 1; index < 4; ++index) EXPECT_EQ(seen[index].policy, SCHED_OTHER) << index;
  EXPECT_EQ(realtimePolicyFallbackCount(), fallbacksBefore + 1);
  const std::string lines = log.lines();
  EXPECT_NE(lines.find("Realtime scheduling refused for thread \"Ardvex.Test.Refused\""), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

}  // namespace
}  // namespace ardvex::native

/*
 * Tests mutual exclusion across threads, first by probing a held and a released mutex, then by
 * contended increments.
 */
#include "ArdvexCore/native/RealtimeMutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace ardvex::native {
namespace {

bool tryLockFromAnotherThread(RealtimeMutex& mutex) {
  bool locked = false;
  // The caller may hold the mutex itself, so the attempt needs another thread; join orders its
  // write to locked before the return.
  std::thread([&] {
    locked = mutex.tryLock();
    if (locked) mutex.unlock();
  }).join();
  return locked;
}

TEST(RealtimeMutexTest, TryLockFailsOnlyWhileAnotherThreadHoldsIt) {
  RealtimeMutex mutex;
  EXPECT_TRUE(mutex.inheritsPriority());
  EXPECT_TRUE(tryLockFromAnotherThread(mutex));
  {
    std::lock_guard hold(mutex);
    EXPECT_FALSE(tryLockFromAnotherThread(mutex));
  }
  EXPECT_TRUE(tryLockFromAnotherThread(mutex));
  {
    // std::try_to_lock goes through the mutex's try_lock, not tryLock.
    std::unique_lock hold(mutex, std::try_to_lock);
    ASSERT_TRUE(hold.owns_lock());
    EXPECT_FALSE(tryLockFromAnotherThread(mutex));
  }
  EXPECT_TRUE(tryLockFromAnotherThread(mutex));
}

TEST(RealtimeMutexTest, ExcludesConcurrentWriters) {
  RealtimeMutex mutex;
  // Not atomic: without exclusion, lost increments could leave less than 2 * 20000 = 40000.
  long counter = 0;
  auto add = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::lock_guard hold(mutex);
      ++counter;
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace ardvex::native

/*
 * Checks that a thread started through the shim runs its routine, hands the result to pthread_join
 * and carries a shortened name, and that a null handle or routine is refused with -1.
 */
#include "ArdvexCore/native/ThreadShims.h"

#include <gtest/gtest.h>

#include <string>

namespace ardvex::native {
namespace {

void* nameItself(void* result) {
  setCurrentThreadName("Ardvex.NativeDirectTransport.Recv.RT");
  setCurrentThreadName(nullptr);  // ignored
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  *static_cast<std::string*>(result) = name;
  return result;
}

TEST(ThreadShimsTest, CreatesAJoinableThreadThatNamesItself) {
  pthread_t handle{};
  std::string name;
  ASSERT_EQ(createJoinableThread(&handle, &nameItself, &name), 0);
  void* returned = nullptr;
  ASSERT_EQ(pthread_join(handle, &returned), 0);  // joinable: join succeeds
  // The name is read only after the join, which orders the new thread's write before this read.
  EXPECT_EQ(returned, &name);
  // Linux keeps at most 15 characters of a thread name; these 11 fit, the full name would not.
  EXPECT_EQ(name, "NDT.Recv.RT");
}

TEST(ThreadShimsTest, RefusesAMissingHandleOrRoutine) {
  pthread_t handle{};
  EXPECT_EQ(createJoinableThread(nullptr, &nameItself, nullptr), -1);
  EXPECT_EQ(createJoinableThread(&handle, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace ardvex::native

#include "platform/dispatch/WeakOwner.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"

namespace ardvex::platform {
namespace {

using testing::Gate;
using testing::kWaitLimit;

TEST(WeakOwnerTest, CallsWhileTheOwnerLivesAndDoesNothingAfterwards) {
  struct Owner {
    std::string received;
  };
  auto owner = std::make_shared<Owner>();
  auto call = weakly(owner, [](Owner& o, const std::string& text, int count) {
    for (int i = 0; i < count; ++i) o.received += text;
  });
  EXPECT_EQ(owner.use_count(), 1);  // the closure holds no strong reference
  call("ab", 2);
  EXPECT_EQ(owner->received, "abab");

  std::weak_ptr<Owner> watch = owner;
  owner.reset();
  EXPECT_TRUE(watch.expired());
  call("cd", 1);  // must not touch the freed owner (ASan would see it)
}

// An owner whose own queue runs the closure that ends up holding its last
// reference: its destructor runs on that queue's thread and destroys the
// queue from its own closure, which must neither deadlock nor touch freed
// memory.
TEST(WeakOwnerTest, OwnerReleasedLastOnItsOwnQueueIsDestroyedThere) {
  struct Owner {
    explicit Owner(std::promise<bool>& destroyed) : destroyed(destroyed) {}
    ~Owner() { destroyed.set_value(queue.isCurrent()); }
    std::promise<bool>& destroyed;
    DispatchQueue queue{"Ardvex.Test.Owner"};
  };
  std::promise<bool> destroyed;
  Gate running;
  Gate released;
  auto owner = std::make_shared<Owner>(destroyed);
  owner->queue.async(weakly(owner, [&](Owner&) {
    running.open();
    released.wait();
  }));
  ASSERT_TRUE(running.wait());
  owner.reset();
  released.open();
  auto future = destroyed.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace ardvex::platform

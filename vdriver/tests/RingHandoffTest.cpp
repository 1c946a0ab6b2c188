#include "vdriver/RingHandoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace ardvex::vdriver {
namespace {

std::unique_ptr<RingAttachment> attachment(uint64_t serial) { return std::make_unique<RingAttachment>(nullptr, serial); }

TEST(RingHandoff, ReplaceOnIdleCallbacksReturnsThePreviousAtOnce) {
  RingHandoff handoff;
  EXPECT_EQ(handoff.replace(attachment(1)), nullptr);
  {
    RingHandoff::Use use(handoff, RingHandoff::kSource);
    ASSERT_NE(use.attachment(), nullptr);
    EXPECT_EQ(use.attachment()->serial, 1u);
  }
  std::unique_ptr<RingAttachment> previous = handoff.replace(nullptr);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->serial, 1u);
  RingHandoff::Use use(handoff, RingHandoff::kSink);
  EXPECT_EQ(use.attachment(), nullptr) << "detached: the sink discards, the source plays silence";
}

// A callback inside its cycle with the old ring keeps it: replace returns
// (and the old ring could be unmapped) only after that callback has left,
// while a callback that starts meanwhile already gets the new ring.
TEST(RingHandoff, AnOldRingIsReturnedOnlyAfterTheCallbackUsingItHasLeft) {
  RingHandoff handoff;
  handoff.replace(attachment(1));

  std::promise<void> inside;
  std::promise<void> leave;
  std::atomic<bool> returned{false};
  bool returnedWhileInside = true;
  uint64_t seen = 0;
  std::thread callback([&] {
    RingHandoff::Use use(handoff, RingHandoff::kSink);
    inside.set_value();
    leave.get_future().wait();
    seen = use.attachment()->serial;
    returnedWhileInside = returned.load();
  });
  inside.get_future().wait();

  std::unique_ptr<RingAttachment> old;
  std::thread control([&] {
    old = handoff.replace(attachment(2));
    returned.store(true);
  });
  // Once the new ring is visible, the exchange is done and replace waits.
  for (bool swapped = false; !swapped;) {
    RingHandoff::Use other(handoff, RingHandoff::kSource);
    swapped = other.attachment()->serial == 2;
    if (!swapped) std::this_thread::yield();
  }
  leave.set_value();
  callback.join();
  control.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_FALSE(returnedWhileInside);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->serial, 1u);
}

}  // namespace
}  // namespace ardvex::vdriver

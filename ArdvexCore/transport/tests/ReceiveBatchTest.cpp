#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ArdvexCore/transport/ReceiveBatch.h"
#include "ArdvexCore/transport/RecvBufferPool.h"

namespace ardvex::transport {
namespace {

// Places keep the slots of datagrams not handed on, in order; taken slots
// are replaced from the pool; an empty pool still gives one place, a
// temporary; and the end of a drain returns every slot still held.
TEST(ReceiveBatchTest, PlacesAreRefilledInOrderAndGivenBackAtTheEnd) {
  RecvBufferPool pool(3, 64);
  {
    ReceiveBatch batch(pool);
    ASSERT_EQ(batch.fill(), 3u);
    EXPECT_EQ(pool.availableCount(), 0u);
    const auto* kept0 = batch.messages()[0].msg_hdr.msg_iov->iov_base;
    const auto* kept2 = batch.messages()[2].msg_hdr.msg_iov->iov_base;
    wire::DatagramStorage* taken = batch.take(1);
    ASSERT_EQ(batch.fill(), 2u);  // the pool has nothing to fill the gap with
    EXPECT_EQ(batch.messages()[0].msg_hdr.msg_iov->iov_base, kept0);
    EXPECT_EQ(batch.messages()[1].msg_hdr.msg_iov->iov_base, kept2);
    EXPECT_EQ(batch.messages()[1].msg_hdr.msg_namelen, sizeof(sockaddr_storage));

    wire::DatagramStorage* second = batch.take(0);
    wire::DatagramStorage* third = batch.take(1);
    ASSERT_EQ(batch.fill(), 1u);  // a temporary buffer
    EXPECT_EQ(batch.held(), 1u);
    wire::DatagramStorage* temporary = batch.take(0);
    EXPECT_FALSE(pool.owns(temporary));
    RecvBufferPool::release(temporary);  // freed, not pooled
    for (auto* storage : {taken, second, third}) RecvBufferPool::release(storage);
    EXPECT_EQ(pool.availableCount(), 3u);
    ASSERT_EQ(batch.fill(), 3u);
    batch.releaseAll();
    EXPECT_EQ(batch.held(), 0u);
    EXPECT_EQ(pool.availableCount(), 3u);
  }
  EXPECT_EQ(pool.availableCount(), 3u);
}

// A receive stamp is carried into our clock by its age on the realtime
// clock; a stamp that is no recent past (the realtime clock stepped, or
// the stamp is from nowhere) gives nothing.
TEST(ReceiveBatchTest, ReceiveStampsBecomeOurSecondsByTheirAge) {
  struct Case {
    const char* name;
    timespec stamp;
    timespec realtimeNow;
    std::optional<double> seconds;  // with now = 500
  };
  for (const Case& c : std::vector<Case>{
           {"2 ms old", {1'700'000'000, 998'000'000}, {1'700'000'001, 0}, 500 - 0.002},
           {"nanoseconds across a second", {1'700'000'000, 999'999'999}, {1'700'000'001, 1}, 500 - 2e-9},
           {"just now", {1'700'000'001, 5}, {1'700'000'001, 5}, 500.0},
           {"a second old, the oldest taken", {1'700'000'000, 0}, {1'700'000'001, 0}, 499.0},
           {"older than a second", {1'700'000'000, 0}, {1'700'000'001, 1}, std::nullopt},
           {"in the future (clock stepped back)", {1'700'000'001, 1}, {1'700'000'001, 0}, std::nullopt},
           {"an hour off (clock stepped)", {1'699'996'400, 0}, {1'700'000'000, 0}, std::nullopt},
           {"from nowhere", {-9'000'000'000'000'000'000, 0}, {1'700'000'000, 0}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const std::optional<double> seconds = receivedAtSeconds(c.stamp, c.realtimeNow, 500.0);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (seconds) {
      EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
    }
  }
}

}  // namespace
}  // namespace ardvex::transport

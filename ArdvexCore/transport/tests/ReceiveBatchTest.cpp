#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ardvex::transport

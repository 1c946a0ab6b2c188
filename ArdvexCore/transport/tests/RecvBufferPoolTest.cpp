#include "ArdvexCore/transport/RecvBufferPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace ardvex::transport {
namespace {

using wire::DatagramBuffer;

TEST(RecvBufferPoolTest, HandsOutTheMostRecentlyReturnedSlotFirstAndRunsDry) {
  RecvBufferPool pool(3, 64);
  EXPECT_EQ(pool.slotCount(), 3u);
  wire::DatagramStorage* a = pool.acquire();
  wire::DatagramStorage* b = pool.acquire();
  wire::DatagramStorage* c = pool.acquire();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->capacity(), 64u);
  EXPECT_EQ(pool.acquire(), nullptr);

  RecvBufferPool::release(b);
  { const DatagramBuffer held = DatagramBuffer::adopt(*a, 10); }  // last reference gone: back to the pool
  EXPECT_EQ(pool.availableCount(), 2u);
  EXPECT_EQ(pool.acquire(), a);
  EXPECT_EQ(pool.acquire(), b);
  RecvBufferPool::release(a);
  RecvBufferPool::release(b);
  RecvBufferPool::release(c);
}

TEST(RecvBufferPoolTest, SlotReturnsOnlyWhenItsLastReferenceGoes) {
  RecvBufferPool pool(1, 16);
  wire::DatagramStorage* slot = pool.acquire();
  DatagramBuffer first = DatagramBuffer::adopt(*slot, 4);
  DatagramBuffer second = first;
  first = DatagramBuffer();
  EXPECT_EQ(pool.availableCount(), 0u);
  std::thread elsewhere([moved = std::move(second)]() mutable { moved = DatagramBuffer(); });
  elsewhere.join();
  EXPECT_EQ(pool.availableCount(), 1u);
}

TEST(RecvBufferPoolTest, TemporaryStorageIsNotPooled) {
  RecvBufferPool pool(0, 32);
  EXPECT_EQ(pool.acquire(), nullptr);
  wire::DatagramStorage* temporary = pool.makeTemporary();
  EXPECT_EQ(temporary->capacity(), 32u);
  EXPECT_FALSE(pool.owns(temporary));
  { const DatagramBuffer held = DatagramBuffer::adopt(*temporary, 32); }  // freed (the leak checker would see it)
  EXPECT_EQ(pool.availableCount(), 0u);
  RecvBufferPool::release(pool.makeTemporary());
}

// Regression: a packet that keeps a view of its datagram can outlive the
// transport that received it; its bytes must stay readable and be freed
// exactly once, when it lets go.
TEST(RecvBufferPoolTest, SlotStillReferencedWhenThePoolDiesStaysValid) {
  DatagramBuffer survivor;
  {
    auto pool = std::make_unique<RecvBufferPool>(4, 8);
    wire::DatagramStorage* slot = pool->acquire();
    DatagramBuffer buffer = DatagramBuffer::adopt(*slot, 3);
    buffer.writableBytes()[0] = 0x5A;
    survivor = std::move(buffer);
  }
  ASSERT_TRUE(survivor);
  EXPECT_EQ(survivor.bytes()[0], 0x5A);
  survivor = DatagramBuffer();
}

}  // namespace
}  // namespace ardvex::transport

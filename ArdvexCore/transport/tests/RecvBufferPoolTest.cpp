#include "ArdvexCore/transport/RecvBufferPool.h"

#include <gtest/gtest.h>

#include <array>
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

// The batch forms hand out and take back exactly what as many single calls
// would, in the same order, with temporaries and empty entries mixed in.
TEST(RecvBufferPoolTest, BatchFormsMatchSingleCalls) {
  RecvBufferPool pool(3, 16);
  std::array<wire::DatagramStorage*, 4> taken{};
  ASSERT_EQ(pool.acquireMany(taken), 3u);  // more places than slots: three filled, the pool dry
  EXPECT_EQ(taken[3], nullptr);
  EXPECT_EQ(pool.acquire(), nullptr);
  EXPECT_EQ(pool.acquireMany(std::span(taken).subspan(3)), 0u);

  // Given back in place order, so the last one is handed out first again:
  // slot 0, a temporary (freed, not pooled: the leak checker would see
  // it), slot 2 and an empty place; slot 1 comes back alone afterwards.
  const std::array<wire::DatagramStorage*, 3> order{taken[0], taken[1], taken[2]};
  taken[1] = pool.makeTemporary();
  RecvBufferPool::releaseMany(taken);
  for (wire::DatagramStorage* entry : taken) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(pool.availableCount(), 2u);
  RecvBufferPool::release(order[1]);

  std::array<wire::DatagramStorage*, 3> again{};
  ASSERT_EQ(pool.acquireMany(again), 3u);
  EXPECT_EQ(again[0], order[1]);
  EXPECT_EQ(again[1], order[2]);
  EXPECT_EQ(again[2], order[0]);
  RecvBufferPool::releaseMany(again);
  EXPECT_EQ(pool.availableCount(), 3u);
}

// Slots given back together after their pool died: the last of them frees
// the pool's storage, once (the leak and address checkers would see a miss
// or a second free).
TEST(RecvBufferPoolTest, BatchReleaseAfterThePoolDiedFreesOnce) {
  std::array<wire::DatagramStorage*, 3> held{};
  {
    RecvBufferPool pool(4, 8);
    ASSERT_EQ(pool.acquireMany(held), 3u);
  }
  RecvBufferPool::releaseMany(std::span(held).first(2));
  RecvBufferPool::releaseMany(std::span(held).subspan(2));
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

/*
 * Checks the shared ownership of datagram storage. Adopting a slot ties it to a buffer, copies add
 * holders, and the last holder to go calls release once, after which the slot can be adopted
 * again. An absent buffer is also kept distinct from a present one of length 0.
 */
#include "ArdvexCore/wire/DatagramBuffer.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

class CountingSlot final : public DatagramStorage {
 public:
  // The base receives the array's address before the array is initialised, which is fine as long
  // as it just stores it: the zero fill runs after the base constructor.
  CountingSlot() : DatagramStorage(bytes_, sizeof bytes_) {}
  ~CountingSlot() override = default;
  // Atomic because the last copy may be dropped on any of the test's threads.
  std::atomic<int> releases{0};

 private:
  void release() noexcept override { releases.fetch_add(1); }
  uint8_t bytes_[64] = {};
};

TEST(DatagramBufferTest, SlotReturnsOnceWhenTheLastCopyGoes) {
  CountingSlot slot;
  slot.data()[0] = 42;
  {
    DatagramBuffer a = DatagramBuffer::adopt(slot, 10);
    EXPECT_EQ(a.size(), 10u);
    EXPECT_EQ(a.bytes()[0], 42);
    DatagramBuffer b = a;
    DatagramBuffer c = std::move(b);
    EXPECT_FALSE(b);
    // The holders are a and c; moving from b passed its share on without adding one.
    EXPECT_EQ(slot.useCount(), 2u);
    a = DatagramBuffer();
    EXPECT_EQ(slot.releases, 0);
  }
  EXPECT_EQ(slot.releases, 1);
  // The idle slot can be adopted again.
  { const DatagramBuffer again = DatagramBuffer::adopt(slot, 64); }
  EXPECT_EQ(slot.releases, 2);
}

TEST(DatagramBufferTest, CopiesDroppedOnManyThreadsReleaseExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    CountingSlot slot;
    std::vector<std::thread> threads;
    {
      const DatagramBuffer shared = DatagramBuffer::adopt(slot, 8);
      for (int t = 0; t < 4; ++t) {
        // The copy is captured on the main thread, before the new thread runs. The scope may end
        // while threads are still running, so any of the five holders can turn out to be the last.
        threads.emplace_back([copy = shared]() mutable {
          EXPECT_EQ(copy.size(), 8u);
          copy = DatagramBuffer();
        });
      }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(slot.releases, 1);
  }
}

TEST(DatagramBufferTest, AbsentIsNotEmpty) {
  const DatagramBuffer absent;
  const DatagramBuffer empty = DatagramBuffer::copyOf({});
  EXPECT_FALSE(absent);
  EXPECT_TRUE(empty);
  EXPECT_EQ(absent, DatagramBuffer());
  EXPECT_FALSE(absent == empty);
  EXPECT_EQ(empty, DatagramBuffer::allocate(0));

  const std::vector<uint8_t> bytes = {1, 2, 3};
  DatagramBuffer filled = DatagramBuffer::allocate(3);
  // Freshly allocated bytes read as zero.
  EXPECT_EQ(filled, DatagramBuffer::copyOf(std::vector<uint8_t>{0, 0, 0}));
  std::copy(bytes.begin(), bytes.end(), filled.writableBytes().begin());
  EXPECT_EQ(filled, DatagramBuffer::copyOf(bytes));
  EXPECT_FALSE(filled == DatagramBuffer::copyOf(std::vector<uint8_t>{1, 2}));
}

}  // namespace
}  // namespace ardvex::wire

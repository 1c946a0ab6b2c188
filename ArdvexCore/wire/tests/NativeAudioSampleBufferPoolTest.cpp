/*
 * Pins down the contract between reference-counted float buffers, the pool that keeps idle ones,
 * and the NativeAudioSamples values that share a buffer when copied. A buffer leaves the pool
 * through acquire, gains holders as values are copied, and goes back on the idle list when its
 * last holder lets go. Explicit recycle gives up only the caller's reference, so a buffer that is
 * still shared stays off the list. Tests use their own pools because idle counts and buffer
 * addresses depend on everything a pool has handed out before.
 */
#include "ArdvexCore/wire/NativeAudioSampleBufferPool.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/AllocationCounter.h"
#include "ArdvexCore/wire/NativeAudioSamples.h"

namespace ardvex::wire {
namespace {

// Compares by value, so negative zero passes and NaN fails; an empty range counts as all zero.
bool allZero(const NativeAudioSampleBuffer& b) {
  for (float s : b.samples()) {
    if (s != 0.0f) return false;
  }
  return true;
}

TEST(NativeAudioSampleBufferTest, CountIsClampedAndWritesRaiseIt) {
  struct Case {
    int64_t capacity;
    std::optional<int64_t> count;
    int64_t expectedCapacity;
    // An absent count means full capacity. A negative capacity becomes 0, and an explicit count is
    // clamped to 0..capacity: 20 of 8 gives 8, -1 gives 0.
    int64_t expectedCount;
  } cases[] = {{10, std::nullopt, 10, 10}, {10, 4, 10, 4}, {-5, std::nullopt, 0, 0}, {8, 20, 8, 8}, {8, -1, 8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto b = NativeAudioSampleBuffer::make(c.capacity, c.count);
    EXPECT_EQ(b->capacity(), c.expectedCapacity);
    EXPECT_EQ(b->count(), c.expectedCount);
    EXPECT_TRUE(allZero(*b));
  }
  auto b = NativeAudioSampleBuffer::make(8, 2);
  b->setCount(1000);
  EXPECT_EQ(b->count(), 8);
  b->setCount(2);
  // Writing past the count extends it to index + 1, here from 2 to 6.
  b->set(5, 0.25f);
  EXPECT_EQ(b->count(), 6);
  EXPECT_EQ((*b)[5], 0.25f);
  b->reset(3);
  EXPECT_EQ(b->count(), 3);
  EXPECT_TRUE(allZero(*b));
}

TEST(NativeAudioSampleBufferTest, EqualityComparesValidSamplesOnly) {
  auto a = NativeAudioSampleBuffer::make(4, 2);
  auto b = NativeAudioSampleBuffer::make(16, 2);
  b->set(10, 1.0f);  // beyond a's count after resetting below
  b->setCount(2);
  EXPECT_EQ(*a, *b);
  // NaN never equals itself, so two buffers holding the same NaN must differ; a bytewise
  // comparison would break this.
  a->set(0, std::nanf(""));
  b->set(0, std::nanf(""));
  EXPECT_FALSE(*a == *b);
}

TEST(NativeAudioSampleBufferPoolTest, AcquireReusesFirstFittingIdleBuffer) {
  NativeAudioSampleBufferPool pool;
  auto fresh = pool.acquire(10);
  EXPECT_EQ(fresh->capacity(), 10);
  EXPECT_EQ(fresh->count(), 10);

  auto big = pool.acquire(100);
  NativeAudioSampleBuffer* const bigAddress = big.get();
  big->set(0, 1.0f);
  // Index 0 lies inside the later request for 50 samples and index 60 outside it, so the reused
  // buffer starts with old data on both sides of its new count.
  big->set(60, 1.0f);
  pool.recycle(std::move(big));
  EXPECT_EQ(pool.idleCount(), 1);

  auto reused = pool.acquire(50);
  EXPECT_EQ(reused.get(), bigAddress);
  EXPECT_EQ(reused->count(), 50);
  EXPECT_TRUE(allZero(*reused));
  EXPECT_EQ(pool.idleCount(), 0);

  // The 100-sample buffer is still held by reused and the idle list is empty, so this request
  // needs a new buffer.
  auto larger = pool.acquire(200);
  EXPECT_NE(larger.get(), bigAddress);
  EXPECT_EQ(larger->capacity(), 200);

  // Capacity 0 takes the first idle buffer of any size, with count 0.
  pool.recycle(std::move(reused));
  auto any = pool.acquire(0);
  EXPECT_EQ(any.get(), bigAddress);
  EXPECT_EQ(any->count(), 0);
}

TEST(NativeAudioSampleBufferPoolTest, RecycleRespectsCapacityAndListBounds) {
  NativeAudioSampleBufferPool pool(3, 768000);
  pool.recycle(NativeAudioSampleBuffer::make(768001));
  EXPECT_EQ(pool.idleCount(), 0);
  // The capacity limit is inclusive: 768000 is kept, 768001 was dropped.
  pool.recycle(NativeAudioSampleBuffer::make(768000));
  EXPECT_EQ(pool.idleCount(), 1);
  // One buffer is already idle, so two of these five fill the list to its limit of 3 and the other
  // three are dropped.
  for (int i = 0; i < 5; ++i) pool.recycle(NativeAudioSampleBuffer::make(4));
  EXPECT_EQ(pool.idleCount(), 3);
  pool.recycle(NativeAudioSampleBufferRef());
  EXPECT_EQ(pool.idleCount(), 3);
}

TEST(NativeAudioSampleBufferPoolTest, DefaultBoundsKeep512BuffersOfAtMost768000Samples) {
  EXPECT_EQ(NativeAudioSampleBufferPool::shared().maxBuffers(), 512);
  EXPECT_EQ(NativeAudioSampleBufferPool::shared().maxReusableCapacity(), 768000);
  // Filling a local pool leaves the idle list of the shared one untouched.
  NativeAudioSampleBufferPool pool;
  pool.recycle(NativeAudioSampleBuffer::make(768001));
  EXPECT_EQ(pool.idleCount(), 0);
  for (int i = 0; i < 512; ++i) pool.recycle(NativeAudioSampleBuffer::make(1));
  EXPECT_EQ(pool.idleCount(), 512);
  pool.recycle(NativeAudioSampleBuffer::make(1));  // the 513th is dropped
  EXPECT_EQ(pool.idleCount(), 512);
}

TEST(NativeAudioSampleBufferPoolTest, SharedBufferIsNeverRecycledUnderItsHolders) {
  NativeAudioSampleBufferPool pool;
  auto mine = pool.acquire(4);
  mine->set(2, 0.5f);
  const NativeAudioSamples other(mine);  // a second packet sharing the buffer
  NativeAudioSampleBuffer* const address = mine.get();

  // Two holders exist, so this drops the count to one and lists nothing. Listing it would let the
  // next acquire hand out memory that other still reads.
  pool.recycle(std::move(mine));
  EXPECT_EQ(pool.idleCount(), 0);
  auto next = pool.acquire(4);
  EXPECT_NE(next.get(), address);
  EXPECT_EQ(other.count(), 4);
  EXPECT_EQ(other[2], 0.5f);

  {
    // Destroying this copy takes the holders from two back to one, which must not trigger a return
    // either.
    const NativeAudioSamples gone = other;
    (void)gone;
  }
  EXPECT_EQ(pool.idleCount(), 0);
}

TEST(NativeAudioSampleBufferPoolTest, LastHolderReturnsTheBuffer) {
  NativeAudioSampleBufferPool pool;
  NativeAudioSampleBuffer* address = nullptr;
  {
    auto ref = pool.acquire(6);
    address = ref.get();
    const NativeAudioSamples a(ref);
    const NativeAudioSamples b = a;
    EXPECT_EQ(ref.useCount(), 3u);
  }
  EXPECT_EQ(pool.idleCount(), 1);
  // The temporary reference dies at the end of this statement, so the buffer is idle again
  // straight away.
  EXPECT_EQ(pool.acquire(6).get(), address);
  // A buffer made outside any pool is adopted by recycle when it comes back.
  auto loose = NativeAudioSampleBuffer::make(3);
  const NativeAudioSamples holder(loose);
  // holder still owns the loose buffer, so the idle count stays at 1 instead of rising to 2.
  pool.recycle(std::move(loose));
  EXPECT_EQ(pool.idleCount(), 1);  // the one acquired above came back too
}

TEST(NativeAudioSampleBufferPoolTest, SteadyStateAcquireDoesNotAllocate) {
  NativeAudioSampleBufferPool pool;
  pool.acquire(256);  // warm: made once, back on release
  // Counting starts after the warm-up, so the one real buffer allocation is excluded. Both values
  // die at the end of each pass, which puts the buffer back for the next.
  test::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) {
    auto samples = NativeAudioSamples::initCopying(std::vector<float>{}, 256, pool);
    const NativeAudioSamples copy = samples;
    EXPECT_EQ(copy.count(), 256);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(NativeAudioSampleBufferPoolTest, BuffersCrossThreadsSafely) {
  // Receive-thread style producer and engine-style consumer that drop
  // references on different threads; TSan checks the hand-over.
  NativeAudioSampleBufferPool pool;
  std::vector<NativeAudioSamples> handed;
  for (int round = 0; round < 50; ++round) {
    std::vector<NativeAudioSamples> batch;
    std::thread producer([&] {
      for (int i = 0; i < 20; ++i) {
        const float values[] = {static_cast<float>(i)};
        batch.push_back(NativeAudioSamples::initCopying(values, 8, pool));
      }
    });
    // The producer fills batch by reference, so it must finish before batch is moved into the
    // consumer.
    producer.join();
    // Moving the batch makes the consumer thread the one that drops the last references, so
    // buffers return to the pool from there.
    std::thread consumer([batch = std::move(batch)]() mutable {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(batch[static_cast<size_t>(i)][0], static_cast<float>(i));
      batch.clear();
    });
    // Runs while the consumer may still be returning buffers, so acquire and release overlap on
    // the pool.
    auto extra = pool.acquire(8);
    consumer.join();
  }
  // At most 20 batch buffers and one extra are held at once, and later rounds reuse idle ones, so
  // the pool never needs more than 21.
  EXPECT_LE(pool.idleCount(), 21);
}

TEST(NativeAudioSamplesTest, CopyingPadsWithZerosAndComparesByContent) {
  const float three[] = {0.1f, 0.2f, 0.3f};
  const auto five = NativeAudioSamples::initCopying(three, 5);
  EXPECT_EQ(five.toVector(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.0f, 0.0f}));
  EXPECT_EQ(NativeAudioSamples::initCopying(three, 2).toVector(), (std::vector<float>{0.1f, 0.2f}));
  EXPECT_TRUE(NativeAudioSamples::initCopying(three, 0).isEmpty());
  // A requested count of 0 yields a value with no buffer behind it, even though the source has
  // samples.
  EXPECT_FALSE(NativeAudioSamples::initCopying(three, 0).storage());

  EXPECT_EQ(NativeAudioSamples(), NativeAudioSamples());
  EXPECT_TRUE(NativeAudioSamples(NativeAudioSampleBuffer::make(4, 0)).isEmpty());
  EXPECT_EQ(NativeAudioSamples().samples().data(), nullptr);
  EXPECT_EQ(five, NativeAudioSamples::initCopying(std::vector<float>{0.1f, 0.2f, 0.3f}, 5));

  // Storage whose count dropped to 0 is not the same as no storage.
  auto buffer = NativeAudioSampleBuffer::make(2);
  const NativeAudioSamples zeroCount(buffer);
  // The value shares the buffer rather than a snapshot of its count, so this change shows through
  // zeroCount.
  buffer->setCount(0);
  EXPECT_TRUE(zeroCount.isEmpty());
  EXPECT_FALSE(zeroCount == NativeAudioSamples());
}

}  // namespace
}  // namespace ardvex::wire

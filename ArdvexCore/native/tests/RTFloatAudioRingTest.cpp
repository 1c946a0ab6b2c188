#include "ArdvexCore/native/RTFloatAudioRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace ardvex::native {
namespace {

// Writes one block whose sequence number is `sequence`; false when full.
bool produce(RTFloatAudioRing& ring, uint32_t sequence) {
  RTFloatAudioBlock* block = ring.tryBeginWrite();
  if (block == nullptr) return false;
  block->invalidate();
  block->sequenceNumber = sequence;
  block->frameCount = 1;
  ring.commitWrite();
  return true;
}

TEST(RTFloatAudioRingTest, TooSmallCapacityBecomesTwoSlotsHoldingOneBlock) {
  for (int64_t asked : {-3, 0, 1}) {
    SCOPED_TRACE(asked);
    RTFloatAudioRing ring(asked, 1, 8);
    EXPECT_EQ(ring.capacity(), 2);
    EXPECT_TRUE(produce(ring, 1));
    EXPECT_FALSE(produce(ring, 2));
    EXPECT_EQ(ring.readableCount(), 1);
  }
}

TEST(RTFloatAudioRingTest, HoldsCapacityMinusOneAndRefusesTheNextUntilTheConsumerAdvances) {
  RTFloatAudioRing ring(32, 2, 16);
  EXPECT_EQ(ring.tryFront(), nullptr);
  for (uint32_t i = 0; i < 31; ++i) ASSERT_TRUE(produce(ring, i));
  EXPECT_EQ(ring.readableCount(), 31);
  EXPECT_FALSE(produce(ring, 31));
  EXPECT_EQ(ring.readableCount(), 31);

  ASSERT_NE(ring.tryFront(), nullptr);
  EXPECT_EQ(ring.tryFront()->sequenceNumber, 0u);
  ring.popFront();
  EXPECT_TRUE(produce(ring, 31));
  EXPECT_FALSE(produce(ring, 32));
}

TEST(RTFloatAudioRingTest, ReadableCountAcrossTheWrap) {
  RTFloatAudioRing ring(32, 1, 4);
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(produce(ring, i));
    ring.popFront();
  }
  for (uint32_t i = 30; i < 34; ++i) ASSERT_TRUE(produce(ring, i));
  ASSERT_EQ(ring.readIndex(), 30);
  ASSERT_EQ(ring.writeIndex(), 2);
  EXPECT_EQ(ring.readableCount(), 4);
}

TEST(RTFloatAudioRingTest, PeekReturnsReadableBlocksOldestFirstWithoutConsuming) {
  RTFloatAudioRing ring(8, 1, 4);
  for (uint32_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(produce(ring, i));
    ring.popFront();
  }
  for (uint32_t i = 100; i < 105; ++i) ASSERT_TRUE(produce(ring, i));  // slots 6, 7, 0, 1, 2

  const auto all = ring.peekBlocks(50);
  ASSERT_EQ(all.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i]->sequenceNumber, 100 + i);
    EXPECT_EQ(all[i], &ring.block((6 + i) % 8));
  }
  EXPECT_EQ(ring.peekBlocks(2).size(), 2u);
  EXPECT_TRUE(ring.peekBlocks(0).empty());
  EXPECT_TRUE(ring.peekBlocks(-1).empty());
  EXPECT_EQ(ring.readIndex(), 6);
  EXPECT_EQ(ring.writeIndex(), 3);
  EXPECT_EQ(ring.readableCount(), 5);
}

TEST(RTFloatAudioRingDeathTest, StepsPastTheOtherIndexAreCallerMistakes) {
#ifdef NDEBUG
  GTEST_SKIP() << "asserts are compiled out";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RTFloatAudioRing ring(2, 1, 4);
  EXPECT_DEATH(ring.popFront(), "empty ring");
  ASSERT_TRUE(produce(ring, 1));
  EXPECT_DEATH(ring.commitWrite(), "full ring");
#endif
}

// A producer and a consumer on their own threads: every block arrives once,
// in order, with the samples that were written into it. Run under
// ThreadSanitizer this also checks that the index orderings publish the
// block contents.
TEST(RTFloatAudioRingTest, ProducerAndConsumerThreadsPassEveryBlockInOrder) {
  constexpr uint32_t kBlocks = 20000;
  RTFloatAudioRing ring(4, 2, 8);
  std::thread producer([&ring] {
    for (uint32_t seq = 0; seq < kBlocks;) {
      RTFloatAudioBlock* block = ring.tryBeginWrite();
      if (block == nullptr) {
        std::this_thread::yield();
        continue;
      }
      block->invalidate();
      block->sequenceNumber = seq;
      for (int64_t i = 0; i < 16; ++i) block->samples()[i] = static_cast<float>(seq) + static_cast<float>(i);
      block->frameCount = 8;
      ring.commitWrite();
      ++seq;
    }
  });
  uint32_t expected = 0;
  bool contentsOk = true;
  while (expected < kBlocks) {
    RTFloatAudioBlock* block = ring.tryFront();
    if (block == nullptr) {
      std::this_thread::yield();
      continue;
    }
    contentsOk &= block->sequenceNumber == expected;
    for (int64_t i = 0; i < 16; ++i) {
      contentsOk &= block->samples()[i] == static_cast<float>(expected) + static_cast<float>(i);
    }
    ring.popFront();
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(contentsOk);
  EXPECT_EQ(ring.readableCount(), 0);
}

// The ring's storage is zero pages: only slots written take memory. A
// receive source's ring, hundreds of blocks that its producer fills one
// slot of in place, holds that slot's pages, not the whole ring.
TEST(RTFloatAudioRingTest, OnlyWrittenSlotsTakeMemory) {
  RTFloatAudioRing ring(743, 128, 120);
  const size_t blockBytes = static_cast<size_t>(RTFloatAudioBlock::storageBytes(128, 120));
  EXPECT_EQ(ring.residentBytes(), 0u);
  RTFloatAudioBlock& block = ring.block(ring.writeIndex());
  for (int k = 0; k < 100; ++k) {
    block.clearFrames(120);
    for (int64_t c = 0; c < 128; ++c) {
      std::fill_n(block.channelSamples(c), 120, 0.5f);
      block.setFramesValid(c, 0, 120);
    }
  }
  EXPECT_GT(ring.residentBytes(), 0u);
  // The block's pages, and one more where it shares a page with a neighbour.
  EXPECT_LE(ring.residentBytes(), blockBytes + 2 * ZeroPageStorage::pageBytes());
}

}  // namespace
}  // namespace ardvex::native

/*
 * Checks a buffer of fixed capacity that keeps the newest entries and finds them by sequence
 * number. Entries are appended through a small builder and read back oldest first, including after
 * the ring has wrapped and after it was emptied. One sequence may have several entries, and a
 * lookup returns them in the order they were appended.
 */
#include "ArdvexCore/policies/PCMRetainBuffer.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

// The payload holds the low bytes of the sequence and the offset, so entries mixed up inside the
// ring also differ in their bytes.
PCMRetainEntry entry(uint32_t seq, uint16_t channelOffset = 0, std::optional<std::string> key = std::nullopt) {
  return PCMRetainEntry{seq, channelOffset, 0,
                        {static_cast<uint8_t>(seq), static_cast<uint8_t>(channelOffset), 0xA5}, std::move(key)};
}

std::vector<uint32_t> sequences(const PCMRetainBuffer& b) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < b.count(); ++i) out.push_back(b.entry(i).sequenceNumber);
  return out;
}

TEST(PCMRetainBufferTest, KeepsTheNewestEntriesOldestFirst) {
  struct Case {
    int64_t capacity;
    uint32_t appended;  // sequences 1 ... appended
    std::vector<uint32_t> kept;
  } cases[] = {
      {2, 3, {2, 3}},
      {1, 4, {4}},
      {3, 7, {5, 6, 7}},  // the ring has wrapped twice
      {256, 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", appended " << c.appended);
    PCMRetainBuffer b(c.capacity);
    EXPECT_TRUE(b.isEmpty());
    for (uint32_t s = 1; s <= c.appended; ++s) b.append(entry(s));
    EXPECT_EQ(sequences(b), c.kept);
    EXPECT_EQ(b.count(), c.kept.size());
    // Sequence 1 is the first to be pushed out, so it is found just where the kept list still
    // starts with it, as with capacity 256.
    EXPECT_EQ(b.entriesForSequence(1).empty(), c.kept.front() != 1);  // pushed out: nothing
  }
}

TEST(PCMRetainBufferTest, EntriesForSequenceReturnsEveryMatchInAppendOrder) {
  PCMRetainBuffer b(4);
  b.append(entry(6));
  b.append(entry(7, 0, "10.0.0.2:9000"));
  b.append(entry(8));
  b.append(entry(7, 64));  // the ring is full from here on
  b.append(entry(9));      // evicts 6; the two 7s now straddle the ring's end
  const auto found = b.entriesForSequence(7);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], entry(7, 0, "10.0.0.2:9000"));
  EXPECT_EQ(found[1], entry(7, 64));
  EXPECT_NE(found[0], entry(7, 0));  // endpoint key takes part in equality
  EXPECT_TRUE(b.entriesForSequence(6).empty());

  b.removeAll();
  EXPECT_TRUE(b.isEmpty());
  EXPECT_TRUE(b.entriesForSequence(7).empty());
  // Filling again after removeAll must start a new order, with nothing left of the earlier
  // position in the ring.
  b.append(entry(1));
  b.append(entry(2));
  EXPECT_EQ(sequences(b), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace ardvex

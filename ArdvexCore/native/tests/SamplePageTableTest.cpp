#include "ArdvexCore/native/SamplePageTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ardvex::native {
namespace {

constexpr int64_t kPage = SamplePageTable::kPageFrames;

// A value no other position of any channel has.
float valueAt(int64_t channel, int64_t position) { return static_cast<float>(channel * 1000003 + position + 1); }

void writeRun(SamplePageTable& table, int64_t keepFrom, int64_t first, int64_t end) {
  table.prepare(keepFrom, first, end);
  for (int64_t c = 0; c < table.channelCount(); ++c) {
    for (int64_t p = first; p < end;) {
      const int64_t run = SamplePageTable::runFrames(p, end - p);
      float* out = table.writable(c, p);
      for (int64_t i = 0; i < run; ++i) out[i] = valueAt(c, p + i);
      p += run;
    }
  }
}

float readAt(const SamplePageTable& table, int64_t channel, int64_t position) {
  return *table.readable(channel, position);
}

// A reader trailing the writer through many laps of the capacity: every
// position between the two reads back what was written there, whatever page
// it landed in, and the pages in use never exceed what lies between them.
TEST(SamplePageTableTest, PositionsBetweenReaderAndWriterReadBackThroughManyLaps) {
  struct Case {
    const char* name;
    int64_t capacity;
    int64_t blockFrames;
    int64_t lagFrames;  // writer ahead of the reader
  };
  for (const Case& c : {Case{"short lag, blocks within pages", 48000, 480, 2000},
                        Case{"blocks straddling pages", 10000, 700, 3000},
                        Case{"lag near the capacity", 6000, 250, 5600}}) {
    SCOPED_TRACE(c.name);
    SamplePageTable table(3, c.capacity);
    int64_t written = 0;
    for (int64_t k = 0; k < 5 * c.capacity / c.blockFrames; ++k) {
      const int64_t reader = std::max<int64_t>(written - c.lagFrames, 0);
      writeRun(table, reader, written, written + c.blockFrames);
      written += c.blockFrames;
      const int64_t from = std::max<int64_t>(written - c.lagFrames - c.blockFrames, 0);
      for (int64_t p = std::max(from, reader); p < written; p += 97) {
        for (int64_t ch = 0; ch < 3; ++ch) ASSERT_EQ(readAt(table, ch, p), valueAt(ch, p)) << "position " << p;
      }
      // Pages from the reader's to the writer's, and one being started.
      ASSERT_LE(table.mappedPages(), (c.lagFrames + c.blockFrames) / kPage + 2);
    }
    EXPECT_LE(table.highWaterPages(), (c.lagFrames + c.blockFrames) / kPage + 2);
  }
}

// What is not held reads as silence: positions before 0, pages given back,
// and everything after releaseAll; writes then start over from any position.
TEST(SamplePageTableTest, PositionsNotHeldReadAsSilence) {
  SamplePageTable table(2, 8 * kPage);
  writeRun(table, 0, 0, 3 * kPage);
  EXPECT_EQ(readAt(table, 1, -1), 0.0f);
  EXPECT_EQ(readAt(table, 1, 3 * kPage), 0.0f);  // never written
  EXPECT_EQ(readAt(table, 1, kPage), valueAt(1, kPage));
  // The reader past the first two pages: they go back with the next write.
  writeRun(table, 2 * kPage + 5, 3 * kPage, 3 * kPage + 10);
  EXPECT_EQ(readAt(table, 0, kPage + 7), 0.0f);
  EXPECT_EQ(readAt(table, 0, 2 * kPage + 7), valueAt(0, 2 * kPage + 7));
  EXPECT_EQ(table.mappedPages(), 2);
  table.releaseAll();
  EXPECT_EQ(table.mappedPages(), 0);
  EXPECT_EQ(readAt(table, 0, 2 * kPage + 7), 0.0f);
  writeRun(table, -1, 0, 10);
  EXPECT_EQ(readAt(table, 0, 9), valueAt(0, 9));
}

// A write that ends a whole capacity past the reader overwrites, as a ring
// would: the table never needs more pages than its slots, and the newest
// capacity of positions reads back.
TEST(SamplePageTableTest, OverrunningTheReaderKeepsTheNewestCapacity) {
  constexpr int64_t kCapacity = 4 * kPage;
  SamplePageTable table(1, kCapacity);
  int64_t written = 0;
  for (int k = 0; k < 40; ++k) {
    writeRun(table, 0, written, written + 300);  // the reader never moves
    written += 300;
  }
  EXPECT_LE(table.mappedPages(), table.slotCount());
  for (int64_t p = written - kCapacity; p < written; ++p) ASSERT_EQ(readAt(table, 0, p), valueAt(0, p)) << p;
}

// Pages go back last in, first out: a ring that cycles through its whole
// capacity with a short lag touches only the pages of that lag.
TEST(SamplePageTableTest, ReusedPagesKeepTheTouchedMemoryToTheLag) {
  SamplePageTable table(16, 320160);  // five seconds
  int64_t written = 0;
  while (written < 2 * 320160) {
    writeRun(table, written - 2400, written, written + 480);
    written += 480;
  }
  EXPECT_LE(table.highWaterPages(), 4);
  EXPECT_LE(table.residentBytes(), static_cast<size_t>(4 * 16 * kPage) * sizeof(float));
}

// One writer and one reader on their own threads, as the drain and the
// render run: the writer publishes its frontier after the samples, gives
// back only what lies before the reader's published position, and the
// reader reads every position below the frontier back as written.
TEST(SamplePageTableTest, WriterAndReaderOnTwoThreadsAgreeOnEverySample) {
  constexpr int64_t kCapacity = 8 * kPage;
  constexpr int64_t kTotal = 60 * kPage;
  SamplePageTable table(2, kCapacity);
  std::atomic<int64_t> frontier{0};
  std::atomic<int64_t> readerAt{0};
  std::thread writer([&] {
    int64_t written = 0;
    while (written < kTotal) {
      const int64_t reader = readerAt.load(std::memory_order_acquire);
      const int64_t n = std::min<int64_t>(333, reader + kCapacity - 1 - written);
      if (n < 1) {
        std::this_thread::yield();
        continue;
      }
      writeRun(table, reader, written, written + n);
      written += n;
      frontier.store(written, std::memory_order_release);
    }
  });
  int64_t read = 0;
  bool ok = true;
  while (read < kTotal) {
    const int64_t end = frontier.load(std::memory_order_acquire);
    for (; read < end; ++read) {
      ok = ok && readAt(table, 0, read) == valueAt(0, read) && readAt(table, 1, read) == valueAt(1, read);
    }
    readerAt.store(read, std::memory_order_release);
  }
  writer.join();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace ardvex::native

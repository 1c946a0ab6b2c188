/*
 * Checks an in-memory session log that opens with a banner, stamps each line through an injected
 * clock function and hands the text back through contents(). Most tests pass a fixed or counting
 * clock, so whole log texts can be compared exactly. Lines go through a queue, so the tests also
 * cover where the stamp is taken, the order under concurrent callers and destruction with work
 * pending. The trimming test relies on the banner counting as an ordinary line.
 */
#include "ArdvexCore/policies/FileLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ardvex {
namespace {

constexpr const char* kStamp = "2025-03-01 14:02:03.456";

// Splits at line feeds and marks an unterminated tail, so a cut-off last line cannot pass for a
// whole one: "a\nb" gives "a" and "b<no line feed>". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

TEST(FileLoggerTest, FreshLogHoldsOnlyTheBanner) {
  FileLogger logger([] { return std::string(kStamp); });
  EXPECT_EQ(logger.sessionBanner(), "=== Ardvex session start 2025-03-01 14:02:03.456 ===\n");
  EXPECT_EQ(logger.contents(), logger.sessionBanner());
}

TEST(FileLoggerTest, LinesCarryTimestampCategoryAndMessage) {
  struct Case {
    const char* category;
    const char* message;
    const char* expected;
  };
  // An empty category drops the brackets and their space, while an empty message still leaves the
  // space after the bracket.
  const Case cases[] = {
      {"PCM", "event=audio-activity-begin", "2025-03-01 14:02:03.456 - [PCM] event=audio-activity-begin\n"},
      {"", "event=audio-activity-end", "2025-03-01 14:02:03.456 - event=audio-activity-end\n"},
      {"Bridge", "", "2025-03-01 14:02:03.456 - [Bridge] \n"},
  };
  FileLogger logger([] { return std::string(kStamp); });
  // Grows by one expected line per case, so the final comparison also proves order and that
  // nothing else was written.
  std::string expected = logger.sessionBanner();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.expected);
    EXPECT_EQ(FileLogger::formatLine(kStamp, tc.category, tc.message), tc.expected);
    logger.log(tc.message, tc.category);
    expected += tc.expected;
  }
  EXPECT_EQ(logger.contents(), expected);
}

TEST(FileLoggerTest, TimestampIsTakenOnTheCallersThreadDuringTheCall) {
  std::vector<std::thread::id> stampedOn;  // written by the stamping thread only
  FileLogger logger([&stampedOn] {
    stampedOn.push_back(std::this_thread::get_id());
    return std::to_string(stampedOn.size());
  });
  logger.log("first", "PCM");
  // Stamped before log() returned, without waiting for the queue.
  ASSERT_EQ(stampedOn.size(), 2u);  // banner, then the line
  EXPECT_EQ(stampedOn[1], std::this_thread::get_id());
  logger.log("second");
  logger.flush();
  EXPECT_EQ(logger.contents(), "=== Ardvex session start 1 ===\n2 - [PCM] first\n3 - second\n");
}

// The 100001st line finds 100000 in the log: the oldest 10000 go, the banner
// first. The next trim comes only when the log has grown back to 100000.
TEST(FileLoggerTest, TrimsTheOldestTenThousandLinesOnceFull) {
  FileLogger logger([] { return std::string("T"); });
  // With the banner, 99999 lines make exactly 100000, the largest size reached without a trim.
  for (int i = 0; i < 99999; ++i) logger.log(std::to_string(i));
  std::vector<std::string> lines = splitLines(logger.contents());
  ASSERT_EQ(lines.size(), 100000u);
  EXPECT_EQ(lines.front() + "\n", logger.sessionBanner());

  logger.log("99999");
  lines = splitLines(logger.contents());
  // 100000 - 10000 + 1 new line = 90001.
  ASSERT_EQ(lines.size(), 90001u);
  // Banner and lines 0 ... 9998 are gone.
  EXPECT_EQ(lines.front(), "T - 9999");
  EXPECT_EQ(lines.back(), "T - 99999");

  // These 9999 lines bring 90001 back to 100000 without a trim. The line after them drops 9999 to
  // 19998, leaving 19999 in front.
  for (int i = 100000; i < 109999; ++i) logger.log(std::to_string(i));
  EXPECT_EQ(splitLines(logger.contents()).size(), 100000u);
  logger.log("109999");
  lines = splitLines(logger.contents());
  ASSERT_EQ(lines.size(), 90001u);
  EXPECT_EQ(lines.front(), "T - 19999");
  EXPECT_EQ(lines.back(), "T - 109999");
}

TEST(FileLoggerTest, ConcurrentLinesAllArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 500;
  // Atomic because the clock runs on the calling threads, four of which log at once.
  std::atomic<int> stamps{0};
  FileLogger logger([&stamps] { return std::to_string(stamps.fetch_add(1)); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        logger.log("thread=" + std::to_string(t) + " line=" + std::to_string(i) + " payload=" + std::string(40, 'x'),
                   "Receive");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = splitLines(logger.contents());
  ASSERT_EQ(lines.size(), 1u + kThreads * kLinesPerThread);
  std::vector<int> nextLine(kThreads, 0);
  // Starts at 1 to skip the banner, which lacks the format parsed below.
  for (size_t i = 1; i < lines.size(); ++i) {
    int stamp = -1, thread = -1, line = -1;
    // Room for the 63 characters that %63s may store plus the terminator.
    char payload[64] = {};
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d - [Receive] thread=%d line=%d payload=%63s", &stamp, &thread, &line,
                          payload),
              4)
        << lines[i];
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << lines[i];
    // Order is checked per thread only; lines of different threads may interleave freely, and the
    // stamp is parsed but not compared.
    EXPECT_EQ(line, nextLine[thread]) << lines[i];
    EXPECT_EQ(std::string(payload), std::string(40, 'x'));
    nextLine[thread] = line + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextLine[t], kLinesPerThread);
}

TEST(FileLoggerTest, DestroyingTheLoggerDropsQueuedLines) {
  // Repeated because how much of the queue is still pending at destruction varies with thread
  // timing.
  for (int round = 0; round < 20; ++round) {
    auto logger = std::make_unique<FileLogger>([] { return std::string(kStamp); });
    for (int i = 0; i < 50; ++i) logger->log("line");
    logger.reset();  // must neither crash nor touch freed lines (ASan/TSan)
  }
}

TEST(FileLoggerTest, SharedLoggerIsOneInstanceStampedWithTheLocalClock) {
  FileLogger& logger = FileLogger::shared();
  EXPECT_EQ(&logger, &FileLogger::shared());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // clock's text open.
  EXPECT_EQ(logger.sessionBanner().rfind("=== Ardvex session start ", 0), 0u);
  logger.log("event=test-line", "RuntimeAudit");
  // Searches instead of comparing the whole text, since the stamp is unpredictable and the shared
  // instance may hold lines from elsewhere in the process.
  EXPECT_NE(logger.contents().find("] event=test-line\n"), std::string::npos);
}

}  // namespace
}  // namespace ardvex

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ardvex::platform {
class DispatchQueue;
}

namespace ardvex {

// The process-wide, in-memory event log. Any thread may add a line; the
// diagnostics export reads the whole log back as one text. Nothing is
// written to disk or to the system log: the log lives as long as the
// process.
//
// Lines look like
//   2025-03-01 14:02:03.456 - [PCM] event=audio-activity-begin
// (without the bracketed part for an empty category), each ending in a line
// feed. The first line is the session banner
//   === Ardvex session start 2025-03-01 14:02:03.450 ===
//
// The line is formatted on the caller's thread, so that its time stamp is
// the time of the call, and appended on the logger's own serial queue, which
// owns the lines. At most maxLines + 1 lines are kept: the line that finds
// maxLines already there is appended and the oldest 10000 go at once (the
// banner with them, in time), so trimming costs one batch per 10000 lines.
//
// log() formats and queues, so it allocates: not for realtime threads, which
// count and leave the reporting to a non-realtime tick.
class FileLogger {
 public:
  static constexpr size_t maxLines = 100000;
  // The serial queue's label.
  static constexpr std::string_view kQueueLabel = "net.ardvex.macos.filelogger";

  // Returns the current time stamp text; called on the logging thread.
  using TimestampSource = std::function<std::string()>;

  // The process-wide logger, created on first use (once, thread-safely) and
  // never destroyed.
  static FileLogger& shared();

  // Time stamps from the system clock through LogTimestampFormatter::shared().
  FileLogger();
  // Time stamps from `timestamp` (tests inject a fixed or counting source).
  explicit FileLogger(TimestampSource timestamp);
  // Lines still queued are dropped; the queue's thread is joined.
  ~FileLogger();

  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Formats the line now and appends it asynchronously; never blocks. Any
  // thread.
  void log(std::string_view message, std::string_view category = {});

  // The whole log, oldest line first, every line logged before the call
  // included. Waits for the queue; must not be called on it.
  std::string contents();

  // The lines from line `next` of the session on (the banner is line 0),
  // oldest first, as one text; `next` then names the line after the last.
  // Lines trimmed before they were read are skipped. What a reader that
  // follows the log takes, at the cost of the new lines alone. Waits for the
  // queue; must not be called on it.
  std::string linesSince(uint64_t& next);

  // Waits until every line logged before the call has been appended. Must
  // not be called on the logger's queue.
  void flush();

  const std::string& sessionBanner() const { return sessionBanner_; }

  // One log line: timestamp, " - ", "[category] " unless the category is
  // empty, the message and a line feed.
  static std::string formatLine(std::string_view timestamp, std::string_view category, std::string_view message);

 private:
  struct Ring;

  TimestampSource timestamp_;
  std::string sessionBanner_;
  // Held weakly by every queued append, so that an append still queued when
  // the logger goes away is dropped instead of touching freed lines.
  std::shared_ptr<Ring> ring_;
  std::unique_ptr<platform::DispatchQueue> queue_;
};

}  // namespace ardvex

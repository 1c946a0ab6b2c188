#include "ArdvexCore/policies/FileLogger.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ArdvexCore/policies/LogTimestampFormatter.h"
#include "platform/dispatch/DispatchQueue.h"

namespace ardvex {

// The lines, touched only on the logger's queue.
struct FileLogger::Ring {
  std::vector<std::string> lines;
  // How many lines were trimmed from the front: lines[0] is line `trimmed`
  // of the session, the banner line 0.
  uint64_t trimmed = 0;

  void append(std::string line) {
    const size_t before = lines.size();
    lines.push_back(std::move(line));
    if (before >= maxLines) {
      // One batch of 10000 (max(before, 109999) - 99999) instead of one line
      // per append: erasing the front of a 100000-line array costs the same
      // for one line as for ten thousand.
      const size_t excess = std::max<size_t>(before, 109999) - (maxLines - 1);
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(excess));
      trimmed += excess;
    }
  }
};

FileLogger& FileLogger::shared() {
  static FileLogger* const logger = new FileLogger();
  return *logger;
}

FileLogger::FileLogger()
    : FileLogger([] { return LogTimestampFormatter::shared().format(std::chrono::system_clock::now()); }) {}

FileLogger::FileLogger(TimestampSource timestamp)
    : timestamp_(std::move(timestamp)),
      sessionBanner_("=== Ardvex session start " + timestamp_() + " ===\n"),
      ring_(std::make_shared<Ring>()),
      queue_(std::make_unique<platform::DispatchQueue>(std::string(kQueueLabel))) {
  ring_->lines.reserve(1024);
  ring_->lines.push_back(sessionBanner_);
}

FileLogger::~FileLogger() {
  // Drop the lines first: appends still queued find nothing to append to.
  queue_->sync([this] { ring_.reset(); });
  queue_.reset();
}

std::string FileLogger::formatLine(std::string_view timestamp, std::string_view category,
                                   std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + category.size() + message.size() + 7);
  line.append(timestamp).append(" - ");
  if (!category.empty()) line.append("[").append(category).append("] ");
  line.append(message).push_back('\n');
  return line;
}

void FileLogger::log(std::string_view message, std::string_view category) {
  std::string line = formatLine(timestamp_(), category, message);
  queue_->async([weakRing = std::weak_ptr<Ring>(ring_), line = std::move(line)]() mutable {
    if (const std::shared_ptr<Ring> ring = weakRing.lock()) ring->append(std::move(line));
  });
}

std::string FileLogger::contents() {
  uint64_t from = 0;
  return linesSince(from);
}

std::string FileLogger::linesSince(uint64_t& next) {
  return queue_->sync([this, &next] {
    const uint64_t kept = std::max(next, ring_->trimmed) - ring_->trimmed;
    const auto first = ring_->lines.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(kept, ring_->lines.size()));
    size_t length = 0;
    for (auto line = first; line != ring_->lines.end(); ++line) length += line->size();
    std::string all;
    all.reserve(length);
    for (auto line = first; line != ring_->lines.end(); ++line) all.append(*line);
    next = ring_->trimmed + ring_->lines.size();
    return all;
  });
}

void FileLogger::flush() {
  queue_->sync([] {});
}

}  // namespace ardvex

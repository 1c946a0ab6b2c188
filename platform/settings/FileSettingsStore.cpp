/*
 * Loads a JSON object of settings from disk once, at construction, then answers reads from memory
 * and writes the whole object back after changes. A setter changes the object under the mutex,
 * marks it dirty and schedules a delayed write on the queue; flush() runs the same writeNow()
 * there and returns its result. What open() finds decides whether saving is allowed: if an
 * existing file could not be read, or could not be moved aside, pending changes stay in memory and
 * writes are refused.
 */
#include "platform/settings/FileSettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host/PrivateFile.h"
#include "platform/settings/BoundedJSON.h"

namespace ardvex::platform {
namespace {

constexpr std::string_view kSaveFailurePrefix = "Settings could not be saved: ";

std::string errnoText(int error) { return std::strerror(error); }

// Reads the whole file through one descriptor, so the size checked is the
// size of the file read. Nothing when it is missing (ENOENT); a description
// of any other failure in `error`.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, uint64_t maxBytes, int& error,
                                         bool& tooLarge) {
  // A file over the limit leaves error at 0, so the caller has to look at tooLarge to tell that
  // case from a failed call.
  error = 0;
  tooLarge = false;
  // With O_NOFOLLOW a symbolic link in the file's place fails to open, which open() treats as
  // unreadable and leaves where it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved before close(), which may change errno.
    error = errno;
    ::close(fd);
    return std::nullopt;
  }
  if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    tooLarge = true;
    ::close(fd);
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  // read() may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until the size from fstat is filled.
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    // The file ended before its stated size; the resize below then cuts off the zero bytes that
    // were never filled.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  ::close(fd);
  return text;
}

}  // namespace

std::string fileTimeStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // The stamp takes 15 characters and the terminating null, well within the buffer.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

FileSettingsStore::FileSettingsStore(std::filesystem::path folder, std::function<void(const std::string&)> onSaveFailure,
                                     std::chrono::milliseconds writeDelay)
    : folder_(std::move(folder)),
      file_(folder_ / "settings.json"),
      onSaveFailure_(std::move(onSaveFailure)),
      writeDelay_(writeDelay),
      queue_(std::make_unique<DispatchQueue>("Ardvex.Settings")) {
  // Runs before any other thread can know the store, so it takes no lock. The load state, its
  // error text and readFailed_ are set only in there.
  open();
}

FileSettingsStore::~FileSettingsStore() {
  flush();
  queue_.reset();
}

void FileSettingsStore::open() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  ::chmod(folder_.c_str(), 0700);

  int error = 0;
  bool tooLarge = false;
  auto text = readSmallFile(file_, kMaxSettingsFileBytes, error, tooLarge);
  // A file that is too large goes on to be set aside below; any other failure to read ends here,
  // since its content may still be good.
  if (!text && !tooLarge) {
    if (error == ENOENT) {
      // readFailed_ stays false, so the first save creates the file.
      loadState_ = SettingsLoadState::notFound;
      return;
    }
    loadState_ = SettingsLoadState::unreadable;
    loadError_ = "The settings file could not be read: " + errnoText(error);
    readFailed_ = true;
    return;
  }
  std::string why;
  if (tooLarge) {
    why = "The settings file is larger than 64 MiB";
  } else {
    auto parsed = parseBoundedJSON(*text);
    if (parsed.value && parsed.value->is_object()) {
      values_ = std::move(*parsed.value);
      loadState_ = SettingsLoadState::loaded;
      return;
    }
    why = parsed.value ? "The settings file holds no JSON object" : "The settings file is no JSON: " + parsed.error;
  }
  loadState_ = SettingsLoadState::unreadable;
  auto aside = folder_ / ("settings-unreadable-" + fileTimeStamp(std::time(nullptr)) + ".json");
  // The new name is in the same folder, so the rename moves the file without copying it. After
  // success readFailed_ stays false and the next save writes a fresh file.
  if (::rename(file_.c_str(), aside.c_str()) == 0) {
    setAside_ = aside;
    loadError_ = why + "; kept as " + aside.string();
  } else {
    // It cannot be moved out of the way, so it must not be overwritten.
    loadError_ = why + "; it could not be set aside: " + errnoText(errno);
    readFailed_ = true;
  }
}

std::optional<bool> FileSettingsStore::boolValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> FileSettingsStore::integerValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // A stored 80.0 reads as 80, while 80.5 or a string reads as absent.
  return integralValue(*it);
}

std::optional<std::string> FileSettingsStore::textValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> FileSettingsStore::jsonValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void FileSettingsStore::setValue(std::string_view key, nlohmann::json value) {
  {
    // The block ends the lock before scheduleWrite(), which takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
    dirty_ = true;
  }
  scheduleWrite();
}

void FileSettingsStore::removeValue(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    // Removing an absent key changes nothing, so it causes no write.
    if (values_.erase(std::string(key)) == 0) return;
    dirty_ = true;
  }
  scheduleWrite();
}

void FileSettingsStore::scheduleWrite() {
  {
    std::lock_guard lock(mutex_);
    // Changes made while a write is pending join it: with a delay of 100 ms, changes at 0, 30 and
    // 90 ms give one write at about 100 ms, not three. The delay runs from the first change, so
    // steady changes cannot put the write off.
    if (writeScheduled_) return;
    writeScheduled_ = true;
  }
  queue_->asyncAfter(writeDelay_, [this] {
    auto failure = writeNow();
    if (!failure) return;
    std::function<void(const std::string&)> handler;
    {
      // Copied under the lock and called without it, so the handler can read or change settings.
      std::lock_guard lock(mutex_);
      handler = onSaveFailure_;
    }
    if (handler) handler(*failure);
  });
}

void FileSettingsStore::setSaveFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onSaveFailure_ = std::move(handler);
}

std::optional<std::string> FileSettingsStore::flush() {
  // The queue is gone only once the destructor has reset it, after its own flush.
  if (!queue_) return std::nullopt;
  return queue_->sync([this] { return writeNow(); });
}

// Runs on the queue.
std::optional<std::string> FileSettingsStore::writeNow() {
  nlohmann::json values;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the values are copied, so a change made during encoding or writing schedules
    // a write of its own. If flush() got here first, the delayed call finds dirty_ false and
    // returns.
    writeScheduled_ = false;
    if (!dirty_) return std::nullopt;
    // dirty_ stays true, so each later flush reports the refusal again; with nothing changed, the
    // check above has already returned success.
    if (readFailed_) return std::string(kSaveFailurePrefix) + loadError_;
    // A copy, encoded outside the lock: a large configuration takes tens of
    // milliseconds to escape, and the GUI thread's next change or read
    // would wait all that time. Changes made meanwhile mark the store dirty
    // again and are written next.
    values = values_;
    // Cleared under the same lock as the copy; clearing it after the write would lose the mark of
    // a change made in between.
    dirty_ = false;
  }
  // Values come only from our own setters (strings the callers built from
  // valid text); replace keeps a stray byte from failing the whole file.
  const std::string text = values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::error_code ec;
  // The folder may have been removed since open(), so it is made again before each write.
  std::filesystem::create_directories(folder_, ec);
  ::chmod(folder_.c_str(), 0700);
  auto error = PrivateFile::writeAtomically(
      file_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (error) {
    std::lock_guard lock(mutex_);
    dirty_ = true;  // the next change or flush tries again
    return std::string(kSaveFailurePrefix) + *error;
  }
  return std::nullopt;
}

}  // namespace ardvex::platform

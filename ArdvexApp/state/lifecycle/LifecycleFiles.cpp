/*
 * Formats epoch seconds as text for file names and exports, completes configuration paths, and
 * reads a file to import into memory under a size cap. Both time formats go through civil(), which
 * knows only UTC; the file name variant shifts the instant by the zone's offset first. No state is
 * kept between calls, and a failed read comes back as text in the variant instead of an exception.
 */
#include "ArdvexApp/state/lifecycle/LifecycleFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/calendar/TimeZone.h"

namespace ardvex::app::LifecycleFiles {
namespace {

// Only ASCII letters change, so the result does not depend on the locale and the bytes of
// multibyte characters pass through untouched.
std::string lowercase(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil civil(std::time_t secondsSinceEpoch) {
  using namespace std::chrono;
  const sys_seconds at{seconds(secondsSinceEpoch)};
  // floor, not truncation, keeps the time of day non-negative before 1970: second -1 falls on
  // 1969-12-31 at 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), int(time.hours().count()),
          int(time.minutes().count()), int(time.seconds().count())};
}

}  // namespace

std::string fileNameTimestamp(std::time_t when, const platform::TimeZone& zone) {
  // The offset is looked up for this very instant, so daylight saving follows `when` and not the
  // present. With an offset of 3600, `when` 0 becomes 19700101-010000.
  const auto offset = zone.offsetFromUTC(std::chrono::system_clock::from_time_t(when));
  const Civil c = civil(when + std::time_t(offset.count()));
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return text;
}

std::string configurationFileName(std::time_t when, const platform::TimeZone& zone) {
  return "Ardvex-Config-" + fileNameTimestamp(when, zone) + "." + std::string(kConfigurationExtension);
}

std::string diagnosticsFileName(std::time_t when, const platform::TimeZone& zone) {
  return "Ardvex-Diagnostics-" + fileNameTimestamp(when, zone) + ".txt";
}

std::filesystem::path withConfigurationExtension(const std::filesystem::path& path) {
  // extension() includes the dot, and the lowercase copy serves only the comparison: Show.JSON is
  // returned with its own spelling. A bare ".ardvex" counts as a name without extension and gets
  // one appended.
  const std::string extension = lowercase(path.extension().string());
  if (extension == ".ardvex" || extension == ".json") return path;
  return path.string() + "." + std::string(kConfigurationExtension);
}

std::string iso8601(std::time_t when) {
  const Civil c = civil(when);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return text;
}

std::variant<std::vector<uint8_t>, std::string> readImportFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string(std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  if (size_t(info.st_size) > kImportSizeLimit) return std::string("the file is larger than 16 MiB");
  // The size may change while reading: the limit holds for what is read.
  std::vector<uint8_t> bytes(size_t(info.st_size) + 1);
  size_t filled = 0;
  for (;;) {
    // The buffer starts one byte larger than the reported size, so an unchanged 10-byte file fills
    // 10 of 11 bytes and the next read reports the end without growing. A full buffer must grow
    // before reading, since a read of zero bytes would look like the end of the file.
    if (filled == bytes.size()) {
      // Growth stops at the limit plus one byte. Filling that last byte proves the file is too
      // large, while a file of exactly 16 MiB leaves it free and passes.
      if (bytes.size() > kImportSizeLimit) return std::string("the file is larger than 16 MiB");
      bytes.resize(std::min(bytes.size() * 2, kImportSizeLimit + 1));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    if (got == 0) break;
    filled += size_t(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace ardvex::app::LifecycleFiles

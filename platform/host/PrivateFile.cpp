#include "platform/host/PrivateFile.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ardvex::platform::PrivateFile {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

std::string describe(int error) { return std::generic_category().message(error); }

// Closes on every path out; close errors after a successful fsync are
// reported by the caller through closeChecked.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool closeChecked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

std::filesystem::path temporaryBeside(const std::filesystem::path& path) {
  // Not secret, only unlikely to collide; O_EXCL makes a collision a
  // failure, never a shared file.
  std::random_device random;
  std::array<char, 17> suffix{};
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t value = (uint64_t{random()} << 32) | random();
  for (size_t i = 0; i < 16; ++i) suffix[i] = kDigits[(value >> (4 * i)) & 0xF];
  std::string name = path.filename().string();
  name.insert(name.begin(), '.');
  name.append(".tmp-");
  name.append(suffix.data(), 16);
  return path.parent_path() / name;
}

}  // namespace

std::optional<std::string> writeAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const std::filesystem::path temporary = temporaryBeside(path);
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  if (fd.get() < 0) return describe(errno);
  auto fail = [&](int error) -> std::optional<std::string> {
    ::unlink(temporary.c_str());
    return describe(error);
  };
  // The umask can only remove bits from 0600; set it exactly so the owner
  // can always read the file back. A failure here is a failed write.
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return fail(errno);
  if (!writeAll(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (!fd.closeChecked()) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable. The new file is already in place, so a
  // failure here is not reported as a failed write.
  Descriptor directory(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) (void)::fsync(directory.get());
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read(const std::filesystem::path& path, size_t maxBytes) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::vector<uint8_t> bytes(maxBytes + 1);
  size_t total = 0;
  while (total < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  if (total > maxBytes) return std::nullopt;
  bytes.resize(total);
  return bytes;
}

SetAside setAside(const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path.stem().string() + "-unreadable-" + stamp;
  const std::string extension = path.extension().string();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    // Appended piece by piece: g++ 12 at -O3 takes "-" + a temporary for an
    // overlapping copy (-Wrestrict).
    std::string name = base;
    if (attempt > 1) name.append("-").append(std::to_string(attempt));
    name.append(extension);
    const std::filesystem::path aside = path.parent_path() / name;
    // RENAME_NOREPLACE: an earlier damaged file set aside within the same
    // second is never overwritten. A file system without it gets a link
    // made under the new name (which fails the same way) and the old
    // name removed.
    int result = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
      result = ::link(path.c_str(), aside.c_str());
      if (result == 0 && ::unlink(path.c_str()) != 0) {
        const int error = errno;
        ::unlink(aside.c_str());
        return {std::nullopt, describe(error)};
      }
    }
    if (result == 0) return {aside, {}};
    if (errno != EEXIST) return {std::nullopt, describe(errno)};
  }
  return {std::nullopt, describe(EEXIST)};
}

}  // namespace ardvex::platform::PrivateFile

#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include <unistd.h>

namespace ardvex::platform::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with
// everything in it when the test ends. Tests never touch the real home.
class TemporaryDirectory final {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "ardvex-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The permission bits of a file or folder; all ones when it cannot be read,
// which no expected mode matches.
inline unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ~0u;
  return info.st_mode & 07777;
}

}  // namespace ardvex::platform::testing

/*
 * Works out where the application's data and settings live, from environment variables read
 * through a caller-supplied function, with the password database as the fallback for the home
 * directory. The data path is created on the way: directoryURL relies on userDataDirectory to make
 * the base, then adds its own folder. The settings functions only compute paths and leave the disk
 * untouched. Nothing is cached, so each call sees the current environment.
 */
#include "platform/host/ArdvexAppSupport.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ardvex::platform::ArdvexAppSupport {
namespace {

constexpr const char* kFolderName = "Ardvex";
constexpr unsigned kPrivateFolderMode = 0700;

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An empty HOME is treated like an unset one. Unlike the XDG variables, HOME is not required to be
// absolute.
std::optional<std::filesystem::path> homeDirectory(const EnvironmentReader& environment) {
  if (std::optional<std::string> home = environment("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // sysconf returns -1 when the system states no limit, hence the fixed fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a zero return with found left null, so both are checked. The
  // strings in entry point into buffer, which is why the result is copied into a path before
  // returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// mkdir applies the umask, which can take the owner's own write or search
// bit (umask 0277 leaves 0500, a folder nobody but root can then write in).
// A folder this process just made gets exactly `mode`.
bool setCreatedFolderMode(const std::filesystem::path& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Makes one level at a time, so "/a/b" tries "/", "/a" and "/a/b". A failure part way leaves the
// levels already made in place.
bool createDirectories(const std::filesystem::path& path, unsigned mode) {
  if (path.empty()) return false;
  std::filesystem::path partial;
  for (const std::filesystem::path& part : path) {
    partial /= part;
    // Trying mkdir first, rather than testing for existence, tolerates another process making the
    // same folder meanwhile: that shows up as EEXIST, and the folder's mode is then left alone.
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (!setCreatedFolderMode(partial, mode)) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  // EEXIST is also reported for a plain file, so the last level still has to be checked. stat
  // follows links, so a link to a directory is accepted.
  return isDirectory(path);
}

std::optional<std::filesystem::path> userDataDirectory(const EnvironmentReader& environment) {
  std::filesystem::path base;
  if (std::optional<std::string> xdg = environment("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else if (std::optional<std::filesystem::path> home = homeDirectory(environment)) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  if (!createDirectories(base, kPrivateFolderMode)) return std::nullopt;
  return base;
}

std::optional<std::filesystem::path> directoryURL(const EnvironmentReader& environment) {
  std::optional<std::filesystem::path> base = userDataDirectory(environment);
  if (!base) return std::nullopt;
  std::filesystem::path folder = *base / kFolderName;
  struct stat info {};
  // lstat does not follow links, so even a dangling link counts as existing and is left as it is.
  // The mode is set only after this call's own mkdir succeeded.
  if (::lstat(folder.c_str(), &info) != 0 && ::mkdir(folder.c_str(), kPrivateFolderMode) == 0) {
    // Failures here show later, on use.
    (void)setCreatedFolderMode(folder, kPrivateFolderMode);
  }
  return folder;
}

std::optional<std::filesystem::path> directoryURL() { return directoryURL(processEnvironment); }

std::optional<std::filesystem::path> settingsDirectory(const EnvironmentReader& environment) {
  if (std::optional<std::string> xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / kFolderName;
  }
  if (std::optional<std::filesystem::path> home = homeDirectory(environment)) return *home / ".config" / kFolderName;
  return std::nullopt;
}

std::vector<std::filesystem::path> siteSettingsDirectories(const EnvironmentReader& environment) {
  std::vector<std::filesystem::path> folders;
  const std::string list = environment("XDG_CONFIG_DIRS").value_or(std::string());
  size_t start = 0;
  // The last entry ends at list.size(), which puts start one past it and ends the loop. For
  // "/a:b:/c" the result holds the folders under /a and /c; an empty list gives one empty entry,
  // which is skipped, and so leads to the /etc/xdg default.
  while (start <= list.size()) {
    const size_t end = std::min(list.find(':', start), list.size());
    const std::string entry = list.substr(start, end - start);
    // Relative entries are invalid and ignored, as the convention says.
    if (!entry.empty() && entry.front() == '/') folders.push_back(std::filesystem::path(entry) / kFolderName);
    start = end + 1;
  }
  if (folders.empty()) folders.push_back(std::filesystem::path("/etc/xdg") / kFolderName);
  return folders;
}

EnvironmentReader processEnvironmentReader() { return processEnvironment; }

}  // namespace ardvex::platform::ArdvexAppSupport

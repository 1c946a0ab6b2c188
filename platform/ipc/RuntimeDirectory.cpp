/*
 * Chooses the socket's directory from the environment, then creates or inspects it. directoryFor
 * only computes a path; ensure makes the directory and check looks without changing anything. Both
 * end in checkStat, so a new directory and an existing one meet the same rules, and failures come
 * back as a status with a reason.
 */
#include "platform/ipc/RuntimeDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/UniqueFd.h"

namespace ardvex::platform::RuntimeDirectory {
namespace {

Check failure(Status status, std::string reason) { return Check{status, std::move(reason)}; }

std::string systemError(int error) { return std::strerror(error); }

// Tests type, then owner, then mode, and reports the first mismatch only.
Check checkStat(const struct stat& info, const std::string& directory, uid_t uid) {
  if (!S_ISDIR(info.st_mode)) return failure(Status::notDirectory, directory + " is not a directory");
  if (info.st_uid != uid) {
    return failure(Status::wrongOwner,
                   directory + " belongs to uid " + std::to_string(info.st_uid) + ", not " + std::to_string(uid));
  }
  // The mask keeps the setuid, setgid and sticky bits, so 01700 fails just as 0755 does.
  if ((info.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return failure(Status::wrongMode, directory + " has mode " + mode + ", not 0700");
  }
  return Check{Status::ok, {}};
}

}  // namespace

Environment current() {
  Environment environment;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') environment.xdgRuntimeDir = xdg;
  environment.uid = ::getuid();
  return environment;
}

std::string directoryFor(const Environment& environment) {
  // An empty or relative value is passed over, and the choice falls through to the next
  // candidates.
  if (environment.xdgRuntimeDir && !environment.xdgRuntimeDir->empty() && environment.xdgRuntimeDir->front() == '/') {
    return *environment.xdgRuntimeDir + "/ardvex";
  }
  // For uid 1000 this tries /run/user/1000, and the fallback is /tmp/ardvex-1000 under the default
  // roots.
  std::string userRoot = environment.runUserRoot + "/" + std::to_string(environment.uid);
  struct stat info{};
  if (::stat(userRoot.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return userRoot + "/ardvex";
  return environment.tmpRoot + "/ardvex-" + std::to_string(environment.uid);
}

std::string socketPathIn(const std::string& directory) { return directory + "/" + kServiceName; }

Check check(const std::string& directory, uid_t uid) {
  struct stat info{};
  // lstat does not follow a final symbolic link, so a link is reported as notDirectory even when
  // its target would pass.
  if (::lstat(directory.c_str(), &info) != 0) {
    // Saved first, because building the strings below may change errno.
    int error = errno;
    if (error == ENOENT) return failure(Status::missing, directory + " does not exist");
    return failure(Status::failed, directory + ": " + systemError(error));
  }
  return checkStat(info, directory, uid);
}

Check ensure(const std::string& directory, uid_t uid) {
  if (::mkdir(directory.c_str(), 0700) != 0) {
    if (errno != EEXIST) return failure(Status::failed, "cannot create " + directory + ": " + systemError(errno));
    // Something already has this name; it is only inspected, and its mode stays as found.
    return check(directory, uid);
  }
  // Ours from the first instant (mkdir never grants more than 0700); set the
  // mode exactly in case the umask took bits away. O_NOFOLLOW: the path must
  // still be the directory just made.
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failure(Status::failed, "cannot open " + directory + ": " + systemError(errno));
  if (::fchmod(fd.get(), 0700) != 0) return failure(Status::failed, "cannot chmod " + directory + ": " + systemError(errno));
  struct stat info{};
  // Reads the opened descriptor, not the path, so the result describes the same directory that
  // fchmod changed.
  if (::fstat(fd.get(), &info) != 0) return failure(Status::failed, directory + ": " + systemError(errno));
  return checkStat(info, directory, uid);
}

}  // namespace ardvex::platform::RuntimeDirectory

/*
 * Replaces the process image in place: the constructor saves the signal mask, and exec resolves
 * the path, builds argv, marks descriptors, restores the saved mask and calls execv. checkProgram
 * tests the path without changing anything; exec does not call it, so a caller that wants an early
 * answer asks first.
 */
#include "platform/session/Relauncher.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/session/ProgramPath.h"

namespace ardvex::platform {
namespace {

// close_range's flag needs Linux 5.11; older kernels get the same through
// /proc/self/fd.
void markDescriptorsCloseOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = ::dirfd(folder);
  while (dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // The entries "." and ".." give no digits, so end stays at the name's start; 0 to 2 stay open
    // for the next program, and the folder's own descriptor is closed below.
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(folder);
}

}  // namespace

Relauncher::Relauncher(std::vector<std::string> arguments, ProgramPathSource programPath)
    : arguments_(std::move(arguments)), programPath_(std::move(programPath)) {
  ::pthread_sigmask(SIG_SETMASK, nullptr, &startMask_);
}

std::vector<std::string> Relauncher::currentArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    // An empty argument is kept: the bytes a, NUL, NUL, b, NUL give "a", "" and "b".
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string Relauncher::programPath() const { return programPath_ ? programPath_() : currentProgramPath(); }

int Relauncher::checkProgram() const {
  const std::string path = programPath();
  if (path.empty()) return ENOENT;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  // A folder often has its execute bit set and would pass the access check, so the file type is
  // tested first.
  if (!S_ISREG(info.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

int Relauncher::exec() {
  const std::string path = programPath();
  if (path.empty()) return ENOENT;
  // Everything execv needs is made before the descriptors and the mask
  // change, so a failure here leaves the process as it was.
  std::vector<std::string> arguments = arguments_.empty() ? std::vector<std::string>{path} : arguments_;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers lead into the strings of arguments, which must stay unchanged until execv.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  sigset_t current;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
  markDescriptorsCloseOnExec();
  ::pthread_sigmask(SIG_SETMASK, &startMask_, nullptr);
  ::execv(path.c_str(), argv.data());
  // errno is taken before another call can overwrite it.
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &current, nullptr);
  return error;
}

}  // namespace ardvex::platform

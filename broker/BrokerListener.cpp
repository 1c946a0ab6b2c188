/*
 * Obtains the broker's listening socket in one of two ways, each ending in a Result that carries
 * either an owned descriptor with its path or an error text. Adopting a passed socket depends on
 * the process environment and consumes it, so a second call finds nothing. Binding one first makes
 * sure of the directory, then clears away a dead socket file, then listens. A Result with neither
 * descriptor nor error means no socket was passed to this process, which lets the caller go on to
 * bind its own.
 */
#include "broker/BrokerListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/RuntimeDirectory.h"
#include "platform/ipc/SeqPacketSocket.h"

namespace ardvex::broker::BrokerListener {
namespace {

// The first descriptor a service manager passes (sd_listen_fds(3)).
constexpr int kFirstPassedFd = 3;

Result failed(std::string error) {
  Result result;
  result.error = std::move(error);
  return result;
}

// Empty when the query fails or the name starts with a NUL, as for unnamed and abstract sockets.
// The length is bounded because a path filling sun_path need not end in a NUL.
std::string boundPath(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_path[0] == '\0') {
    return {};
  }
  return std::string(address.sun_path, strnlen(address.sun_path, sizeof(address.sun_path)));
}

// A failed query gives -1, which matches none of the values the caller compares with, so a closed
// descriptor or one that is no socket fails the same check.
int socketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

Result fromSocketActivation() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return {};
  bool forUs = std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid());
  // Copied before the variables are removed, since unsetenv may invalidate what getenv returned.
  std::string count = fds;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!forUs) return {};  // meant for a parent that started us
  // Compared as text, so "2", "01" or an empty value is an error and does not fall back to
  // binding.
  if (count != "1") return failed("expected one passed socket, got LISTEN_FDS=" + count);

  int fd = kFirstPassedFd;
  if (socketOption(fd, SO_DOMAIN) != AF_UNIX || socketOption(fd, SO_TYPE) != SOCK_SEQPACKET ||
      socketOption(fd, SO_ACCEPTCONN) != 1) {
    return failed("the passed descriptor is not a listening unix SOCK_SEQPACKET socket");
  }
  // O_NONBLOCK is added to the flags already set. It belongs to the open file description, so
  // other holders of this socket see it too, while FD_CLOEXEC affects this descriptor alone.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return failed(std::string("cannot set up the passed socket: ") + std::strerror(errno));
  }
  Result result;
  // Ownership starts here, after the last check that can fail.
  result.fd.reset(fd);
  result.path = boundPath(fd);
  return result;
}

Result bindInDirectory(const std::string& directory) {
  // Comes before any path inside is probed or unlinked.
  platform::RuntimeDirectory::Check check = platform::RuntimeDirectory::ensure(directory, ::getuid());
  if (!check.ok()) return failed(check.reason);
  std::string path = platform::RuntimeDirectory::socketPathIn(directory);

  struct stat info{};
  // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
  // left in place.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return failed(path + " exists and is not a socket");
    if (platform::SeqPacketSocket::connectTo(path).fd) return failed("another broker is listening on " + path);
    // Nobody accepts there any more: a broker that died without cleaning up.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // ENOENT does not get here: a file that vanished since the lstat leaves the path just as
      // free.
      return failed("cannot remove stale " + path + ": " + std::strerror(errno));
    }
  }
  platform::SeqPacketSocket::SocketResult listening = platform::SeqPacketSocket::listenAt(path);
  if (!listening.fd) return failed("cannot listen on " + path + ": " + std::strerror(listening.error));
  Result result;
  result.fd = std::move(listening.fd);
  result.path = path;
  return result;
}

}  // namespace ardvex::broker::BrokerListener

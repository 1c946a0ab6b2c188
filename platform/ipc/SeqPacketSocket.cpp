#include "platform/ipc/SeqPacketSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ardvex::platform::SeqPacketSocket {
namespace {

// Room for a few descriptors: the protocol passes one, and surplus ones
// must still arrive here so that they are closed rather than leaked.
constexpr size_t kMaxDescriptors = 8;

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

UniqueFd newSocket(int& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) error = errno;
  return fd;
}

}  // namespace

SocketResult listenAt(const std::string& path) {
  SocketResult result;
  sockaddr_un address;
  if (!fillAddress(path, address)) {
    result.error = ENAMETOOLONG;
    return result;
  }
  UniqueFd fd = newSocket(result.error);
  if (!fd) return result;
  // bind takes the file's mode from the umask; narrow it for the call so
  // the socket is never reachable by others, even for an instant.
  mode_t previous = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindError = errno;
  ::umask(previous);
  if (rc != 0) {
    result.error = bindError;
    return result;
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    result.error = errno;
    ::unlink(path.c_str());
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

SocketResult connectTo(const std::string& path) {
  SocketResult result;
  sockaddr_un address;
  if (!fillAddress(path, address)) {
    result.error = ENAMETOOLONG;
    return result;
  }
  UniqueFd fd = newSocket(result.error);
  if (!fd) return result;
  // A local connect completes at once or fails at once (EAGAIN only when
  // the listener's backlog is full), so non-blocking costs nothing here.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    result.error = errno;
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

SocketResult acceptFrom(int listenFd) {
  SocketResult result;
  result.fd.reset(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!result.fd) result.error = errno;
  return result;
}

bool makePair(UniqueFd& first, UniqueFd& second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
  first.reset(fds[0]);
  second.reset(fds[1]);
  return true;
}

std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return std::nullopt;
  }
  return credentials.uid;
}

int send(int fd, const IpcMessage& message, int descriptor) {
  std::optional<std::string> text = message.encode();
  if (!text) return EMSGSIZE;
  iovec part{text->data(), text->size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (descriptor >= 0) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &descriptor, sizeof(int));
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  return 0;
}

Received receive(int fd) {
  Received result;
  // One byte more than the limit, so that an oversized datagram is told
  // apart from one of exactly the limit even without MSG_TRUNC.
  std::array<std::byte, kMaxIpcMessageBytes + 1> buffer;
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxDescriptors)> control{};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  ssize_t length;
  do {
    length = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    result.error = errno;
    result.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::Status::wouldBlock : Received::Status::failed;
    return result;
  }
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      result.descriptors.emplace_back(passed);
    }
  }
  // A zero-length read is the end of the stream: no message of ours is empty.
  if (length == 0) {
    result.status = Received::Status::closed;
    return result;
  }
  if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(length) > kMaxIpcMessageBytes) {
    result.status = Received::Status::truncated;
    return result;
  }
  std::optional<IpcMessage> message = IpcMessage::decode(std::span(buffer.data(), static_cast<size_t>(length)));
  if (!message) {
    result.status = Received::Status::malformed;
    return result;
  }
  result.message = std::move(*message);
  result.status = Received::Status::message;
  return result;
}

}  // namespace ardvex::platform::SeqPacketSocket

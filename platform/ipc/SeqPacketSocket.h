#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/IpcMessage.h"
#include "platform/ipc/UniqueFd.h"

namespace ardvex::platform {

// Unix-domain SOCK_SEQPACKET sockets on a filesystem path (never the
// abstract namespace, which no directory permission protects). One datagram
// carries one IpcMessage; descriptors travel beside it as SCM_RIGHTS.
// Every descriptor made here is close-on-exec and non-blocking.
namespace SeqPacketSocket {

struct SocketResult {
  UniqueFd fd;
  int error = 0;  // errno of the failed step when fd is invalid
};

// Binds and listens on `path`, which must not exist. The socket file is
// created with mode 0600 whatever the umask.
SocketResult listenAt(const std::string& path);
// Connects to a listener at `path`.
SocketResult connectTo(const std::string& path);
// Accepts one pending connection; an invalid fd with EAGAIN when none waits.
SocketResult acceptFrom(int listenFd);
// A connected pair, for tests and for handing a socket to a child process.
bool makePair(UniqueFd& first, UniqueFd& second);

// The uid of the process at the other end, as the kernel recorded it when
// the connection was made (SO_PEERCRED); nothing when it cannot be read.
std::optional<uid_t> peerUid(int fd);

// Sends `message`, with `descriptor` attached when it is not -1. Never
// blocks and never raises SIGPIPE. 0, or the errno of the failure
// (EMSGSIZE for a message over kMaxIpcMessageBytes).
int send(int fd, const IpcMessage& message, int descriptor = -1);

struct Received {
  enum class Status {
    message,     // `message` holds the datagram
    malformed,   // a datagram that is not one JSON object
    truncated,   // longer than kMaxIpcMessageBytes: the stream can no longer be trusted
    wouldBlock,  // nothing waiting
    closed,      // the peer has gone (end of stream)
    failed,      // a socket error; `error` says which
  };
  Status status = Status::failed;
  IpcMessage message;
  // Every descriptor that came with the datagram, already owned here so
  // that none leaks whatever the receiver decides.
  std::vector<UniqueFd> descriptors;
  int error = 0;
};

Received receive(int fd);

}  // namespace SeqPacketSocket
}  // namespace ardvex::platform

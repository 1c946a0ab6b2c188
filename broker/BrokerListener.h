#pragma once

#include <string>

#include "platform/ipc/UniqueFd.h"

namespace ardvex::broker {

// Where the broker's listening socket comes from: the service manager
// (socket activation) or, without one, a socket it binds itself.
namespace BrokerListener {

struct Result {
  platform::UniqueFd fd;  // listening, non-blocking, close-on-exec
  std::string path;       // the socket's path, for the log
  std::string error;      // why there is no fd
};

// The socket passed by the service manager: LISTEN_PID must name this
// process and LISTEN_FDS be 1 (the descriptor is then 3), and it must be a
// listening SOCK_SEQPACKET unix socket. The variables are removed so that
// nothing started later inherits them. An invalid fd and an empty error
// when no socket was passed; an error when one was passed but is unusable.
Result fromSocketActivation();

// Creates `directory` (mode 0700, ours) when it is missing, checks it, and
// binds `directory`/<service name>. A socket file that still accepts
// connections belongs to another broker and is left alone (an error); a
// stale one is replaced.
Result bindInDirectory(const std::string& directory);

}  // namespace BrokerListener
}  // namespace ardvex::broker

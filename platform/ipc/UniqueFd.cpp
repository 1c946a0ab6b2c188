#include "platform/ipc/UniqueFd.h"

#include <unistd.h>

namespace ardvex::platform {

void UniqueFd::reset(int fd) noexcept {
  // close is never retried: on Linux the descriptor is gone even on EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace ardvex::platform

#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/ipc/UniqueFd.h"

namespace ardvex::platform {

// Shared memory that can be handed to another process safely: a memfd
// sealed against shrinking, growing and further sealing before it leaves.
// A receiver maps one only after `check`: a file that its sender could
// still shrink would turn every later access past the new end into SIGBUS
// in the receiver.
namespace SealedMemory {

struct Created {
  UniqueFd fd;
  int error = 0;  // errno of the failed step when fd is invalid
};

// A zero-filled memfd of `bytes` named `name`, close-on-exec and sealed.
Created create(const char* name, size_t bytes);

// Nothing when `fd` is a memfd of at least `minBytes` that holds the shrink,
// grow and seal seals; otherwise why not, for the log.
std::optional<std::string> check(int fd, size_t minBytes);

}  // namespace SealedMemory
}  // namespace ardvex::platform

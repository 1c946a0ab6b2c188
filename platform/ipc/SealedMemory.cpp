/*
 * Creates sealed memfds for sharing and examines received ones against the same set of seals. Both
 * sides use kRequiredSeals, so changing it changes what is made and what is accepted.
 */
#include "platform/ipc/SealedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ardvex::platform::SealedMemory {
namespace {
// Writing is not sealed, so the contents stay writable, and F_SEAL_SEAL prevents a write seal from
// being added later.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
}  // namespace

Created create(const char* name, size_t bytes) {
  Created result;
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) {
    result.error = errno;
    return result;
  }
  // The size must come first: once F_SEAL_GROW is set, ftruncate could no longer extend the empty
  // file.
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0 || ::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0) {
    result.error = errno;
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

std::optional<std::string> check(int fd, size_t minBytes) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::string("fstat failed: ") + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return std::string("not a memory file");
  // Only memfds (and a few special files) answer F_GET_SEALS; a plain file
  // could be truncated by its owner at any time.
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return std::string("not a sealable memory file");
  if (info.st_size < 0 || static_cast<size_t>(info.st_size) < minBytes) {
    return "size " + std::to_string(info.st_size) + " below " + std::to_string(minBytes);
  }
  // Compares only the required bits, so additional seals are accepted.
  if ((seals & kRequiredSeals) != kRequiredSeals) return std::string("not sealed against shrink, grow and resealing");
  return std::nullopt;
}

}  // namespace ardvex::platform::SealedMemory

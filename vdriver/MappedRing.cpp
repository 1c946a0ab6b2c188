/*
 * Turns a received descriptor into a mapped ring: size and seals are checked before mmap, the
 * magic after it, since it can only be read from the mapped memory.
 */
#include "vdriver/MappedRing.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/SealedMemory.h"

namespace ardvex::vdriver {

using native::SharedAudioRingLayout::kBytes;
using native::SharedAudioRingLayout::kMagic;

std::unique_ptr<MappedRing> MappedRing::map(int fd, std::string* why) {
  if (std::optional<std::string> refused = platform::SealedMemory::check(fd, kBytes)) {
    *why = *refused;
    return nullptr;
  }
  void* address = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    *why = std::string("mmap failed: ") + std::strerror(errno);
    return nullptr;
  }
  // Owned from here on, so that a wrong magic unmaps the memory again through the destructor.
  std::unique_ptr<MappedRing> ring(new MappedRing(static_cast<std::byte*>(address)));
  if (uint32_t magic = ring->view().magic().load(std::memory_order_relaxed); magic != kMagic) {
    *why = "wrong magic " + std::to_string(magic);
    return nullptr;
  }
  return ring;
}

MappedRing::~MappedRing() { ::munmap(base_, kBytes); }

}  // namespace ardvex::vdriver

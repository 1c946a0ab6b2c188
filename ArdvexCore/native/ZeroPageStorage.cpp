#include "ArdvexCore/native/ZeroPageStorage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

namespace ardvex::native {

ZeroPageStorage::ZeroPageStorage(size_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
  // MAP_NORESERVE: the mapping is sized for the most a ring could hold and
  // most of it is never touched; it should not count against the commit
  // limit as if it were.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    bytes_ = 0;
    throw std::bad_alloc();
  }
  data_ = p;
  // Huge pages would make a whole 2 MiB resident for the first sample
  // written into it; the point of this storage is page-sized residency.
  (void)madvise(p, bytes, MADV_NOHUGEPAGE);
}

ZeroPageStorage::~ZeroPageStorage() { release(); }

ZeroPageStorage::ZeroPageStorage(ZeroPageStorage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ZeroPageStorage& ZeroPageStorage::operator=(ZeroPageStorage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ZeroPageStorage::release() noexcept {
  if (data_ != nullptr) munmap(data_, bytes_);
  data_ = nullptr;
  bytes_ = 0;
}

size_t ZeroPageStorage::pageBytes() noexcept {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

size_t ZeroPageStorage::residentPages() const {
  if (data_ == nullptr) return 0;
  const size_t pages = (bytes_ + pageBytes() - 1) / pageBytes();
  std::vector<unsigned char> flags(pages);
  if (mincore(data_, bytes_, flags.data()) != 0) return 0;
  size_t resident = 0;
  for (const unsigned char f : flags) resident += f & 1u;
  return resident;
}

}  // namespace ardvex::native

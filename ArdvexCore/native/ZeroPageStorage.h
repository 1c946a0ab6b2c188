#pragma once

#include <cstddef>
#include <cstdint>

namespace ardvex::native {

// A private anonymous mapping: reads as zeros from the start, and the kernel
// gives it memory one page at a time, on the first store to each page. Only
// what is written counts in the process's resident set, so storage sized for
// the most a ring could ever hold costs what it really holds. A page once
// written stays resident until the storage is released.
//
// Made and released on control threads (a system call each); reading and
// writing it is plain memory access from any thread. The first store to a
// page takes a minor fault, so realtime users keep reusing the pages they
// already wrote (SamplePageTable hands its pages out last-freed first).
class ZeroPageStorage final {
 public:
  ZeroPageStorage() noexcept = default;
  // Throws std::bad_alloc when the mapping cannot be made. A size of 0
  // makes an empty storage without a mapping.
  explicit ZeroPageStorage(size_t bytes);
  ~ZeroPageStorage();

  ZeroPageStorage(ZeroPageStorage&& other) noexcept;
  ZeroPageStorage& operator=(ZeroPageStorage&& other) noexcept;
  ZeroPageStorage(const ZeroPageStorage&) = delete;
  ZeroPageStorage& operator=(const ZeroPageStorage&) = delete;

  // Page-aligned; nullptr when empty.
  void* data() const noexcept { return data_; }
  size_t size() const noexcept { return bytes_; }
  template <typename T>
  T* as() const noexcept {
    return static_cast<T*>(data_);
  }

  // Pages of this storage the process holds in memory now (mincore), for
  // tests and benchmarks. Control threads only: a system call.
  size_t residentPages() const;
  static size_t pageBytes() noexcept;

 private:
  void release() noexcept;
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace ardvex::native

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ardvex::wire {

// Memory holding one datagram, shared by an intrusive reference count so that
// handing it on (to a decoded packet that points into it, to another thread)
// allocates nothing. A pool subclasses it around its preallocated slots and
// gets each slot back in release(); DatagramBuffer::copyOf makes a heap one.
class DatagramStorage {
 public:
  DatagramStorage(const DatagramStorage&) = delete;
  DatagramStorage& operator=(const DatagramStorage&) = delete;

  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // References held right now; 0 while the storage is idle in its pool.
  uint32_t useCount() const { return references_.load(std::memory_order_acquire); }

 protected:
  DatagramStorage(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  virtual ~DatagramStorage() = default;

  // Called once the last DatagramBuffer referring to this storage is gone, on
  // the thread that dropped it, which may be any thread (a decoded packet can
  // outlive the receive callback). Gives the memory back; must not block long.
  virtual void release() noexcept = 0;

 private:
  friend class DatagramBuffer;

  uint8_t* const data_;
  const size_t capacity_;
  std::atomic<uint32_t> references_{0};
};

// A counted reference to the first size() bytes of a DatagramStorage. Copies
// share the bytes; the storage is released when the last copy goes. A
// default-constructed buffer refers to nothing ("absent"), which is distinct
// from a present buffer of zero bytes.
class DatagramBuffer {
 public:
  DatagramBuffer() = default;
  DatagramBuffer(const DatagramBuffer& other);
  DatagramBuffer(DatagramBuffer&& other) noexcept;
  DatagramBuffer& operator=(const DatagramBuffer& other);
  DatagramBuffer& operator=(DatagramBuffer&& other) noexcept;
  ~DatagramBuffer();

  // Takes an idle storage (no references) and exposes its first `size` bytes;
  // a size above the capacity is a programming error. No allocation.
  static DatagramBuffer adopt(DatagramStorage& storage, size_t size);
  // A heap storage holding a copy of `bytes` (one allocation).
  static DatagramBuffer copyOf(std::span<const uint8_t> bytes);
  // A heap storage of `size` zero bytes, to be filled through writableBytes().
  static DatagramBuffer allocate(size_t size);

  explicit operator bool() const { return storage_ != nullptr; }
  const uint8_t* data() const { return storage_ ? storage_->data() : nullptr; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }
  // Writable access, for the sole holder only (asserted): once shared, the
  // bytes are read-only, since other threads may be reading them.
  std::span<uint8_t> writableBytes();
  uint32_t useCount() const { return storage_ ? storage_->useCount() : 0; }

  // Both absent, or both present with equal bytes.
  bool operator==(const DatagramBuffer& other) const;

 private:
  DatagramBuffer(DatagramStorage* storage, size_t size);
  void reset() noexcept;

  DatagramStorage* storage_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ardvex::wire

/*
 * Keeps the reference count behind datagram buffers: each buffer that refers to a storage holds
 * one count, and the one that drops the last count calls release(). The factories all pass through
 * the private constructor, which takes a count; copies add one, moves carry it over and reset()
 * gives it back. Heap storage frees itself in release().
 */
#include "ArdvexCore/wire/DatagramBuffer.h"

#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace ardvex::wire {
namespace {

// Header and bytes in one allocation, so a heap datagram costs one malloc.
class HeapDatagramStorage final : public DatagramStorage {
 public:
  static HeapDatagramStorage* make(size_t size) {
    // The datagram bytes begin right behind the object in the same block, so they must never be
    // freed on their own.
    void* memory = ::operator new(sizeof(HeapDatagramStorage) + size);
    auto* bytes = static_cast<uint8_t*>(memory) + sizeof(HeapDatagramStorage);
    return new (memory) HeapDatagramStorage(bytes, size);
  }

 private:
  HeapDatagramStorage(uint8_t* bytes, size_t size) : DatagramStorage(bytes, size) {}
  ~HeapDatagramStorage() override = default;

  void release() noexcept override {
    // Undoes make() in reverse: the placement-new object is destroyed by hand, then the raw block
    // holding it and the bytes is returned.
    this->~HeapDatagramStorage();
    ::operator delete(static_cast<void*>(this));
  }
};

}  // namespace

DatagramBuffer::DatagramBuffer(DatagramStorage* storage, size_t size) : storage_(storage), size_(size) {
  // Relaxed order is enough for an increment, since the caller already has hold of the storage and
  // reads nothing on the strength of the new count.
  storage_->references_.fetch_add(1, std::memory_order_relaxed);
}

DatagramBuffer::DatagramBuffer(const DatagramBuffer& other) : storage_(other.storage_), size_(other.size_) {
  if (storage_) storage_->references_.fetch_add(1, std::memory_order_relaxed);
}

DatagramBuffer::DatagramBuffer(DatagramBuffer&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)), size_(std::exchange(other.size_, 0)) {}

DatagramBuffer& DatagramBuffer::operator=(const DatagramBuffer& other) {
  if (this != &other) {
    // The new count is taken before the old storage is dropped: with two buffers on one storage
    // the count goes 2, 3, 2.
    DatagramBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DatagramBuffer& DatagramBuffer::operator=(DatagramBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    storage_ = std::exchange(other.storage_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DatagramBuffer::~DatagramBuffer() { reset(); }

void DatagramBuffer::reset() noexcept {
  if (!storage_) return;
  // acq_rel: every read of the bytes through other references happens before
  // the storage is handed back and reused.
  if (storage_->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) storage_->release();
  storage_ = nullptr;
  size_ = 0;
}

DatagramBuffer DatagramBuffer::adopt(DatagramStorage& storage, size_t size) {
  assert(storage.useCount() == 0);
  assert(size <= storage.capacity());
  return DatagramBuffer(&storage, size);
}

DatagramBuffer DatagramBuffer::copyOf(std::span<const uint8_t> bytes) {
  DatagramBuffer buffer(HeapDatagramStorage::make(bytes.size()), bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.storage_->data(), bytes.data(), bytes.size());
  return buffer;
}

DatagramBuffer DatagramBuffer::allocate(size_t size) {
  DatagramBuffer buffer(HeapDatagramStorage::make(size), size);
  if (size) std::memset(buffer.storage_->data(), 0, size);
  return buffer;
}

std::span<uint8_t> DatagramBuffer::writableBytes() {
  // An absent buffer has a use count of 0, so it fails this check just as a shared one does.
  assert(useCount() == 1);
  return {storage_ ? storage_->data() : nullptr, size_};
}

bool DatagramBuffer::operator==(const DatagramBuffer& other) const {
  if (!storage_ || !other.storage_) return !storage_ && !other.storage_;
  // Sizes are compared first, so memcmp cannot run past the shorter buffer.
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
}

}  // namespace ardvex::wire

#include "ArdvexCore/transport/RecvBufferPool.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <vector>

namespace ardvex::transport {
namespace {

// Parked in place of a slot once the pool is gone: nothing parks after it.
char deadTag;
void* const kPoolGone = &deadTag;

}  // namespace

// The slots and free list live apart from the pool object so that a slot
// returning after the pool is gone still has somewhere to go; the last one
// back frees everything.
//
// The most recently returned slot is parked apart from the list, in one
// atomic word, and the next acquire takes it from there: a datagram cut
// from a coalesced read takes a slot and gives it back before the next
// one takes it, and that round trip then costs two atomic exchanges rather
// than two rounds of the lock. A slot returned while another is parked
// parks in its place and the other goes on top of the list, so slots are
// still handed out most recent first.
struct RecvBufferPool::Shared {
  std::mutex lock;
  std::vector<Slot*> available;                // reserved for every slot: push never allocates
  std::vector<std::unique_ptr<Slot>> allocated;  // constant after construction
  std::atomic<void*> parked{nullptr};          // a Slot*, nothing, or kPoolGone
  bool poolAlive = true;
  size_t outstanding = 0;  // counted only once the pool is gone

  // Called with `lock` held. True when this was the last slot after the pool died.
  bool put(Slot* slot);
  // A free slot from the parking place, or null. Only while the pool lives.
  Slot* takeParked() { return static_cast<Slot*>(parked.exchange(nullptr, std::memory_order_acq_rel)); }
};

class RecvBufferPool::Slot final : public wire::DatagramStorage {
 public:
  Slot(Shared* shared, size_t capacity)
      : Slot(shared, std::make_unique<uint8_t[]>(capacity), capacity) {}
  ~Slot() override = default;

  void giveBack() noexcept { release(); }
  bool isTemporary() const { return shared_ == nullptr; }
  const Shared* shared() const { return shared_; }
  Shared* shared() { return shared_; }

 private:
  Slot(Shared* shared, std::unique_ptr<uint8_t[]> memory, size_t capacity)
      : DatagramStorage(memory.get(), capacity), shared_(shared), memory_(std::move(memory)) {}

  // Called when the last DatagramBuffer on this slot goes, on whatever thread
  // dropped it.
  void release() noexcept override {
    if (shared_ == nullptr) {
      delete this;
      return;
    }
    // A local copy: deleting the shared state destroys this slot, so nothing
    // of it may be read once that has begun.
    Shared* const shared = shared_;
    Slot* toList = this;
    void* previous = shared->parked.load(std::memory_order_acquire);
    while (previous != kPoolGone) {
      if (shared->parked.compare_exchange_weak(previous, this, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        toList = static_cast<Slot*>(previous);  // the one it displaced, if any
        break;
      }
    }
    if (toList == nullptr) return;
    bool lastAfterPool = false;
    {
      std::lock_guard guard(shared->lock);
      lastAfterPool = shared->put(toList);
    }
    if (lastAfterPool) delete shared;  // frees this slot too
  }

  Shared* const shared_;  // nullptr for a temporary
  std::unique_ptr<uint8_t[]> memory_;
};

bool RecvBufferPool::Shared::put(Slot* slot) {
  if (poolAlive) {
    available.push_back(slot);
    return false;
  }
  return --outstanding == 0;
}

RecvBufferPool::RecvBufferPool(int slotCount, size_t slotCapacity) : slotCapacity_(slotCapacity), shared_(new Shared) {
  assert(slotCount >= 0);
  const size_t count = slotCount > 0 ? static_cast<size_t>(slotCount) : 0;
  shared_->allocated.reserve(count);
  shared_->available.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    shared_->allocated.push_back(std::make_unique<Slot>(shared_, slotCapacity));
    shared_->available.push_back(shared_->allocated.back().get());
  }
}

RecvBufferPool::~RecvBufferPool() {
  // From here on a returning slot finds the parking place shut and goes
  // through the lock, where it is counted.
  void* const parked = shared_->parked.exchange(kPoolGone, std::memory_order_acq_rel);
  bool freeNow = false;
  {
    std::lock_guard guard(shared_->lock);
    if (parked != nullptr) shared_->available.push_back(static_cast<Slot*>(parked));
    shared_->poolAlive = false;
    shared_->outstanding = shared_->allocated.size() - shared_->available.size();
    freeNow = shared_->outstanding == 0;
  }
  if (freeNow) delete shared_;
}

size_t RecvBufferPool::slotCount() const { return shared_->allocated.size(); }

size_t RecvBufferPool::availableCount() const {
  std::lock_guard guard(shared_->lock);
  return shared_->available.size() + (shared_->parked.load(std::memory_order_acquire) != nullptr ? 1 : 0);
}

wire::DatagramStorage* RecvBufferPool::acquire() {
  if (Slot* parked = shared_->takeParked()) return parked;
  std::lock_guard guard(shared_->lock);
  if (shared_->available.empty()) return nullptr;
  Slot* slot = shared_->available.back();
  shared_->available.pop_back();
  return slot;
}

size_t RecvBufferPool::acquireMany(std::span<wire::DatagramStorage*> out) {
  if (out.empty()) return 0;
  size_t taken = 0;
  if (Slot* parked = shared_->takeParked()) out[taken++] = parked;
  std::lock_guard guard(shared_->lock);
  while (taken < out.size() && !shared_->available.empty()) {
    out[taken++] = shared_->available.back();
    shared_->available.pop_back();
  }
  return taken;
}

void RecvBufferPool::release(wire::DatagramStorage* storage) {
  if (storage != nullptr) static_cast<Slot*>(storage)->giveBack();
}

void RecvBufferPool::releaseMany(std::span<wire::DatagramStorage*> storages) {
  // Slots of the first pool met go back under one lock; a temporary, or a
  // slot of some other pool, goes back on its own first. Each entry is
  // cleared as it goes: a slot put back is never read again, for once its
  // pool is gone another thread's release may free it at any moment.
  Shared* shared = nullptr;
  for (wire::DatagramStorage*& storage : storages) {
    if (storage == nullptr) continue;
    Slot* const slot = static_cast<Slot*>(storage);
    if (shared == nullptr && !slot->isTemporary()) shared = slot->shared();
    if (slot->isTemporary() || slot->shared() != shared) {
      storage = nullptr;
      slot->giveBack();
    }
  }
  if (shared == nullptr) return;
  bool lastAfterPool = false;
  {
    std::lock_guard guard(shared->lock);
    // A parked slot came back before these: it goes under them.
    void* parked = shared->parked.load(std::memory_order_acquire);
    while (parked != nullptr && parked != kPoolGone &&
           !shared->parked.compare_exchange_weak(parked, nullptr, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
    }
    if (parked != nullptr && parked != kPoolGone) shared->put(static_cast<Slot*>(parked));
    for (wire::DatagramStorage*& storage : storages) {
      if (storage == nullptr) continue;
      if (shared->put(static_cast<Slot*>(storage))) lastAfterPool = true;
      storage = nullptr;
    }
  }
  if (lastAfterPool) delete shared;  // frees every slot too
}

wire::DatagramStorage* RecvBufferPool::makeTemporary() const { return new Slot(nullptr, slotCapacity_); }

bool RecvBufferPool::owns(const wire::DatagramStorage* storage) const {
  return storage != nullptr && static_cast<const Slot*>(storage)->shared() == shared_;
}

}  // namespace ardvex::transport

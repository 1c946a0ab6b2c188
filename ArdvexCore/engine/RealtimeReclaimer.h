#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ardvex::engine {

// Deferred freeing for objects that realtime threads read through plain
// atomic pointers: routing snapshots, bucket rings, the outbound worker.
//
// A realtime reader brackets every use with a ReadSection on its own reader
// slot; the section is two atomic increments, no lock, no allocation, no
// system call. A writer swaps the pointer, then hands the old object to
// retire(); the object is destroyed by a later collect() once every reader
// that might still hold it has left the section it was in at the swap.
// Objects are only ever destroyed by retire's and collect's callers and by
// the destructor, all non-realtime threads.
//
// Rejected: std::atomic<std::shared_ptr> (libstdc++ guards it with a lock
// pool), a reference count per snapshot (the reader's decrement could free
// on the realtime thread), and a grace period measured in time (a stalled
// reader would be freed under).
//
// Ordering contract: writers swap the pointer with a sequentially
// consistent store or exchange before retire(), and readers load it with a
// sequentially consistent load inside their section. With the section's
// sequentially consistent increment and retire's sequentially consistent
// reads of the slots, either the reader sees the new pointer or the writer
// sees the reader inside its section and keeps the object. (Fences would
// do the same with cheaper loads, but ThreadSanitizer cannot check them.)
//
// Each reader slot belongs to one thread at a time (one role: the capture
// path, the outbound worker, ...); sections on one slot must not nest.
class RealtimeReclaimer {
 public:
  static constexpr size_t kMaxReaders = 8;

  // Enters the reader slot's section for the lifetime of the object.
  // Called on the slot's realtime thread.
  class ReadSection {
   public:
    ReadSection(RealtimeReclaimer& reclaimer, size_t slot) noexcept;
    ~ReadSection();
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

   private:
    std::atomic<uint64_t>& counter_;
  };

  RealtimeReclaimer() = default;
  // Destroys everything still retired; every reader must be gone by then.
  ~RealtimeReclaimer();
  RealtimeReclaimer(const RealtimeReclaimer&) = delete;
  RealtimeReclaimer& operator=(const RealtimeReclaimer&) = delete;

  // Takes ownership of an object already unreachable from every atomic
  // pointer (swapped out before this call) and destroys it once no reader
  // can hold it; may destroy it (and older ones) at once. Not realtime: it
  // allocates a list entry. Any non-realtime thread.
  template <class T>
  void retire(std::unique_ptr<T> object) {
    if (!object) return;
    retireErased(std::unique_ptr<Retired>(new RetiredObject<T>(std::move(object))));
  }

  // Destroys every retired object no reader can hold any longer. Any
  // non-realtime thread.
  void collect();

  // Objects retired and not yet destroyed.
  size_t pendingCount() const;

 private:
  struct Retired {
    virtual ~Retired() = default;
    std::array<uint64_t, kMaxReaders> seen{};
  };
  template <class T>
  struct RetiredObject final : Retired {
    explicit RetiredObject(std::unique_ptr<T> o) : object(std::move(o)) {}
    std::unique_ptr<T> object;
  };

  void retireErased(std::unique_ptr<Retired> retired);
  bool isReclaimable(const Retired& retired) const;

  // Odd while the slot's reader is inside a section; every enter and exit
  // adds one, so a changed value means the reader has left the section it
  // was in when the value was taken.
  std::array<std::atomic<uint64_t>, kMaxReaders> counters_{};
  mutable std::mutex retiredLock_;
  std::vector<std::unique_ptr<Retired>> retired_;
};

}  // namespace ardvex::engine

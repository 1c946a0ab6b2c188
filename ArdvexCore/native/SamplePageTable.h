#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "ArdvexCore/native/ZeroPageStorage.h"

namespace ardvex::native {

// The storage of a ring of `capacityFrames` frames of planar float audio,
// addressed by absolute position (a frame number that only grows), held in
// pages of kPageFrames frames that are taken when the writer first needs a
// position and given back once the reader has passed it.
//
// A ring addressed by position modulo its capacity writes every one of its
// slots in turn, so all of it ends up resident however little it holds at
// a time: a receive source sized for five seconds of 128 channels kept
// five seconds of memory for a stream that buffered 40 ms. Here only the
// pages between the reader and the writer are in use, and a page given back
// is the first to be taken again (last freed, first reused), so the memory
// the process ever touches is the most the ring ever held at once, rounded
// up to pages. The capacity stays what it was: a ring that does fill up has
// every page it needs, reserved as address space (ZeroPageStorage) from the
// start, so nothing is allocated while it runs.
//
// One page holds every channel of its frames: channel c's run at
// c * kPageFrames. Positions map to table slots by page number modulo the
// slot count; the slot records which page number it holds, so a position
// whose page is not (or no longer) there reads as silence.
//
// Threads: one writer (prepare, writable, releaseAll, the writer-side
// observers) and one reader (readable) at a time; neither locks or
// allocates. The writer publishes what it wrote through its own frontier
// (release) and the reader reads only below the frontier it acquired, which
// orders the table entries and samples it loads. A page is given back only
// when it lies wholly before the position the caller names as the reader's
// (prepare's keepFrom), or by releaseAll, after which the reader may meet
// the page again at another position: it then reads silence or the new
// samples, never memory outside the storage.
class SamplePageTable final {
 public:
  static constexpr int64_t kPageFrames = 1024;

  // Counts below 1 are raised to 1. Reserves the address space of every
  // page the capacity can need; touches none of it. Throws std::bad_alloc
  // when the reservation fails. Control thread.
  SamplePageTable(int64_t channelCount, int64_t capacityFrames);
  SamplePageTable(const SamplePageTable&) = delete;
  SamplePageTable& operator=(const SamplePageTable&) = delete;

  int64_t channelCount() const noexcept { return channelCount_; }
  int64_t capacityFrames() const noexcept { return capacityFrames_; }
  // Slots and pages in the table; the most pages the ring can use at once.
  int64_t slotCount() const noexcept { return slotCount_; }

  // --- Writer ---------------------------------------------------------------

  // Makes the positions first ..< end writable. First gives back every page
  // that lies wholly before max(keepFrom, end - capacityFrames): the reader
  // is past the one, and a write ending at `end` reaches the other only by
  // overwriting it. Positions below 0 are ignored.
  void prepare(int64_t keepFrom, int64_t first, int64_t end) noexcept;
  // The sample of `channel` at `position`, which prepare made writable;
  // runFrames(position, n) frames from it lie in the same page.
  float* writable(int64_t channel, int64_t position) noexcept;
  // Gives back every page (a reset of the ring).
  void releaseAll() noexcept;
  // Pages in use now, and the most ever in use at once: the pages that
  // ever took a store, the ring's share of the resident set. Any thread
  // (momentary).
  int64_t mappedPages() const noexcept { return inUse_.load(std::memory_order_relaxed); }
  int64_t highWaterPages() const noexcept { return highWater_.load(std::memory_order_relaxed); }

  // --- Reader ---------------------------------------------------------------

  // The sample of `channel` at `position` and the runFrames(position, n)
  // frames after it; a run of zeros where the page is not held (negative
  // positions included).
  const float* readable(int64_t channel, int64_t position) const noexcept;

  // How many of `count` frames from `position` lie in its page.
  static int64_t runFrames(int64_t position, int64_t count) noexcept {
    if (position < 0) return std::min({count, -position, kPageFrames});
    return std::min(count, kPageFrames - position % kPageFrames);
  }

  // Bytes reserved for the pages (address space, not memory), and those of
  // them in memory now (a system call: control threads, tests).
  size_t reservedBytes() const noexcept { return storage_.size(); }
  size_t residentBytes() const { return storage_.residentPages() * ZeroPageStorage::pageBytes(); }

 private:
  static constexpr int kIndexBits = 16;
  static int64_t pageOf(int64_t position) noexcept { return position / kPageFrames; }
  float* pageBase(uint64_t entry) const noexcept;
  void map(int64_t page) noexcept;
  void unmap(int64_t page) noexcept;

  const int64_t channelCount_;
  const int64_t capacityFrames_;
  const int64_t slotCount_;
  const int64_t pageFloats_;
  ZeroPageStorage storage_;
  // Per slot: (page number << kIndexBits) | (physical page + 1); 0 = none.
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
  // Writer-side state: the free pages as a stack (the top was freed last),
  // and the page numbers in use, firstMapped_ ..< endMapped_.
  std::unique_ptr<uint32_t[]> freePages_;
  int64_t freeCount_ = 0;
  int64_t firstMapped_ = 0;
  int64_t endMapped_ = 0;
  // Written by the writer only; atomic for observers on other threads.
  std::atomic<int64_t> inUse_{0};
  std::atomic<int64_t> highWater_{0};
};

}  // namespace ardvex::native

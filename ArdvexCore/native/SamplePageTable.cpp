#include "ArdvexCore/native/SamplePageTable.h"

#include <cstdio>
#include <cstdlib>

namespace ardvex::native {

namespace {

// What a reader meets where no page is held.
alignas(64) const float kSilence[SamplePageTable::kPageFrames] = {};

}  // namespace

SamplePageTable::SamplePageTable(int64_t channelCount, int64_t capacityFrames)
    : channelCount_(std::max<int64_t>(channelCount, 1)),
      capacityFrames_(std::max<int64_t>(capacityFrames, 1)),
      slotCount_((capacityFrames_ + kPageFrames - 1) / kPageFrames + 2),
      pageFloats_(channelCount_ * kPageFrames),
      // One page more than the slots: the sink that writes to positions
      // prepare did not cover land in (a caller's mistake, harmless).
      storage_(static_cast<size_t>((slotCount_ + 1) * pageFloats_) * sizeof(float)),
      slots_(std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(slotCount_))),
      freePages_(std::make_unique<uint32_t[]>(static_cast<size_t>(slotCount_))),
      freeCount_(slotCount_) {
  if (slotCount_ >= (int64_t{1} << kIndexBits)) {
    std::fprintf(stderr, "SamplePageTable: capacity of %lld frames needs too many pages\n",
                 static_cast<long long>(capacityFrames_));
    std::abort();
  }
  // Page 0 on top: the first pages taken are the first in the storage.
  for (int64_t i = 0; i < slotCount_; ++i) freePages_[static_cast<size_t>(i)] = static_cast<uint32_t>(slotCount_ - 1 - i);
}

float* SamplePageTable::pageBase(uint64_t entry) const noexcept {
  const auto physical = static_cast<int64_t>(entry & ((uint64_t{1} << kIndexBits) - 1)) - 1;
  return storage_.as<float>() + physical * pageFloats_;
}

void SamplePageTable::map(int64_t page) noexcept {
  std::atomic<uint64_t>& slot = slots_[static_cast<size_t>(page % slotCount_)];
  const uint64_t held = slot.load(std::memory_order_relaxed);
  uint64_t physical = 0;
  if (held != 0) {
    // A page a whole table behind: overwritten in place, as a ring would.
    physical = (held & ((uint64_t{1} << kIndexBits) - 1)) - 1;
  } else {
    physical = freePages_[static_cast<size_t>(--freeCount_)];
  }
  slot.store((static_cast<uint64_t>(page) << kIndexBits) | (physical + 1), std::memory_order_relaxed);
  const int64_t inUse = slotCount_ - freeCount_;
  inUse_.store(inUse, std::memory_order_relaxed);
  if (inUse > highWater_.load(std::memory_order_relaxed)) highWater_.store(inUse, std::memory_order_relaxed);
}

void SamplePageTable::unmap(int64_t page) noexcept {
  std::atomic<uint64_t>& slot = slots_[static_cast<size_t>(page % slotCount_)];
  const uint64_t held = slot.load(std::memory_order_relaxed);
  if (held == 0 || (held >> kIndexBits) != static_cast<uint64_t>(page)) return;
  freePages_[static_cast<size_t>(freeCount_++)] = static_cast<uint32_t>((held & ((uint64_t{1} << kIndexBits) - 1)) - 1);
  slot.store(0, std::memory_order_relaxed);
  inUse_.store(slotCount_ - freeCount_, std::memory_order_relaxed);
}

void SamplePageTable::prepare(int64_t keepFrom, int64_t first, int64_t end) noexcept {
  // What lies a whole capacity before `end` this very write overwrites.
  first = std::max({first, int64_t{0}, end - capacityFrames_});
  if (end <= first) return;
  const int64_t keep = std::max(std::min(keepFrom, first), end - capacityFrames_);
  // Pages below keepPage end at or before `keep`.
  const int64_t keepPage = keep <= 0 ? 0 : pageOf(keep);
  for (const int64_t stop = std::min(keepPage, endMapped_); firstMapped_ < stop; ++firstMapped_) unmap(firstMapped_);
  const int64_t firstPage = pageOf(first);
  const int64_t lastPage = pageOf(end - 1);
  if (firstMapped_ >= endMapped_) firstMapped_ = endMapped_ = firstPage;
  // Below what is held only when a caller went back before pages it had
  // already given up; mapped only while the span still fits the table
  // (otherwise those writes go to the sink).
  if (firstPage < firstMapped_ && std::max(endMapped_, lastPage + 1) - firstPage <= slotCount_) {
    for (int64_t page = firstPage; page < firstMapped_; ++page) map(page);
    firstMapped_ = firstPage;
  }
  for (; endMapped_ <= lastPage; ++endMapped_) map(endMapped_);
}

float* SamplePageTable::writable(int64_t channel, int64_t position) noexcept {
  const int64_t page = pageOf(position);
  const uint64_t held = position < 0 ? 0 : slots_[static_cast<size_t>(page % slotCount_)].load(std::memory_order_relaxed);
  float* base = held != 0 && (held >> kIndexBits) == static_cast<uint64_t>(page)
                    ? pageBase(held)
                    : storage_.as<float>() + slotCount_ * pageFloats_;
  return base + channel * kPageFrames + (position < 0 ? 0 : position % kPageFrames);
}

const float* SamplePageTable::readable(int64_t channel, int64_t position) const noexcept {
  if (position < 0) return kSilence;
  const int64_t page = pageOf(position);
  const uint64_t held = slots_[static_cast<size_t>(page % slotCount_)].load(std::memory_order_relaxed);
  const int64_t offset = position % kPageFrames;
  if (held == 0 || (held >> kIndexBits) != static_cast<uint64_t>(page)) return kSilence + offset;
  return pageBase(held) + channel * kPageFrames + offset;
}

void SamplePageTable::releaseAll() noexcept {
  for (int64_t s = 0; s < slotCount_; ++s) {
    const uint64_t held = slots_[static_cast<size_t>(s)].load(std::memory_order_relaxed);
    if (held != 0) unmap(static_cast<int64_t>(held >> kIndexBits));
  }
  firstMapped_ = endMapped_ = 0;
}

}  // namespace ardvex::native

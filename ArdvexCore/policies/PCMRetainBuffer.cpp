#include "ArdvexCore/policies/PCMRetainBuffer.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace ardvex {

PCMRetainBuffer::PCMRetainBuffer(int64_t capacity) : capacity_(capacity) {
  assert(capacity >= 1);
  if (capacity_ < 1) capacity_ = 1;  // outside the contract; stay usable in release builds
  slots_.reserve(static_cast<size_t>(capacity_));
}

const PCMRetainEntry& PCMRetainBuffer::entry(size_t i) const {
  assert(i < count_);
  return slots_[(head_ + i) % slots_.size()];
}

void PCMRetainBuffer::append(PCMRetainEntry entry) {
  const auto cap = static_cast<size_t>(capacity_);
  if (slots_.size() < cap) {
    // Still filling: the ring has never wrapped, so head_ is 0.
    slots_.push_back(std::move(entry));
    ++count_;
    return;
  }
  // Full (entries leave only by eviction or removeAll): the newest entry takes
  // the oldest one's slot.
  slots_[head_] = std::move(entry);
  head_ = (head_ + 1) % cap;
}

void PCMRetainBuffer::appendCopy(uint32_t sequenceNumber, uint16_t channelOffset, uint16_t frameOffset,
                                 std::span<const uint8_t> wire, const std::optional<std::string>& endpointKey,
                                 size_t reserveBytes) {
  const auto cap = static_cast<size_t>(capacity_);
  PCMRetainEntry* target = nullptr;
  if (slots_.size() < cap) {
    if (!spares_.empty()) {
      target = &slots_.emplace_back(std::move(spares_.back()));
      spares_.pop_back();
    } else {
      target = &slots_.emplace_back();
    }
    target->wire.reserve(std::max(reserveBytes, wire.size()));
    ++count_;
  } else {
    target = &slots_[head_];
    head_ = (head_ + 1) % cap;
  }
  target->sequenceNumber = sequenceNumber;
  target->channelOffset = channelOffset;
  target->frameOffset = frameOffset;
  // assign keeps the vector's capacity; an equal endpoint key keeps the
  // string's.
  target->wire.assign(wire.begin(), wire.end());
  if (endpointKey) {
    if (target->endpointKey) {
      target->endpointKey->assign(*endpointKey);
    } else {
      target->endpointKey = *endpointKey;
    }
  } else {
    target->endpointKey.reset();
  }
}

std::vector<PCMRetainEntry> PCMRetainBuffer::entriesForSequence(uint32_t sequence) const {
  std::vector<PCMRetainEntry> found;
  for (size_t i = 0; i < count_; ++i) {
    const PCMRetainEntry& e = entry(i);
    if (e.sequenceNumber == sequence) found.push_back(e);
  }
  return found;
}

void PCMRetainBuffer::reserveStorage(size_t wireBytes, const std::optional<std::string>& endpointKey) {
  const auto wanted = static_cast<size_t>(capacity_) - slots_.size();
  spares_.reserve(wanted);
  while (spares_.size() < wanted) {
    PCMRetainEntry& spare = spares_.emplace_back();
    spare.wire.reserve(wireBytes);
    spare.endpointKey = endpointKey;
  }
}

void PCMRetainBuffer::removeAll() {
  // The entries' storage is kept for the next ones.
  for (PCMRetainEntry& e : slots_) spares_.push_back(std::move(e));
  slots_.clear();
  head_ = 0;
  count_ = 0;
}

}  // namespace ardvex

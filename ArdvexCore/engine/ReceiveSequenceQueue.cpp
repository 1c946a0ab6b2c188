/*
 * Moves a bounded set of assemblies between a free list, one linked list per stream and a hash
 * index. push takes an assembly from the free list and enters it in both the list and the index,
 * unlink takes it out of both, and release puts it back on the free list. The key is what locates
 * an assembly's index slot and stream, so it must stay unchanged while the assembly is queued.
 * Resizing runs in two steps, prepareResize and then adopt, which rebuilds the index from the
 * stream lists.
 */
#include "ArdvexCore/engine/ReceiveSequenceQueue.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <set>

namespace ardvex::engine {

// The empty store matches a `from` of 0, so this adopt cannot be refused.
ReceiveSequenceQueue::ReceiveSequenceQueue(size_t assemblies) {
  Resize r = prepareResize(0, assemblies);
  adopt(r);
}

// A power of two, so that indexMask_ can wrap positions: 100 assemblies give 200, rounded up to
// 256. Staying at most half full guarantees the empty slot that ends each probe.
size_t ReceiveSequenceQueue::indexSizeFor(size_t assemblies) { return std::bit_ceil(std::max<size_t>(assemblies, 8) * 2); }

size_t ReceiveSequenceQueue::home(StreamSequenceKey key) const {
  // splitmix64 over stream and sequence: neighbouring sequences of one
  // stream spread over the table instead of filling one probe run.
  uint64_t x = static_cast<uint64_t>(key.streamID) << 32 | key.sequenceNumber;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return static_cast<size_t>(x) & indexMask_;
}

void ReceiveSequenceQueue::indexInsert(PacketAssembly* assembly) {
  size_t i = home(assembly->key);
  while (index_[i] != nullptr) i = (i + 1) & indexMask_;
  index_[i] = assembly;
}

void ReceiveSequenceQueue::indexErase(PacketAssembly* assembly) {
  size_t hole = home(assembly->key);
  while (index_[hole] != assembly) {
    assert(index_[hole] != nullptr);
    hole = (hole + 1) & indexMask_;
  }
  // Backward-shift deletion: no tombstones, every probe run stays whole.
  index_[hole] = nullptr;
  for (size_t i = (hole + 1) & indexMask_; index_[i] != nullptr; i = (i + 1) & indexMask_) {
    const size_t h = home(index_[i]->key);
    // Whether the entry's home lies after the hole and up to i, going round the table's end; moved
    // into the hole, such an entry would sit before its home and find would miss it. With hole 14
    // and i 1 in 16 slots, home 15 stays and home 13 moves.
    const bool homeBetween = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (!homeBetween) {
      index_[hole] = index_[i];
      index_[i] = nullptr;
      hole = i;
    }
  }
}

// ---- Streams.

void ReceiveSequenceQueue::addStream(uint32_t streamID) { streams_.try_emplace(streamID); }

void ReceiveSequenceQueue::removeStream(uint32_t streamID, std::vector<PacketAssembly*>& out) {
  const auto it = streams_.find(streamID);
  if (it == streams_.end()) return;
  // unlink advances `oldest`, which ends the loop, and it looks the stream up itself, so the
  // stream is erased only afterwards.
  while (PacketAssembly* a = it->second.oldest) {
    unlink(a);
    out.push_back(a);
  }
  streams_.erase(it);
}

// ---- Capacity.

ReceiveSequenceQueue::Resize ReceiveSequenceQueue::prepareResize(size_t from, size_t wanted,
                                                                 size_t packetsPerAssembly) {
  Resize r;
  r.from = from;
  r.wanted = wanted;
  for (size_t i = from; i < wanted; ++i) r.made.push_back(std::make_unique<PacketAssembly>(packetsPerAssembly));
  // A shrink may keep up to `from` assemblies if they are queued, so storage is sized for the
  // larger count.
  const size_t total = std::max(from, wanted);
  r.freeList.reserve(total);
  r.index.assign(indexSizeFor(total), nullptr);
  return r;
}

bool ReceiveSequenceQueue::adopt(Resize& r) {
  if (r.from != store_.size()) return false;
  // Shrinking: free assemblies beyond `wanted` leave the store.
  if (r.wanted < store_.size()) {
    // With 100 stored, 60 wanted and 25 free, 25 leave and the capacity becomes 75.
    const size_t surplus = std::min(store_.size() - r.wanted, free_.size());
    std::set<const PacketAssembly*> leaving(free_.end() - static_cast<std::ptrdiff_t>(surplus), free_.end());
    free_.resize(free_.size() - surplus);
    for (auto& a : store_) {
      if (leaving.contains(a.get())) r.surplus.push_back(std::move(a));
    }
    std::erase(store_, nullptr);
  }
  r.freeList.assign(free_.begin(), free_.end());
  for (auto& a : r.made) {
    r.freeList.push_back(a.get());
    store_.push_back(std::move(a));
  }
  r.made.clear();
  free_.swap(r.freeList);
  // The index at its new size, filled again with what is queued.
  index_.swap(r.index);
  // home uses the mask, so it must be set before the refill below.
  indexMask_ = index_.size() - 1;
  std::fill(index_.begin(), index_.end(), nullptr);
  for (const auto& [id, list] : streams_) {
    for (PacketAssembly* a = list.oldest; a; a = a->newer) indexInsert(a);
  }
  return true;
}

// ---- Receive thread and drain.

PacketAssembly* ReceiveSequenceQueue::find(StreamSequenceKey key) const {
  for (size_t i = home(key);; i = (i + 1) & indexMask_) {
    PacketAssembly* a = index_[i];
    if (a == nullptr || a->key == key) return a;
  }
}

PacketAssembly* ReceiveSequenceQueue::push(StreamSequenceKey key, double now) {
  const auto it = streams_.find(key.streamID);
  if (it == streams_.end() || free_.empty()) return nullptr;
  PacketAssembly* a = free_.back();
  free_.pop_back();
  a->reset(now);
  a->key = key;
  a->queued = true;
  StreamList& list = it->second;
  a->older = list.newest;
  a->newer = nullptr;
  (list.newest ? list.newest->newer : list.oldest) = a;
  list.newest = a;
  list.count += 1;
  queued_ += 1;
  indexInsert(a);
  return a;
}

void ReceiveSequenceQueue::unlink(PacketAssembly* a) {
  if (!a->queued) return;
  // Needs the key still in place, which is why release clears it only after unlinking.
  indexErase(a);
  StreamList& list = streams_.find(a->key.streamID)->second;
  (a->older ? a->older->newer : list.oldest) = a->newer;
  (a->newer ? a->newer->older : list.newest) = a->older;
  a->older = a->newer = nullptr;
  a->queued = false;
  list.count -= 1;
  queued_ -= 1;
}

void ReceiveSequenceQueue::release(PacketAssembly* a) {
  unlink(a);
  a->reset(0);
  a->key = {};
  free_.push_back(a);  // within the capacity reserved for the whole store
}

// A loose assembly is in neither size() nor freeCount() until it is released.
PacketAssembly* ReceiveSequenceQueue::acquireLoose(double now) {
  if (free_.empty()) return nullptr;
  PacketAssembly* a = free_.back();
  free_.pop_back();
  a->reset(now);
  a->key = {};
  return a;
}

int64_t ReceiveSequenceQueue::count(uint32_t streamID) const {
  const auto it = streams_.find(streamID);
  return it == streams_.end() ? 0 : it->second.count;
}

PacketAssembly* ReceiveSequenceQueue::oldest(uint32_t streamID) const {
  const auto it = streams_.find(streamID);
  return it == streams_.end() ? nullptr : it->second.oldest;
}

PacketAssembly* ReceiveSequenceQueue::newest(uint32_t streamID) const {
  const auto it = streams_.find(streamID);
  return it == streams_.end() ? nullptr : it->second.newest;
}

}  // namespace ardvex::engine

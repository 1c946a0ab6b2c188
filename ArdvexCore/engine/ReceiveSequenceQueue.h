#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ArdvexCore/engine/ReceiveStreamState.h"

namespace ardvex::engine {

// The received sequences waiting for playout, one PacketAssembly each:
// found by (stream, sequence) through a hash index, and walked per stream in
// the order their first fragments arrived (a list through the assemblies).
// What the receive thread and the drain do here costs the same however many
// sequences are queued: a receive buffer of seconds at 2.5 ms queues
// thousands, and a scan per packet made ingest cost grow with them.
//
// The assemblies live in a store that only non-realtime callers change:
// prepareResize builds what a new capacity needs without any lock, adopt
// puts it in under the bridge lock, and what it replaced is freed after the
// lock is left. Nothing here allocates on the receive thread or the drain:
// with every assembly in use, push gives none and the caller drops and
// counts.
//
// Streams are known from addStream (control thread) until removeStream;
// push for any other stream gives none. Guarded by the bridge lock.
class ReceiveSequenceQueue {
 public:
  explicit ReceiveSequenceQueue(size_t assemblies);
  ReceiveSequenceQueue(const ReceiveSequenceQueue&) = delete;
  ReceiveSequenceQueue& operator=(const ReceiveSequenceQueue&) = delete;

  // ---- Streams (control thread; addStream allocates).
  void addStream(uint32_t streamID);
  // Unlinks every queued assembly of the stream into `out` (not yet free:
  // the caller recycles their samples, outside the lock if it likes, and
  // then releases them) and forgets the stream.
  void removeStream(uint32_t streamID, std::vector<PacketAssembly*>& out);
  bool hasStream(uint32_t streamID) const { return streams_.contains(streamID); }
  template <typename Body>
  void forEachStream(Body&& body) const {
    for (const auto& [id, list] : streams_) body(id);
  }

  // ---- Capacity.
  // What a resize to `wanted` assemblies needs, built without the lock
  // from the capacity seen under it: the new assemblies (room for
  // `packetsPerAssembly` datagrams each) when it grows, storage for the
  // free list and the index at the new size either way.
  struct Resize {
    size_t from = 0;
    size_t wanted = 0;
    std::vector<std::unique_ptr<PacketAssembly>> made;
    std::vector<PacketAssembly*> freeList;
    std::vector<PacketAssembly*> index;
    // Filled by adopt: what it replaced or gave up, to free after the lock.
    std::vector<std::unique_ptr<PacketAssembly>> surplus;
  };
  static Resize prepareResize(size_t from, size_t wanted,
                              size_t packetsPerAssembly = PacketAssembly::kReservedPackets);
  // Lock held. False (nothing changed) when the capacity is no longer the
  // one the resize was prepared from. Shrinking gives up free assemblies
  // only: the queued ones stay, so the capacity may stay above `wanted`.
  bool adopt(Resize& resize);
  size_t capacity() const { return store_.size(); }
  size_t freeCount() const { return free_.size(); }
  size_t size() const { return queued_; }

  // ---- Receive thread and drain: no allocation.
  PacketAssembly* find(StreamSequenceKey key) const;
  // A fresh assembly for `key` (not yet queued) at its stream's newest end,
  // reset to `now`; none when every assembly is in use or the stream is
  // unknown.
  PacketAssembly* push(StreamSequenceKey key, double now);
  // Out of the index and its stream's order; the caller then releases it.
  void unlink(PacketAssembly* assembly);
  // Back to the free list, reset (its samples already recycled by the
  // caller). An assembly still queued is unlinked first.
  void release(PacketAssembly* assembly);
  // An assembly that is not queued (restored Opus sequences); none when all
  // are in use.
  PacketAssembly* acquireLoose(double now);
  int64_t count(uint32_t streamID) const;
  // The stream's assemblies in arrival order: oldest, then ->newer.
  PacketAssembly* oldest(uint32_t streamID) const;
  PacketAssembly* newest(uint32_t streamID) const;

 private:
  struct StreamList {
    PacketAssembly* oldest = nullptr;
    PacketAssembly* newest = nullptr;
    int64_t count = 0;
  };
  static size_t indexSizeFor(size_t assemblies);
  size_t home(StreamSequenceKey key) const;
  void indexInsert(PacketAssembly* assembly);
  void indexErase(PacketAssembly* assembly);

  std::vector<std::unique_ptr<PacketAssembly>> store_;
  std::vector<PacketAssembly*> free_;  // capacity: the whole store
  // Open addressing with linear probing, at most half full; nullptr: empty.
  std::vector<PacketAssembly*> index_;
  size_t indexMask_ = 0;
  std::map<uint32_t, StreamList> streams_;
  size_t queued_ = 0;
};

}  // namespace ardvex::engine

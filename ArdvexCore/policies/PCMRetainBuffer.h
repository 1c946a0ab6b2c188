#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ardvex {

// One audio datagram exactly as it went out, kept for a possible replay.
struct PCMRetainEntry {
  uint32_t sequenceNumber = 0;
  uint16_t channelOffset = 0;  // first network channel carried by the packet
  uint16_t frameOffset = 0;    // offset of the packet's first frame within its block
  std::vector<uint8_t> wire;   // the encoded datagram as sent
  std::optional<std::string> endpointKey;

  friend bool operator==(const PCMRetainEntry&, const PCMRetainEntry&) = default;
};

// The most recently sent audio datagrams of one transmit session, oldest
// first, bounded by a capacity: appending beyond it drops the oldest. Several
// entries may share a sequence number (one block carried by several packets);
// all are kept in the order appended.
//
// Kept as a ring over storage reserved for `capacity` entries, so an append at
// capacity moves the entry into the evicted slot instead of shifting the
// array. A plain value with no lock; its owner serialises access.
class PCMRetainBuffer {
 public:
  static constexpr int64_t kDefaultCapacity = 256;

  // capacity must be at least 1.
  explicit PCMRetainBuffer(int64_t capacity = kDefaultCapacity);

  void append(PCMRetainEntry entry);
  // Appends an entry holding a copy of `wire`. Once the buffer is full the
  // new entry is written into the evicted entry's storage, so a sender that
  // retains every datagram allocates nothing in steady state; each entry's
  // byte storage is reserved for at least `reserveBytes` when first made.
  void appendCopy(uint32_t sequenceNumber, uint16_t channelOffset, uint16_t frameOffset,
                  std::span<const uint8_t> wire, const std::optional<std::string>& endpointKey,
                  size_t reserveBytes = 0);
  // Makes the storage of every entry the buffer will hold ahead of time:
  // `capacity` spare entries with `wireBytes` reserved and the endpoint key
  // set, taken by appendCopy while the buffer fills. A sender that reserves
  // on a control thread then never allocates while it retains.
  void reserveStorage(size_t wireBytes, const std::optional<std::string>& endpointKey);
  // Copies of every entry with exactly this sequence number (no wrap
  // arithmetic), in the order appended.
  std::vector<PCMRetainEntry> entriesForSequence(uint32_t sequence) const;
  void removeAll();

  int64_t capacity() const { return capacity_; }
  size_t count() const { return count_; }
  bool isEmpty() const { return count_ == 0; }
  // The entry at position i, 0 being the oldest; i < count().
  const PCMRetainEntry& entry(size_t i) const;

 private:
  int64_t capacity_;
  std::vector<PCMRetainEntry> slots_;  // grows to capacity_, then stays
  std::vector<PCMRetainEntry> spares_;  // storage made by reserveStorage
  size_t head_ = 0;                    // slot of the oldest entry
  size_t count_ = 0;
};

}  // namespace ardvex

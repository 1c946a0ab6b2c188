#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "ArdvexCore/transport/ArdvexSTUN.h"

namespace ardvex::app {

// The transaction IDs of this side's STUN requests in flight, for the
// transport's receive thread: a STUN datagram crosses to the GUI thread
// only when it is a Binding success response (RFC 5389 §6: type 0x0101)
// naming one of them. Anything else STUN-shaped, from anyone, is dropped
// there without a copy.
//
// The GUI thread adds and removes IDs (PendingSTUNRequests keeps them in
// step with its requests); the receive thread reads with atomic loads
// only: no lock, no allocation. A read that races a change may see a slot
// half rewritten, which can only let one datagram more through to the GUI
// thread's own check of the full answer, never keep out an answer to an
// ID that stays put. Header-only: the fuzz tree builds PendingSTUNRequests.
class STUNTransactionFilter {
 public:
  using TransactionID = std::array<uint8_t, transport::ArdvexSTUN::kTransactionIDBytes>;
  // Far more than the requests in flight at once: each discovery keeps one.
  static constexpr size_t kSlots = 64;

  // GUI thread. False when every slot is taken (the request's answer then
  // cannot cross and the request runs into its timeout).
  bool add(const TransactionID& id) {
    if (find(id) != kSlots) return true;
    for (auto& slot : slots_) {
      if (slot.used.load(std::memory_order_relaxed)) continue;
      const auto [low, high] = split(id);
      slot.low.store(low, std::memory_order_relaxed);
      slot.high.store(high, std::memory_order_relaxed);
      slot.used.store(true, std::memory_order_release);
      return true;
    }
    return false;
  }
  // GUI thread.
  void remove(const TransactionID& id) {
    if (size_t at = find(id); at != kSlots) slots_[at].used.store(false, std::memory_order_release);
  }

  // Receive thread: the datagram is a Binding success response to an
  // outstanding request.
  bool admits(std::span<const uint8_t> datagram) const {
    using transport::ArdvexSTUN::kHeaderBytes;
    if (datagram.size() < kHeaderBytes || datagram[0] != 0x01 || datagram[1] != 0x01) return false;
    TransactionID id;
    std::memcpy(id.data(), datagram.data() + kTransactionOffset, id.size());
    return find(id) != kSlots;
  }

  static constexpr size_t kTransactionOffset = 8;

 private:
  struct Slot {
    std::atomic<bool> used{false};
    std::atomic<uint64_t> low{0};
    std::atomic<uint32_t> high{0};
  };

  static std::pair<uint64_t, uint32_t> split(const TransactionID& id) {
    uint64_t low = 0;
    uint32_t high = 0;
    std::memcpy(&low, id.data(), sizeof low);
    std::memcpy(&high, id.data() + sizeof low, sizeof high);
    return {low, high};
  }

  size_t find(const TransactionID& id) const {
    const auto [low, high] = split(id);
    for (size_t i = 0; i < kSlots; ++i) {
      const Slot& slot = slots_[i];
      if (!slot.used.load(std::memory_order_acquire)) continue;
      if (slot.low.load(std::memory_order_relaxed) == low && slot.high.load(std::memory_order_relaxed) == high) return i;
    }
    return kSlots;
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace ardvex::app

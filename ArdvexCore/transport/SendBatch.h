#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ArdvexCore/transport/PosixUDPEndpoint.h"

namespace ardvex::wire {
class NativeSecureSession;
}

namespace ardvex::transport {

// The sending thread's sendmmsg arrays: the datagrams of one
// sendPreparedAudio call, or of one batch of them, queued in the order a
// one-by-one send would have put them on the wire, then sent with as few
// system calls as the capacity allows.
//
// Consecutive datagrams of one size to one destination may leave as one
// segmented message (UDP_SEGMENT): the kernel cuts it back into the same
// datagrams in the same order, and walks its stack once for all of them.
//
// Each place keeps its own buffer (capacity kept from call to call) for a
// sealed frame or a copied datagram, its destination and the key it is
// counted under, so that a warm sending thread allocates nothing.
//
// The key pointers point into target lists the caller keeps alive until the
// batch is sent: the caller's own key sets, or default target lists the
// batch holds itself (holdTargets).
//
// Confined to the thread that calls sendPreparedAudio (one at a time).
class SendBatch final {
 public:
  static constexpr size_t kCapacity = 64;

  struct Entry {
    std::vector<uint8_t> storage;  // a sealed frame or a copy; capacity kept
    std::span<const uint8_t> bytes;  // what goes out: in storage, or the caller's datagram
    const std::string* key = nullptr;
    PosixUDPEndpoint address;
    // A v2 frame: a failed first offer is reported like the second.
    bool reportsFirstFailure = false;
    bool countsAsAudio = true;
  };

  SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  size_t size() const { return count_; }

  // The next place, to be filled and then added with commit (or left, when
  // the datagram turns out not to go). Only when not full.
  Entry& next() { return entries_[count_]; }
  void commit();

  Entry& operator[](size_t i) { return entries_[i]; }

  // Builds the sendmmsg array for the datagrams from `from` on: one
  // message per datagram, or with `segment` one per run of datagrams of
  // one size (the last may be shorter) to one destination. Returns the
  // number of messages.
  size_t compose(size_t from, bool segment);
  mmsghdr* messages() { return messages_.data(); }
  // How many datagrams the first `messages` composed messages carry, and
  // how many the message at `index` does.
  size_t datagramsIn(size_t messages) const;
  size_t datagramsOf(size_t index) const { return messageDatagrams_[index]; }

  using TargetList = std::shared_ptr<const std::vector<std::string>>;
  // Keeps a default target list alive until releaseTargets; false when
  // there is no room for another (send, then release, first). Copying the
  // pointer does not allocate.
  bool holdTargets(const TargetList& targets);
  // Drops the held lists, and the address remembered below. Only while
  // nothing is queued.
  void releaseTargets();

  // The destination last resolved during this call, by the key pointer it
  // was resolved for: a batch to one peer resolves its address once, not
  // once per datagram (a lock and a hash of the key each). Key pointers
  // stay valid, and name the same text, until releaseTargets ends the call;
  // an address the owner changes meanwhile is used from the next call.
  const PosixUDPEndpoint* rememberedAddress(const std::string* key) const {
    return key == rememberedKey_ ? &rememberedAddress_ : nullptr;
  }
  void rememberAddress(const std::string* key, const PosixUDPEndpoint& address) {
    rememberedKey_ = key;
    rememberedAddress_ = address;
  }

  // Where the send session of one key of this call, and its sequence
  // counter, were last found in the transport's tables: a batch to one peer
  // hashes the key into two tables once, not twice per datagram. The tables
  // are node-based and every erasure or replacement of an entry moves the
  // transport's epoch on first, so refs of another epoch are looked up
  // again; only a session found is kept. Read and written only under the
  // transport's receive-state lock; forgotten by releaseTargets.
  struct SessionRefs {
    const std::string* key = nullptr;
    uint64_t epoch = 0;
    const wire::NativeSecureSession* session = nullptr;
    uint64_t* nextSequence = nullptr;
  };
  SessionRefs& sessionRefs() { return sessionRefs_; }

  // Forgets the queued datagrams (sent); buffers are kept.
  void clear() { count_ = 0; }

 private:
  static constexpr size_t kHeldTargetLists = 4;
  static constexpr size_t kReservedBytes = 2048;
  // Below the kernel's own limits on segments per message and on the
  // payload of one IPv6 UDP datagram, which a segmented message shares.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxSegmentedBytes = 65487;

  struct alignas(cmsghdr) SegmentControl {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };

  std::array<Entry, kCapacity> entries_;
  std::array<mmsghdr, kCapacity> messages_{};
  std::array<iovec, kCapacity> vectors_{};
  std::array<SegmentControl, kCapacity> controls_{};
  std::array<size_t, kCapacity> messageDatagrams_{};
  std::array<TargetList, kHeldTargetLists> heldTargets_;
  size_t count_ = 0;
  size_t heldCount_ = 0;
  const std::string* rememberedKey_ = nullptr;
  PosixUDPEndpoint rememberedAddress_;
  SessionRefs sessionRefs_;
};

}  // namespace ardvex::transport

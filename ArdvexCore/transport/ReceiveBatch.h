#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>

#include "ArdvexCore/transport/RecvBufferPool.h"
#include "ArdvexCore/wire/DatagramBuffer.h"

namespace ardvex::transport {

// The receive thread's recvmmsg arrays: up to kCapacity places, each a
// receive slot with its iovec and source address, all made with the
// transport, so that a drain allocates nothing while the pool has slots.
//
// A drain fills the places (fill), reads into them, takes the slots of the
// datagrams it hands on (take) and leaves the rest in place for the next
// read; a place whose datagram was not taken (a zero-length one, an
// unknown source) keeps its slot. At the end of the drain every slot still
// in place goes back (releaseAll), so an idle transport holds none.
//
// Receive thread only.
class ReceiveBatch final {
 public:
  static constexpr size_t kCapacity = 32;

  explicit ReceiveBatch(RecvBufferPool& pool) : pool_(pool) {}
  ~ReceiveBatch() { releaseAll(); }
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Puts a slot in every empty place, keeping arrival order of the places
  // already filled, and readies their headers for recvmmsg. With the pool
  // exhausted, the first place gets a temporary buffer (one allocation, as
  // for any datagram received while the pool is empty) and the read is of
  // one datagram. Returns the number of places ready, at least 1.
  size_t fill();

  mmsghdr* messages() { return messages_.data(); }

  // The datagram read into place i: its length and source.
  size_t length(size_t i) const { return messages_[i].msg_len; }
  const sockaddr_storage& source(size_t i) const { return sources_[i]; }
  socklen_t sourceLength(size_t i) const { return messages_[i].msg_hdr.msg_namelen; }

  // Hands place i's storage on (the caller wraps it); the place is
  // refilled by the next fill.
  wire::DatagramStorage* take(size_t i);

  // Gives back every slot still in place.
  void releaseAll();

  // Slots held in places now (for tests).
  size_t held() const;

 private:
  RecvBufferPool& pool_;
  std::array<wire::DatagramStorage*, kCapacity> storages_{};
  std::array<mmsghdr, kCapacity> messages_{};
  std::array<iovec, kCapacity> vectors_{};
  std::array<sockaddr_storage, kCapacity> sources_{};
};

}  // namespace ardvex::transport

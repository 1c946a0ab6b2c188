#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>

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
// With coalescing (the socket has UDP_GRO), a place may receive several
// datagrams of one source in one read: all but the last of one size, the
// last no longer, their size in the read's UDP_GRO control message
// (segmentSize). The caller cuts such a read back into its datagrams.
//
// With receive stamps (the socket has SO_TIMESTAMPNS), each read carries
// the kernel's time of the datagram's receipt (kernelStamp), on the
// realtime clock; a coalesced read carries one for all its datagrams.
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
  // already filled, and readies their headers for recvmmsg (with room for
  // the UDP_GRO control message when `coalesced`, for the receive stamp
  // when `stamped`). With the pool
  // exhausted, the first place gets a temporary buffer (one allocation, as
  // for any datagram received while the pool is empty) and the read is of
  // one datagram. Returns the number of places ready, at least 1.
  size_t fill(bool coalesced = false, bool stamped = false);

  mmsghdr* messages() { return messages_.data(); }

  // The datagram read into place i: its length and source.
  size_t length(size_t i) const { return messages_[i].msg_len; }
  const sockaddr_storage& source(size_t i) const { return sources_[i]; }
  socklen_t sourceLength(size_t i) const { return messages_[i].msg_hdr.msg_namelen; }
  // The size of the datagrams a coalesced read of place i holds (all of
  // one size but the last, which may be shorter), or 0 for a read of one
  // datagram: no UDP_GRO control message, or one that names no size
  // smaller than the read.
  size_t segmentSize(size_t i) const;
  // When the kernel received place i's datagram (CLOCK_REALTIME), or
  // nothing without a receive stamp.
  std::optional<timespec> kernelStamp(size_t i) const;
  // Whether place i's read was cut short by the slot's size: the datagrams
  // beyond it, and a part of one at its end, were lost in the kernel.
  bool truncated(size_t i) const { return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // Place i's bytes, for cutting a coalesced read.
  const uint8_t* bytes(size_t i) const { return static_cast<const uint8_t*>(vectors_[i].iov_base); }

  // Hands place i's storage on (the caller wraps it); the place is
  // refilled by the next fill.
  wire::DatagramStorage* take(size_t i);

  // Gives back every slot still in place.
  void releaseAll();

  // Slots held in places now (for tests).
  size_t held() const;

 private:
  // Room for a control message carrying an int (the kernel's UDP_GRO
  // segment size) and one carrying a timespec (the receive stamp).
  struct alignas(cmsghdr) ReadControl {
    uint8_t bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  };

  RecvBufferPool& pool_;
  std::array<wire::DatagramStorage*, kCapacity> storages_{};
  std::array<ReadControl, kCapacity> controls_{};
  std::array<mmsghdr, kCapacity> messages_{};
  std::array<iovec, kCapacity> vectors_{};
  std::array<sockaddr_storage, kCapacity> sources_{};
};

// A receive stamp in the receiver's monotonic seconds: `now` (monotonic)
// less the stamp's age on the realtime clock read at the same moment
// (`realtimeNow`). The two clocks are slewed alike and differ only by
// steps, so the age is exact unless the realtime clock stepped in between;
// a stamp that is not in the past by at most kMaxReceiveStampAgeSeconds
// (such a step, a stamp from nowhere) gives nothing, and the caller reads
// its own clock instead.
inline constexpr double kMaxReceiveStampAgeSeconds = 1.0;
std::optional<double> receivedAtSeconds(timespec stamp, timespec realtimeNow, double now);

}  // namespace ardvex::transport

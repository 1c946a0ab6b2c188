#include "ArdvexCore/transport/SendBatch.h"

namespace ardvex::transport {

SendBatch::SendBatch() {
  // Room for a sealed datagram of a full Ethernet frame: larger ones grow
  // their place once, and it keeps the room.
  for (Entry& entry : entries_) entry.storage.reserve(kReservedBytes);
}

void SendBatch::commit() {
  Entry& entry = entries_[count_];
  vectors_[count_] = iovec{const_cast<uint8_t*>(entry.bytes.data()), entry.bytes.size()};
  msghdr& header = messages_[count_].msg_hdr;
  header = msghdr{};
  header.msg_name = const_cast<sockaddr*>(entry.address.address());
  header.msg_namelen = entry.address.length;
  header.msg_iov = &vectors_[count_];
  header.msg_iovlen = 1;
  messages_[count_].msg_len = 0;
  ++count_;
}

bool SendBatch::holdTargets(const TargetList& targets) {
  for (size_t i = 0; i < heldCount_; ++i) {
    if (heldTargets_[i] == targets) return true;
  }
  if (heldCount_ == kHeldTargetLists) return false;
  heldTargets_[heldCount_++] = targets;
  return true;
}

void SendBatch::releaseTargets() {
  // Dropped here, on the sending thread: the last reference to a replaced
  // list frees it, as a one-by-one send would have.
  for (size_t i = 0; i < heldCount_; ++i) heldTargets_[i].reset();
  heldCount_ = 0;
}

}  // namespace ardvex::transport

#include "ArdvexCore/transport/SendBatch.h"

#include <netinet/udp.h>

#include <cstring>

namespace ardvex::transport {

SendBatch::SendBatch() {
  // Room for a sealed datagram of a full Ethernet frame: larger ones grow
  // their place once, and it keeps the room.
  for (Entry& entry : entries_) entry.storage.reserve(kReservedBytes);
}

void SendBatch::commit() {
  const Entry& entry = entries_[count_];
  vectors_[count_] = iovec{const_cast<uint8_t*>(entry.bytes.data()), entry.bytes.size()};
  ++count_;
}

size_t SendBatch::compose(size_t from, bool segment) {
  size_t messages = 0;
  for (size_t first = from; first < count_; ++messages) {
    const Entry& head = entries_[first];
    const size_t segmentSize = head.bytes.size();
    size_t datagrams = 1;
    size_t total = segmentSize;
    if (segment && segmentSize > 0) {
      // A shorter datagram may close a run, never continue one.
      while (first + datagrams < count_ && datagrams < kMaxSegments && total < kMaxSegmentedBytes &&
             entries_[first + datagrams - 1].bytes.size() == segmentSize) {
        const Entry& candidate = entries_[first + datagrams];
        const size_t size = candidate.bytes.size();
        if (size == 0 || size > segmentSize || total + size > kMaxSegmentedBytes) break;
        if (!candidate.address.sameAddress(head.address)) break;
        total += size;
        ++datagrams;
      }
    }
    msghdr& header = messages_[messages].msg_hdr;
    header = msghdr{};
    header.msg_name = const_cast<sockaddr*>(head.address.address());
    header.msg_namelen = head.address.length;
    header.msg_iov = &vectors_[first];
    header.msg_iovlen = datagrams;
    if (datagrams > 1) {
      header.msg_control = controls_[messages].bytes;
      header.msg_controllen = sizeof(controls_[messages].bytes);
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(segmentSize);
      std::memcpy(CMSG_DATA(control), &size, sizeof size);
    }
    messages_[messages].msg_len = 0;
    messageDatagrams_[messages] = datagrams;
    first += datagrams;
  }
  return messages;
}

size_t SendBatch::datagramsIn(size_t messages) const {
  size_t datagrams = 0;
  for (size_t i = 0; i < messages; ++i) datagrams += messageDatagrams_[i];
  return datagrams;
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
  rememberedKey_ = nullptr;
  sessionRefs_ = SessionRefs{};
}

}  // namespace ardvex::transport

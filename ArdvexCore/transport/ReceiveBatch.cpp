#include "ArdvexCore/transport/ReceiveBatch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace ardvex::transport {

size_t ReceiveBatch::fill(bool coalesced, bool stamped) {
  // Places still holding a slot move to the front, in order (by hand:
  // std::stable_partition may allocate a temporary buffer).
  size_t ready = 0;
  for (size_t i = 0; i < kCapacity; ++i) {
    if (storages_[i] == nullptr) continue;
    storages_[ready] = storages_[i];
    if (ready++ != i) storages_[i] = nullptr;
  }
  ready += pool_.acquireMany(std::span(storages_).subspan(ready));
  if (ready == 0) storages_[ready++] = pool_.makeTemporary();
  for (size_t i = 0; i < ready; ++i) {
    vectors_[i] = iovec{storages_[i]->data(), storages_[i]->capacity()};
    msghdr& header = messages_[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &sources_[i];
    header.msg_namelen = sizeof sources_[i];
    header.msg_iov = &vectors_[i];
    header.msg_iovlen = 1;
    if (coalesced || stamped) {
      header.msg_control = controls_[i].bytes;
      header.msg_controllen = sizeof controls_[i].bytes;
    }
    messages_[i].msg_len = 0;
  }
  return ready;
}

size_t ReceiveBatch::segmentSize(size_t i) const {
  msghdr header = messages_[i].msg_hdr;  // CMSG_NXTHDR takes a non-const header
  if (header.msg_control == nullptr) return 0;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    // An int since the option came (Linux 5.0); read a shorter one as the
    // 16-bit size the kernel keeps.
    const size_t carried = control->cmsg_len - CMSG_LEN(0);
    size_t size = 0;
    if (carried >= sizeof(int)) {
      int value = 0;
      std::memcpy(&value, CMSG_DATA(control), sizeof value);
      size = value > 0 ? static_cast<size_t>(value) : 0;
    } else if (carried >= sizeof(uint16_t)) {
      uint16_t value = 0;
      std::memcpy(&value, CMSG_DATA(control), sizeof value);
      size = value;
    }
    return size < messages_[i].msg_len ? size : 0;
  }
  return 0;
}

std::optional<timespec> ReceiveBatch::kernelStamp(size_t i) const {
  msghdr header = messages_[i].msg_hdr;  // CMSG_NXTHDR takes a non-const header
  if (header.msg_control == nullptr) return std::nullopt;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
    if (control->cmsg_len < CMSG_LEN(sizeof(timespec))) return std::nullopt;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
    return stamp;
  }
  return std::nullopt;
}

std::optional<double> receivedAtSeconds(timespec stamp, timespec realtimeNow, double now) {
  // In whole nanoseconds: as a double, a realtime second count of 1.7e9
  // keeps only a quarter of a microsecond. Seconds apart first, so that a
  // stamp from nowhere cannot overflow the product.
  const int64_t seconds = static_cast<int64_t>(realtimeNow.tv_sec) - static_cast<int64_t>(stamp.tv_sec);
  if (seconds < -1 || seconds > static_cast<int64_t>(kMaxReceiveStampAgeSeconds) + 1) return std::nullopt;
  const int64_t ageNanos =
      seconds * 1'000'000'000 + (static_cast<int64_t>(realtimeNow.tv_nsec) - static_cast<int64_t>(stamp.tv_nsec));
  const double age = static_cast<double>(ageNanos) / 1e9;
  if (age < 0 || age > kMaxReceiveStampAgeSeconds) return std::nullopt;
  return now - age;
}

wire::DatagramStorage* ReceiveBatch::take(size_t i) {
  wire::DatagramStorage* storage = storages_[i];
  storages_[i] = nullptr;
  return storage;
}

void ReceiveBatch::releaseAll() { RecvBufferPool::releaseMany(storages_); }

size_t ReceiveBatch::held() const {
  return static_cast<size_t>(std::count_if(storages_.begin(), storages_.end(),
                                           [](const wire::DatagramStorage* storage) { return storage != nullptr; }));
}

}  // namespace ardvex::transport

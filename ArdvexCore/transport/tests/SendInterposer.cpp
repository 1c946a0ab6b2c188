#include "ArdvexCore/transport/tests/SendInterposer.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::atomic<int> injectedPort{-1};
std::atomic<int> injectedError{0};
std::atomic<int> injectedSkip{0};
std::atomic<int> injectedRemaining{0};

std::atomic<bool> recording{false};
std::mutex recordedLock;
std::vector<uint16_t> recorded;
size_t recordedSegmented = 0;

int destinationPort(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return -1;
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  return -1;
}

bool takeOne(std::atomic<int>& counter) {
  int value = counter.load();
  while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
  }
  return value > 0;
}

// Whether the next datagram to this destination is to fail.
bool injectFailure(const sockaddr* address, socklen_t length) {
  const int port = injectedPort.load();
  if (port < 0 || destinationPort(address, length) != port) return false;
  if (takeOne(injectedSkip)) return false;
  return takeOne(injectedRemaining);
}

// Whether a datagram to this destination would fail now, without using up
// the failure.
bool failureArmedFor(const sockaddr* address, socklen_t length) {
  const int port = injectedPort.load();
  return port >= 0 && destinationPort(address, length) == port && injectedSkip.load() + injectedRemaining.load() > 0;
}

void record(const sockaddr* address, socklen_t length, size_t datagrams = 1) {
  if (!recording.load()) return;
  std::lock_guard guard(recordedLock);
  recorded.insert(recorded.end(), datagrams, static_cast<uint16_t>(destinationPort(address, length)));
  if (datagrams > 1) recordedSegmented += datagrams;
}

// The datagrams a message carries: one, or as many segments as UDP_SEGMENT
// cuts it into.
size_t datagramsOf(const msghdr& header) {
  size_t total = 0;
  for (size_t i = 0; i < header.msg_iovlen; ++i) total += header.msg_iov[i].iov_len;
  for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
    if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_SEGMENT) {
      uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(control), sizeof size);
      return size == 0 ? 1 : (total + size - 1) / size;
    }
  }
  return 1;
}

}  // namespace

namespace ardvex::transport::testing {

void failSendsTo(int port, int count, int error, int skip) {
  injectedPort.store(-1);
  injectedError.store(error);
  injectedSkip.store(skip);
  injectedRemaining.store(count);
  injectedPort.store(count > 0 ? port : -1);
}

void stopFailingSends() { failSendsTo(-1, 0, 0); }

size_t segmentedSendsRecorded() {
  std::lock_guard guard(recordedLock);
  return recordedSegmented;
}

void startRecordingSends() {
  std::lock_guard guard(recordedLock);
  recorded.clear();
  recordedSegmented = 0;
  recording.store(true);
}

std::vector<uint16_t> stopRecordingSends() {
  recording.store(false);
  std::lock_guard guard(recordedLock);
  return std::move(recorded);
}

}  // namespace ardvex::transport::testing

// The next definitions (a sanitizer's interceptor, or the C library) do the
// work.
extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                          socklen_t addressLength) {
  using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const auto next = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
  if (injectFailure(address, addressLength)) {
    errno = injectedError.load();
    return -1;
  }
  const ssize_t sent = next(fd, buffer, length, flags, address, addressLength);
  if (sent >= 0) record(address, addressLength);
  return sent;
}

// As the kernel does: the datagrams go in order until one fails; the call
// then returns how many went, or fails with that errno when none did.
extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  using SendMMsg = int (*)(int, mmsghdr*, unsigned int, int);
  static const auto next = reinterpret_cast<SendMMsg>(::dlsym(RTLD_NEXT, "sendmmsg"));
  if (injectedPort.load() < 0 && !recording.load()) return next(fd, messages, count, flags);
  unsigned int sent = 0;
  for (; sent < count; ++sent) {
    const msghdr& header = messages[sent].msg_hdr;
    const auto* address = static_cast<const sockaddr*>(header.msg_name);
    const size_t datagrams = datagramsOf(header);
    // A segmented message is refused whole, as the kernel refuses it, and
    // leaves the failures to the datagrams it is then sent as.
    const bool fails = datagrams > 1 ? failureArmedFor(address, header.msg_namelen)
                                     : injectFailure(address, header.msg_namelen);
    if (fails) {
      if (sent > 0) return static_cast<int>(sent);
      errno = injectedError.load();
      return -1;
    }
    if (next(fd, &messages[sent], 1, flags) != 1) return sent > 0 ? static_cast<int>(sent) : -1;
    record(address, header.msg_namelen, datagrams);
  }
  return static_cast<int>(sent);
}

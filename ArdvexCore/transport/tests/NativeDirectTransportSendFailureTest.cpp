#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace {

// Send failures on demand: while armed, datagrams addressed to `port` pass
// `skip` at a time, then the next `remaining` fail with `error` without
// reaching the kernel. Every other call goes through untouched. A real
// socket cannot be made to fail once and then succeed on command.
std::atomic<int> injectedPort{-1};
std::atomic<int> injectedError{0};
std::atomic<int> injectedSkip{0};
std::atomic<int> injectedRemaining{0};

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

// Whether the next datagram to this destination is to fail.
bool injectFailure(const sockaddr* address, socklen_t addressLength) {
  const int port = injectedPort.load();
  if (port < 0 || destinationPort(address, addressLength) != port) return false;
  int skip = injectedSkip.load();
  while (skip > 0 && !injectedSkip.compare_exchange_weak(skip, skip - 1)) {
  }
  if (skip > 0) return false;
  int remaining = injectedRemaining.load();
  while (remaining > 0 && !injectedRemaining.compare_exchange_weak(remaining, remaining - 1)) {
  }
  return remaining > 0;
}

}  // namespace

// Take the place of the C library's sendto and sendmmsg for the whole test
// program; the next definition (a sanitizer's interceptor, or the C
// library) does the work.
extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                          socklen_t addressLength) {
  using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const auto next = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
  if (injectFailure(address, addressLength)) {
    errno = injectedError.load();
    return -1;
  }
  return next(fd, buffer, length, flags, address, addressLength);
}

// As the kernel does: the datagrams go one by one until one fails; the call
// then returns how many went, or fails with that errno when none did.
extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  using SendMMsg = int (*)(int, mmsghdr*, unsigned int, int);
  static const auto next = reinterpret_cast<SendMMsg>(::dlsym(RTLD_NEXT, "sendmmsg"));
  unsigned int sent = 0;
  for (; sent < count; ++sent) {
    const msghdr& header = messages[sent].msg_hdr;
    if (injectFailure(static_cast<const sockaddr*>(header.msg_name), header.msg_namelen)) {
      if (sent > 0) return static_cast<int>(sent);
      errno = injectedError.load();
      return -1;
    }
    if (next(fd, &messages[sent], 1, flags) != 1) return sent > 0 ? static_cast<int>(sent) : -1;
  }
  return static_cast<int>(sent);
}

namespace ardvex::transport {
namespace {

using namespace testing;
using Keys = NativeDirectTransport::EndpointKeys;

class NativeDirectTransportSendFailureTest : public ::testing::Test {
 protected:
  NativeDirectTransportSendFailureTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
    transport.addRemoteCandidate("127.0.0.1", far.port());
    transport.drainQueue();
  }
  ~NativeDirectTransportSendFailureTest() override { failNextSends(0, 0); }

  void failNextSends(int count, int error, int skip = 0) {
    injectedError.store(error);
    injectedSkip.store(skip);
    injectedRemaining.store(count);
    injectedPort.store(count > 0 ? far.port() : -1);
  }

  size_t linesContaining(const std::string& text) {
    return events.read([&] {
      return static_cast<size_t>(std::count_if(events.statuses.begin(), events.statuses.end(), [&](const auto& s) {
        return s.find(text) != std::string::npos;
      }));
    });
  }

  FakeClock clock;
  UdpTestSocket far;
  NativeDirectTransport transport;
  TransportEvents events;
};

// The first offer of an audio datagram fails, the second goes out: the
// datagram arrives once and is counted once as sent and once as audio. A
// plain datagram's first failure is not reported; a v2 frame's is, since
// both its offers go through the reporting send.
TEST_F(NativeDirectTransportSendFailureTest, ASecondOfferThatSucceedsCountsTheDatagramOnce) {
  const auto datagram = plainAudioDatagram(3, 1, 3);
  failNextSends(1, ENOBUFS);
  transport.sendPreparedAudio(datagram);
  EXPECT_EQ(far.receive(), datagram);
  EXPECT_FALSE(far.receive(std::chrono::milliseconds(0)));
  transport.runMetricsTick();
  events.read([&] {
    const NativeTransportMetrics& metrics = events.metrics.back();
    EXPECT_DOUBLE_EQ(metrics.txMbps, NativeTrafficCounters::megabits(static_cast<int64_t>(datagram.size())));
    EXPECT_DOUBLE_EQ(metrics.audioTxMbps, NativeTrafficCounters::megabits(static_cast<int64_t>(datagram.size())));
  });
  EXPECT_EQ(linesContaining("Native UDP send failed"), 0u);

  transport.setEndpointSessions("127.0.0.1", far.port(), wire::NativeSecureSession(keyFilledWith(3), 3), {});
  transport.drainQueue();
  failNextSends(1, ENOBUFS);
  transport.sendPreparedAudio(datagram);
  const auto frame = far.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), datagram.size() + 33);
  EXPECT_FALSE(far.receive(std::chrono::milliseconds(0)));
  EXPECT_EQ(transport.sendSequence(3), 1u);  // one frame, one number, offered twice
  transport.runMetricsTick();
  events.read([&] {
    EXPECT_DOUBLE_EQ(events.metrics.back().audioTxMbps, NativeTrafficCounters::megabits(static_cast<int64_t>(frame->size())));
  });
  EXPECT_EQ(linesContaining("Native UDP send failed to " + far.key() + ": errno " + std::to_string(ENOBUFS)), 1u);
}

TEST_F(NativeDirectTransportSendFailureTest, EachErrnoOfAnEndpointIsThrottledOnItsOwn) {
  failNextSends(40, ENETUNREACH);
  for (int i = 0; i < 20; ++i) transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));
  const std::string prefix = "Native UDP send failed to " + far.key() + ": errno ";
  EXPECT_EQ(linesContaining(prefix + std::to_string(ENETUNREACH)), 1u);
  failNextSends(2, EHOSTUNREACH);
  transport.sendPreparedAudio(plainAudioDatagram(3, 2, 3));
  EXPECT_EQ(linesContaining(prefix + std::to_string(EHOSTUNREACH)), 1u);
  EXPECT_EQ(linesContaining(prefix), 2u);
}

}  // namespace
}  // namespace ardvex::transport

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ArdvexCore/transport/ArdvexSTUN.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::transport {
namespace {

using namespace testing;

// A STUN server of the smallest kind, on loopback: it answers one Binding
// request with a success response carrying the request's source address as
// XOR-MAPPED-ADDRESS (RFC 5389 §15.2), built here byte by byte rather than
// with the code under test.
class TinySTUNResponder {
 public:
  explicit TinySTUNResponder(const char* host) : v6_(std::strchr(host, ':') != nullptr) {
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6_) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &a.sin_addr);
      length = sizeof a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                      : reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  ~TinySTUNResponder() { ::close(fd_); }
  TinySTUNResponder(const TinySTUNResponder&) = delete;
  TinySTUNResponder& operator=(const TinySTUNResponder&) = delete;

  uint16_t port() const { return port_; }

  // Waits for one request and answers it; gives the request's bytes.
  std::vector<uint8_t> answerOne() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) != 1) return {};
    std::vector<uint8_t> request(2048);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 20) return {};
    request.resize(static_cast<size_t>(n));

    // Header: type 0x0101 (Binding success), length, magic cookie, the
    // request's transaction ID (its bytes 8 to 19).
    const std::array<uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42};
    std::vector<uint8_t> value;  // XOR-MAPPED-ADDRESS value
    uint16_t port = 0;
    if (from.ss_family == AF_INET6) {
      const auto& source = reinterpret_cast<const sockaddr_in6&>(from);
      port = ntohs(source.sin6_port);
      value = {0x00, 0x02};  // reserved, family IPv6
      value.push_back(static_cast<uint8_t>((port >> 8) ^ 0x21));
      value.push_back(static_cast<uint8_t>((port & 0xFF) ^ 0x12));
      for (size_t i = 0; i < 16; ++i) {
        const uint8_t mask = i < 4 ? cookie[i] : request[8 + i - 4];
        value.push_back(source.sin6_addr.s6_addr[i] ^ mask);
      }
    } else {
      const auto& source = reinterpret_cast<const sockaddr_in&>(from);
      port = ntohs(source.sin_port);
      value = {0x00, 0x01};  // reserved, family IPv4
      value.push_back(static_cast<uint8_t>((port >> 8) ^ 0x21));
      value.push_back(static_cast<uint8_t>((port & 0xFF) ^ 0x12));
      const auto* address = reinterpret_cast<const uint8_t*>(&source.sin_addr.s_addr);  // network order
      for (size_t i = 0; i < 4; ++i) value.push_back(address[i] ^ cookie[i]);
    }
    const size_t attributeLength = 4 + value.size();
    std::vector<uint8_t> response = {0x01, 0x01, 0x00, static_cast<uint8_t>(attributeLength)};
    response.insert(response.end(), cookie.begin(), cookie.end());
    response.insert(response.end(), request.begin() + 8, request.begin() + 20);
    response.insert(response.end(), {0x00, 0x20, 0x00, static_cast<uint8_t>(value.size())});  // XOR-MAPPED-ADDRESS
    response.insert(response.end(), value.begin(), value.end());
    ::sendto(fd_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    return request;
  }

 private:
  bool v6_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A Binding request built by ArdvexSTUN goes out through the transport's raw
// send, unsealed even to an endpoint that requires encryption; the answer
// comes back through onSTUNResponse and parses to the address the responder
// saw: the transport's own socket, over IPv4 and IPv6.
TEST(NativeDirectTransportSTUNTest, BindingAgainstALoopbackResponder) {
  const struct {
    const char* host;
    std::string expectedHost;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "0:0:0:0:0:0:0:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    FakeClock clock;
    NativeDirectTransport transport(manualTicks(clock));
    TransportEvents events(transport);
    transport.start(loopbackListen(c.host));
    TinySTUNResponder responder(c.host);
    transport.setEndpointSessions(c.host, responder.port(),
                                  wire::NativeSecureSession(keyFilledWith(0x51), 0x51), {});
    transport.drainQueue();

    const auto request = ArdvexSTUN::makeBindingRequest();
    ASSERT_TRUE(request);
    transport.sendRawDatagram(std::vector<uint8_t>(request->data.begin(), request->data.end()), c.host,
                              responder.port());
    const std::vector<uint8_t> heard = responder.answerOne();
    EXPECT_EQ(heard, std::vector<uint8_t>(request->data.begin(), request->data.end()));

    ASSERT_TRUE(events.waitFor([&] { return !events.stun.empty(); }));
    const auto mapped = events.read([&] { return ArdvexSTUN::parseBindingResponse(events.stun[0], request->transactionID); });
    EXPECT_EQ(mapped, (ArdvexSTUN::MappedEndpoint{c.expectedHost, *transport.boundPort()}));
    // A request of another transaction does not own the answer.
    const auto other = ArdvexSTUN::makeBindingRequest();
    ASSERT_TRUE(other);
    events.read([&] { EXPECT_FALSE(ArdvexSTUN::parseBindingResponse(events.stun[0], other->transactionID)); });
  }
}

}  // namespace
}  // namespace ardvex::transport

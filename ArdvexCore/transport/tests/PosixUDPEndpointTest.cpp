/*
 * Checks that numeric hosts resolve to IPv6 socket addresses, with IPv4 in mapped form, and that
 * names are refused when only numeric hosts are allowed.
 */
#include "ArdvexCore/transport/PosixUDPEndpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace ardvex::transport {
namespace {

TEST(PosixUDPEndpointTest, IPv4LiteralResolvesToItsMappedIPv6Address) {
  const auto endpoint = PosixUDPEndpoint::resolve("10.0.0.2", 5000, true);
  ASSERT_TRUE(endpoint);
  // The size of sockaddr_in6: 2 + 2 + 4 + 16 + 4 bytes.
  EXPECT_EQ(endpoint->length, 28u);
  const auto& address = reinterpret_cast<const sockaddr_in6&>(endpoint->storage);
  EXPECT_EQ(address.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(address.sin6_port), 5000);
  // The bytes of ::ffff:10.0.0.2.
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 2};
  EXPECT_EQ(std::memcmp(&address.sin6_addr, mapped, 16), 0);
}

TEST(PosixUDPEndpointTest, NumericOnlyRefusesNamesAndGarbage) {
  EXPECT_FALSE(PosixUDPEndpoint::resolve("localhost", 5000, true));
  EXPECT_FALSE(PosixUDPEndpoint::resolve("not an address", 5000, true));
  EXPECT_FALSE(PosixUDPEndpoint::resolve("", 5000, true));
  const auto v6 = PosixUDPEndpoint::resolve("::1", 7, true);
  ASSERT_TRUE(v6);
  // The port is part of the comparison: the same host on port 8 is a different address.
  EXPECT_TRUE(v6->sameAddress(*PosixUDPEndpoint::resolve("::1", 7, true)));
  EXPECT_FALSE(v6->sameAddress(*PosixUDPEndpoint::resolve("::1", 8, true)));
}

}  // namespace
}  // namespace ardvex::transport

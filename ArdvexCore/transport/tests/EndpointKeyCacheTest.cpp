/*
 * Exercises the cache that turns a raw socket address into its host text, port and endpoint key.
 * The tests build addresses with v6Source, or by hand for another family, pass them to lookup()
 * and read entries() to see what was kept and in which order. A hit returns the entry already
 * there; a miss appends one and, when the cache is full, drops the front one. An address without a
 * numeric host gives nullptr and is not entered.
 */
#include "ArdvexCore/transport/EndpointKeyCache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace ardvex::transport {
namespace {

struct Source {
  // Zeroed, so that two sources differ only in the fields set: the cache tells addresses apart
  // even by bytes the host text does not show.
  sockaddr_storage storage{};
  socklen_t length = sizeof(sockaddr_in6);
};

Source v6Source(const char* host, uint16_t port, uint32_t flowInfo = 0) {
  Source source;
  auto& address = reinterpret_cast<sockaddr_in6&>(source.storage);
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_flowinfo = htonl(flowInfo);
  // A host text that does not parse is reported here, rather than passing on silently as the zero
  // address.
  EXPECT_EQ(inet_pton(AF_INET6, host, &address.sin6_addr), 1);
  return source;
}

std::vector<std::string> keysOf(const EndpointKeyCache& cache) {
  std::vector<std::string> keys;
  for (const EndpointKeyCacheEntry& entry : cache.entries()) keys.push_back(entry.key);
  return keys;
}

TEST(EndpointKeyCacheTest, MappedSourceKeepsItsPrefixInTheHostButNotInTheKey) {
  EndpointKeyCache cache;
  const Source source = v6Source("::ffff:10.0.0.2", 5000);
  const EndpointKeyCacheEntry* entry = cache.lookup(source.storage, source.length);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->host, "::ffff:10.0.0.2");
  EXPECT_EQ(entry->port, 5000);
  EXPECT_EQ(entry->key, "10.0.0.2:5000");
  EXPECT_EQ(cache.lookup(source.storage, source.length), entry);  // found again, not appended
  EXPECT_EQ(cache.entries().size(), 1u);
}

// The flow label is one of the bytes that getnameinfo does not show: the
// same host text, yet another address.
TEST(EndpointKeyCacheTest, AddressesThatDifferOnlyInHiddenBytesAreTwoEntriesWithOneKey) {
  EndpointKeyCache cache;
  const Source first = v6Source("2001:db8::7", 6000, 0);
  const Source second = v6Source("2001:db8::7", 6000, 0x12345);
  const EndpointKeyCacheEntry* a = cache.lookup(first.storage, first.length);
  ASSERT_NE(a, nullptr);
  // Copied, since the next lookup may add to the entries and move the one that a points to.
  const std::string firstHost = a->host;
  const EndpointKeyCacheEntry* b = cache.lookup(second.storage, second.length);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->host, firstHost);
  EXPECT_EQ(keysOf(cache), (std::vector<std::string>{"[2001:db8::7]:6000", "[2001:db8::7]:6000"}));
}

TEST(EndpointKeyCacheTest, NinthAddressEvictsTheFirstWhichReturnsAtTheBack) {
  EndpointKeyCache cache;
  std::vector<Source> sources;
  for (uint16_t port = 1; port <= 9; ++port) sources.push_back(v6Source("::1", port));
  // Every address is new, so each lookup enters one: the ninth, port 9, finds eight entries and
  // pushes out port 1.
  for (const Source& source : sources) ASSERT_NE(cache.lookup(source.storage, source.length), nullptr);
  ASSERT_EQ(cache.entries().size(), EndpointKeyCache::kCapacity);
  EXPECT_EQ(cache.entries().front().key, "[::1]:2");
  EXPECT_EQ(cache.entries().back().key, "[::1]:9");

  // Port 1 is a miss by now, so it is entered anew behind port 9 and pushes out port 2.
  ASSERT_NE(cache.lookup(sources[0].storage, sources[0].length), nullptr);
  EXPECT_EQ(keysOf(cache), (std::vector<std::string>{"[::1]:3", "[::1]:4", "[::1]:5", "[::1]:6", "[::1]:7",
                                                     "[::1]:8", "[::1]:9", "[::1]:1"}));
  cache.clear();
  EXPECT_TRUE(cache.entries().empty());
}

TEST(EndpointKeyCacheTest, AddressesWithoutANumericHostAreNeitherKeyedNorCached) {
  EndpointKeyCache cache;
  Source local;
  auto& unixAddress = reinterpret_cast<sockaddr_un&>(local.storage);
  unixAddress.sun_family = AF_UNIX;
  std::strcpy(unixAddress.sun_path, "/tmp/x");
  local.length = sizeof(sockaddr_un);
  EXPECT_EQ(cache.lookup(local.storage, local.length), nullptr);
  // A length beyond the storage (recvfrom's report of a truncated address).
  const Source truncated = v6Source("::1", 7);
  // The address itself is a valid one, so the length alone must cause the refusal.
  EXPECT_EQ(cache.lookup(truncated.storage, sizeof(sockaddr_storage) + 1), nullptr);
  EXPECT_TRUE(cache.entries().empty());
}

}  // namespace
}  // namespace ardvex::transport

/*
 * Checks the STUN client side: the request that is built, the quick test for a STUN datagram, and
 * the parsing of a Binding response into the mapped endpoint. The parser tests take their
 * datagrams from response(), which puts a 20-byte header carrying kTransaction before the given
 * attributes. Its type and length can be overridden to make a response that must be refused.
 */
#include "ArdvexCore/transport/ArdvexSTUN.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex::transport {
namespace {

// Twelve different bytes, so an ID read at a wrong offset would not match by chance.
const std::vector<uint8_t> kTransaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A Binding response with the given type and attributes; `length` overrides
// the message length field when set.
std::vector<uint8_t> response(const std::vector<uint8_t>& attributes, uint16_t type = 0x0101,
                              std::optional<uint16_t> length = std::nullopt) {
  // The field counts attribute bytes only, not the 20-byte header: kXorIPv4 gives 12 in a 32-byte
  // datagram. An override leaves the bytes as they are, so 0 or 40 contradicts them.
  const uint16_t l = length.value_or(static_cast<uint16_t>(attributes.size()));
  const uint8_t head[] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(l >> 8),
                          static_cast<uint8_t>(l), 0x21, 0x12, 0xA4, 0x42};
  // Sized once and filled: appending to a short vector sends g++ 12 at -O3
  // down its reallocation path into a false -Warray-bounds.
  std::vector<uint8_t> d(sizeof head + kTransaction.size() + attributes.size());
  auto out = std::copy(std::begin(head), std::end(head), d.begin());
  out = std::copy(kTransaction.begin(), kTransaction.end(), out);
  std::copy(attributes.begin(), attributes.end(), out);
  return d;
}

// XOR-MAPPED-ADDRESS for 203.0.113.7:50000 (value bytes 00 01 E2 42 EA 12 D5 45).
const std::vector<uint8_t> kXorIPv4 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42, 0xEA, 0x12, 0xD5, 0x45};
// MAPPED-ADDRESS for 192.0.2.1:3478.
const std::vector<uint8_t> kMappedIPv4 = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96, 0xC0, 0x00, 0x02, 0x01};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ArdvexSTUNTest, BindingRequestLayout) {
  const auto a = ArdvexSTUN::makeBindingRequest().value();
  const auto b = ArdvexSTUN::makeBindingRequest().value();
  const uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), a.data.begin()));
  EXPECT_TRUE(std::equal(a.transactionID.begin(), a.transactionID.end(), a.data.begin() + 8));
  // With a repeated ID, a response to one request would pass for a response to the other.
  EXPECT_NE(a.transactionID, b.transactionID);
  EXPECT_TRUE(ArdvexSTUN::isSTUNMessage(a.data));
}

TEST(ArdvexSTUNTest, Recogniser) {
  // The shortest message: a header alone, with length 0. One byte less is refused.
  std::vector<uint8_t> d(20, 0);
  d[0] = 0x01;
  d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
  EXPECT_TRUE(ArdvexSTUN::isSTUNMessage(d));
  EXPECT_FALSE(ArdvexSTUN::isSTUNMessage(std::span(d).first(19)));
  auto high = d;
  // STUN keeps the top two bits of the first byte zero; 0x40 sets one of them.
  high[0] = 0x40;
  EXPECT_FALSE(ArdvexSTUN::isSTUNMessage(high));
  auto cookie = d;
  cookie[7] = 0x43;
  EXPECT_FALSE(ArdvexSTUN::isSTUNMessage(cookie));
}

TEST(ArdvexSTUNTest, ParsesResponses) {
  using E = ArdvexSTUN::MappedEndpoint;
  // XOR-MAPPED-ADDRESS for IPv6 2001:db8::1 port 50000; the address bytes are
  // XORed with the cookie and then the transaction ID.
  std::vector<uint8_t> xorIPv6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xE2, 0x42};
  const uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The port is masked too, with the cookie's first two bytes: 50000 is 0xC350, and 0xC350 ^
  // 0x2112 gives the 0xE242 above.
  for (int i = 0; i < 16; ++i) xorIPv6.push_back(address[i] ^ mask[i]);

  // The rows also fix how far the attribute walk goes. It ends at the declared length, not at the
  // datagram's end, and steps by the padded size: 5 value bytes take 8, so the next attribute
  // begins 12 bytes on.
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<E> expected;
  } cases[] = {
      {"xor ipv4", response(kXorIPv4), E{"203.0.113.7", 50000}},
      {"xor ipv6", response(xorIPv6), E{"2001:db8:0:0:0:0:0:1", 50000}},
      {"mapped only", response(kMappedIPv4), E{"192.0.2.1", 3478}},
      {"xor wins after mapped", response(concat({kMappedIPv4, kXorIPv4})), E{"203.0.113.7", 50000}},
      {"zero length", response(kXorIPv4, 0x0101, 0), std::nullopt},
      {"error response", response(kXorIPv4, 0x0111), std::nullopt},
      {"short ipv6 value skipped",
       response({0x00, 0x20, 0x00, 0x0C, 0x00, 0x02, 0xE2, 0x42, 1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt},
      {"overlong attribute ends walk, earlier mapped kept",
       response(concat({kMappedIPv4, {0x00, 0x20, 0x00, 0x40, 0, 0, 0, 0}})), E{"192.0.2.1", 3478}},
      {"unknown attribute of 5 bytes padded to 8",
       response(concat({{0x80, 0x22, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}, kXorIPv4})), E{"203.0.113.7", 50000}},
      {"length beyond datagram", response(kXorIPv4, 0x0101, 40), std::nullopt},
      {"unknown family", response({0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0xE2, 0x42, 1, 2, 3, 4}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArdvexSTUN::parseBindingResponse(c.datagram, kTransaction), c.expected);
  }
}

TEST(ArdvexSTUNTest, RefusesOtherTransactionsAndTruncations) {
  const auto good = response(kXorIPv4);
  auto other = kTransaction;
  // Flips a bit in the last byte, which a comparison of a mere prefix would overlook.
  other[11] ^= 1;
  EXPECT_FALSE(ArdvexSTUN::parseBindingResponse(good, other));
  EXPECT_FALSE(ArdvexSTUN::parseBindingResponse(good, std::span(kTransaction).first(11)));
  // Below 20 bytes the header is incomplete; from 20 to 31 the declared 12 attribute bytes are not
  // all there. The full 32 are left out, as they parse.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ArdvexSTUN::parseBindingResponse(std::span(good).first(n), kTransaction));
  }
}

}  // namespace
}  // namespace ardvex::transport

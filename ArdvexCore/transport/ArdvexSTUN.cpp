/*
 * Builds STUN Binding requests and extracts the mapped address from replies. The caller keeps the
 * transaction ID made with a request and passes it to the parser, which uses it both to match the
 * reply and to unmask IPv6 addresses. Recognising a STUN datagram is a separate, cheaper test than
 * the full parse, so a datagram that passes it may still be refused as a reply.
 */
#include "ArdvexCore/transport/ArdvexSTUN.h"

#include <algorithm>
#include <cstdio>

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"
#include "platform/crypto/SecureRandom.h"

namespace ardvex::transport::ArdvexSTUN {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 1;
constexpr uint8_t kFamilyIPv6 = 2;

// Reads one reserved byte, one family byte, two port bytes and then the address. The IPv6 branch
// indexes 12 transaction ID bytes without a check of its own, so the caller must have verified
// that length.
std::optional<MappedEndpoint> decodeAddress(std::span<const uint8_t> value, bool xored,
                                            std::span<const uint8_t> transactionID) {
  // Eight bytes is the whole IPv4 form, 1 + 1 + 2 + 4; the IPv6 form needs 20 and is checked in
  // its own branch.
  if (value.size() < 8) return std::nullopt;
  wire::ByteReader r(value);
  r.skip(1);  // reserved
  const uint8_t family = r.u8();
  uint16_t port = r.u16be();
  // The port is masked with the cookie's upper half: 5000 (0x1388) arrives as 0x329A, and XOR with
  // 0x2112 restores it.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);

  // The longest text is eight groups of four digits with seven colons, 39 characters plus the
  // terminator.
  char text[48];
  if (family == kFamilyIPv4) {
    uint32_t address = r.u32be();
    if (xored) address ^= kMagicCookie;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return MappedEndpoint{text, port};
  }
  if (family == kFamilyIPv6) {
    if (value.size() < 20) return std::nullopt;
    std::array<uint8_t, 16> address{};
    r.copyTo(address);
    if (xored) {
      const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
      for (size_t i = 0; i < 4; ++i) address[i] ^= cookie[i];
      for (size_t i = 0; i < 12; ++i) address[4 + i] ^= transactionID[i];
    }
    // Eight full groups, lower-case, no "::" shortening: the text is compared
    // as given, so one address must always print one way.
    int n = 0;
    for (size_t g = 0; g < 8; ++g) {
      const unsigned group = (unsigned{address[2 * g]} << 8) | address[2 * g + 1];
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), g ? ":%x" : "%x", group);
    }
    return MappedEndpoint{text, port};
  }
  return std::nullopt;
}

}  // namespace

std::optional<BindingRequest> makeBindingRequest() {
  BindingRequest request;
  if (!platform::fillSecureRandom(request.transactionID)) return std::nullopt;
  wire::ByteWriter w(request.data);
  w.u16be(kBindingRequest);
  w.u16be(0);  // no attributes
  w.u32be(kMagicCookie);
  w.bytes(request.transactionID);
  return request;
}

bool isSTUNMessage(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderBytes || datagram[0] > 63) return false;
  wire::ByteReader r(datagram.subspan(4, 4));
  return r.u32be() == kMagicCookie;
}

std::optional<MappedEndpoint> parseBindingResponse(std::span<const uint8_t> datagram,
                                                   std::span<const uint8_t> transactionID) {
  // The ID length must be settled here, because std::equal below reads 12 bytes from the caller's
  // span.
  if (datagram.size() < kHeaderBytes || transactionID.size() != kTransactionIDBytes) return std::nullopt;
  wire::ByteReader header(datagram);
  const uint16_t type = header.u16be();
  const uint16_t length = header.u16be();
  const uint32_t cookie = header.u32be();
  const auto id = header.bytes(kTransactionIDBytes);
  if (type != kBindingSuccess || cookie != kMagicCookie || !std::equal(id.begin(), id.end(), transactionID.begin()))
    return std::nullopt;
  if (length < 4 || kHeaderBytes + length > datagram.size()) return std::nullopt;

  std::optional<MappedEndpoint> fallback;
  const size_t end = kHeaderBytes + length;
  size_t p = kHeaderBytes;
  while (p + 4 <= end) {
    wire::ByteReader attribute(datagram.subspan(p, 4));
    const uint16_t attributeType = attribute.u16be();
    const size_t valueLength = attribute.u16be();
    const size_t v = p + 4;
    // The value is checked against the datagram, not the declared message
    // length, so a short message length never lets a read run past the end.
    if (valueLength > datagram.size() - v) break;
    const auto value = datagram.subspan(v, valueLength);
    if (attributeType == kXorMappedAddress) {
      if (auto endpoint = decodeAddress(value, true, transactionID)) return endpoint;
    } else if (attributeType == kMappedAddress) {
      // Kept rather than returned, since an XOR-MAPPED-ADDRESS later in the message takes
      // precedence. Of several plain addresses the last usable one wins.
      if (auto endpoint = decodeAddress(value, false, transactionID)) fallback = std::move(endpoint);
    }
    // Values are padded to a multiple of four, so a length of 5 moves on by 8.
    p = v + ((valueLength + 3) & ~size_t{3});
  }
  return fallback;
}

}  // namespace ardvex::transport::ArdvexSTUN

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ardvex::transport {

// STUN Binding (RFC 5389) for learning the public endpoint of the shared UDP
// socket. Requests carry no attributes; responses are read for
// XOR-MAPPED-ADDRESS (RFC 5389 §15.2), falling back to MAPPED-ADDRESS
// (§15.1) for old servers. Nothing here sends or keeps state; the recogniser
// runs on the receive thread and allocates nothing.
namespace ArdvexSTUN {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderBytes = 20;
inline constexpr size_t kTransactionIDBytes = 12;

struct BindingRequest {
  // The 20-byte request datagram.
  std::array<uint8_t, kHeaderBytes> data{};
  // The same bytes as data[8...19].
  std::array<uint8_t, kTransactionIDBytes> transactionID{};
};

struct MappedEndpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const MappedEndpoint&) const = default;
};

// A request with 12 transaction-ID bytes from the secure random source, or
// nothing when that source fails: a predictable transaction ID would let any
// sender forge our public endpoint, so there is no weaker fallback.
std::optional<BindingRequest> makeBindingRequest();

// True for anything shaped like a STUN message: at least 20 bytes, the two
// top bits of the type clear and the magic cookie in place. Type, length and
// transaction are checked only by parseBindingResponse.
// Called on the receive thread.
bool isSTUNMessage(std::span<const uint8_t> datagram);

// The mapped endpoint of a Binding success response to `transactionID`, or
// nothing for anything else (another transaction, an error response, a
// truncated or foreign datagram, no usable address).
std::optional<MappedEndpoint> parseBindingResponse(std::span<const uint8_t> datagram,
                                                   std::span<const uint8_t> transactionID);

}  // namespace ArdvexSTUN
}  // namespace ardvex::transport

/*
 * Derives the password hash a registration carries: the password is normalized by the native
 * handshake's own function, hashed with SHA-256 and written as 64 lowercase hex digits. One that
 * normalizes to nothing gives no hash, and the request then omits the member.
 */
#include "ArdvexApp/state/matching/codec/UDPMatchPasswordHash.h"

#include <cstdint>
#include <span>

#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "platform/crypto/Sha256.h"

namespace ardvex::app {

std::optional<std::string> udpMatchPasswordHash(std::string_view password) {
  const std::string normalized = wire::NativeHandshakeV2::normalizedPassword(password);
  if (normalized.empty()) return std::nullopt;
  const auto digest = platform::sha256({std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(normalized.data()), normalized.size())});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // High half first, so the byte 0xA7 becomes "a7".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

}  // namespace ardvex::app

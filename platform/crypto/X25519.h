#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/crypto/SymmetricKey.h"

namespace ardvex::platform {

inline constexpr size_t kX25519KeyBytes = 32;
using X25519PublicKey = std::array<uint8_t, kX25519KeyBytes>;

// An X25519 (RFC 7748) private key in raw form, with its public half
// computed once. The raw scalar is wiped when the value dies. Any thread;
// a value is immutable after construction.
class X25519PrivateKey {
 public:
  // A new key from the secure random generator; nothing when it fails.
  static std::optional<X25519PrivateKey> generate();
  // Any 32 bytes are a valid raw key (RFC 7748 §5 clamps on use); other
  // lengths give nothing.
  static std::optional<X25519PrivateKey> fromRawBytes(std::span<const uint8_t> raw);

  X25519PrivateKey(const X25519PrivateKey&) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
  ~X25519PrivateKey();

  const X25519PublicKey& publicKey() const { return publicKey_; }
  // Secret: only for sealing the key at rest.
  std::span<const uint8_t, kX25519KeyBytes> rawBytes() const { return raw_; }

  // X25519(this key, peer public key). Nothing when the peer key is not 32
  // bytes, or when the result is all zeros (a low-order peer point, RFC 7748
  // §6.1), which OpenSSL refuses.
  std::optional<SharedSecret> sharedSecret(std::span<const uint8_t> peerPublicKey) const;

 private:
  X25519PrivateKey() = default;

  std::array<uint8_t, kX25519KeyBytes> raw_{};
  X25519PublicKey publicKey_{};
};

}  // namespace ardvex::platform

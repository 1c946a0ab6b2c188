#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ardvex::platform {

inline constexpr size_t kSymmetricKeyBytes = 32;

// A 256-bit secret: an AES-256 key, or a raw key-agreement shared secret.
// Its bytes are wiped when the value dies, and it has no operator== on
// purpose: secret material is compared only with constantTimeEquals.
class SymmetricKey {
 public:
  SymmetricKey() = default;
  explicit SymmetricKey(std::span<const uint8_t, kSymmetricKeyBytes> bytes);
  // Exactly 32 bytes, or nothing.
  static std::optional<SymmetricKey> fromBytes(std::span<const uint8_t> bytes);

  SymmetricKey(const SymmetricKey&) = default;
  SymmetricKey& operator=(const SymmetricKey&) = default;
  ~SymmetricKey();

  std::span<const uint8_t, kSymmetricKeyBytes> bytes() const { return bytes_; }
  bool constantTimeEquals(std::span<const uint8_t> other) const;

 private:
  std::array<uint8_t, kSymmetricKeyBytes> bytes_{};
};

// The output of X25519 key agreement, secret like a key.
using SharedSecret = SymmetricKey;

}  // namespace ardvex::platform

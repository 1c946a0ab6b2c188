/*
 * Holds 32 secret bytes by value; each copy wipes its own array when destroyed.
 */
#include "platform/crypto/SymmetricKey.h"

#include <algorithm>

#include "platform/crypto/ConstantTime.h"

namespace ardvex::platform {

SymmetricKey::SymmetricKey(std::span<const uint8_t, kSymmetricKeyBytes> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::optional<SymmetricKey> SymmetricKey::fromBytes(std::span<const uint8_t> bytes) {
  // The check must precede first<32>(), which requires at least that many bytes.
  if (bytes.size() != kSymmetricKeyBytes) return std::nullopt;
  return SymmetricKey(bytes.first<kSymmetricKeyBytes>());
}

SymmetricKey::~SymmetricKey() { secureWipe(bytes_); }

// Another length gives false at once, without comparing bytes.
bool SymmetricKey::constantTimeEquals(std::span<const uint8_t> other) const {
  return constantTimeEqual(bytes_, other);
}

}  // namespace ardvex::platform

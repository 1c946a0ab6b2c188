/*
 * Leaves comparing and wiping to OpenSSL routines that are built not to be shortened or dropped by
 * the optimiser.
 */
#include "platform/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace ardvex::platform {

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans may hold null pointers.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secureWipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace ardvex::platform

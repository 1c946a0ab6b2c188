/*
 * Turns a key-agreement secret into a symmetric key with one HKDF-SHA256 call, where salt and info
 * keep different uses apart.
 */
#include "ArdvexCore/wire/SecureHandshake.h"

#include "platform/crypto/HkdfSha256.h"

namespace ardvex::wire::SecureHandshake {

platform::SymmetricKey deriveKey(const platform::SharedSecret& sharedSecret, std::span<const uint8_t> salt,
                                 std::span<const uint8_t> info) {
  return platform::hkdfSha256Key(sharedSecret.bytes(), salt, info);
}

}  // namespace ardvex::wire::SecureHandshake

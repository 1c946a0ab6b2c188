#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/SymmetricKey.h"

namespace ardvex::platform {

// The most output HKDF-SHA256 can give (RFC 5869 §2.3: 255 × HashLen).
inline constexpr size_t kHkdfSha256MaxOutputBytes = 255 * 32;

// HKDF-SHA256 (RFC 5869), extract then expand, filling all of `out`
// (1 ... 8160 bytes). An empty salt means HashLen zero bytes, as the RFC
// says. Throws std::bad_alloc when OpenSSL cannot allocate, its only failure
// for valid sizes. Any thread.
void hkdfSha256(std::span<const uint8_t> inputKeyMaterial, std::span<const uint8_t> salt,
                std::span<const uint8_t> info, std::span<uint8_t> out);

// The common case: a 32-byte key.
SymmetricKey hkdfSha256Key(std::span<const uint8_t> inputKeyMaterial, std::span<const uint8_t> salt,
                           std::span<const uint8_t> info);

}  // namespace ardvex::platform

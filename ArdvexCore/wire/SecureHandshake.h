#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/SymmetricKey.h"

namespace ardvex::wire {

// A symmetric key from a raw key-agreement shared secret. Pure; any thread.
namespace SecureHandshake {

// HKDF-SHA256 over the shared secret's raw bytes with `salt` and `info`,
// 32 bytes of output.
platform::SymmetricKey deriveKey(const platform::SharedSecret& sharedSecret, std::span<const uint8_t> salt,
                                 std::span<const uint8_t> info);

}  // namespace SecureHandshake
}  // namespace ardvex::wire

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ardvex::platform {

// PBKDF2 with HMAC-SHA256 (RFC 8018 §5.2), filling all of `out` (1 ... 64
// bytes here; the callers want 32). `iterations` is at least 1. Slow by
// design: 600000 iterations take a noticeable part of a second, so callers
// keep it off realtime threads. Throws std::bad_alloc when OpenSSL cannot
// allocate, its only failure for valid arguments. Any thread.
void pbkdf2Sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                  std::span<uint8_t> out);

}  // namespace ardvex::platform

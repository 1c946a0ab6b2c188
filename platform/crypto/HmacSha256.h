#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ardvex::platform {

inline constexpr size_t kHmacSha256Bytes = 32;
using HmacSha256Tag = std::array<uint8_t, kHmacSha256Bytes>;

// HMAC-SHA256 (RFC 2104) of `message` under `key` (any length). Throws
// std::bad_alloc when OpenSSL cannot allocate, its only failure. Any thread.
HmacSha256Tag hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// True exactly when `tag` is the 32-byte HMAC-SHA256 of `message` under
// `key`. The comparison is constant-time; a tag of any other length is false.
bool verifyHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<const uint8_t> tag);

}  // namespace ardvex::platform

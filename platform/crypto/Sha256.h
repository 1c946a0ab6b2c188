#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace ardvex::platform {

inline constexpr size_t kSha256Bytes = 32;
using Sha256Digest = std::array<uint8_t, kSha256Bytes>;

// SHA-256 (FIPS 180-4) of the concatenation of `parts`, so callers hash a
// label and several fields without first joining them into one buffer.
// OpenSSL fails here only when it cannot allocate its context, which is
// reported like any other allocation failure: std::bad_alloc. Any thread.
Sha256Digest sha256(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace ardvex::platform

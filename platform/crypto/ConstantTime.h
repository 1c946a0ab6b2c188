#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ardvex::platform {

// Compares secret material (tags, proofs, keys, credentials) in time that
// depends only on the lengths, never on where the first difference lies.
// Lengths are public: different lengths are unequal at once.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The same for two 32-byte keys, inline for per-datagram lookups: every
// byte pair is combined before the single test at the end.
inline bool constantTimeEqual32(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b) {
  uint64_t difference = 0;
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    difference |= x ^ y;
  }
  return difference == 0;
}

// Overwrites secret material in a way the optimiser may not drop.
void secureWipe(std::span<uint8_t> bytes);

}  // namespace ardvex::platform

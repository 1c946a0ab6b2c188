#pragma once

#include <cstdint>
#include <span>

namespace ardvex::platform {

// Compares secret material (tags, proofs, keys, credentials) in time that
// depends only on the lengths, never on where the first difference lies.
// Lengths are public: different lengths are unequal at once.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites secret material in a way the optimiser may not drop.
void secureWipe(std::span<uint8_t> bytes);

}  // namespace ardvex::platform

#pragma once

#include <cstdint>
#include <span>

namespace ardvex::platform {

// Fills `out` from the system's cryptographically secure generator. False
// when the generator fails; `out` is then zeroed, never partly random.
// There is deliberately no weaker fallback. Any thread.
[[nodiscard]] bool fillSecureRandom(std::span<uint8_t> out);

}  // namespace ardvex::platform

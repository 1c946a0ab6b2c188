#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ardvex::platform {

// Standard Base64 (RFC 4648 §4) with '=' padding and no line breaks.
std::string base64Encode(std::span<const uint8_t> bytes);

}  // namespace ardvex::platform

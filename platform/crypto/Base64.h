#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ardvex::platform {

// Standard Base64 (RFC 4648 §4) with '=' padding and no line breaks.
std::string base64Encode(std::span<const uint8_t> bytes);
// The bytes of a text in exactly the form base64Encode writes (padding,
// alphabet, no blanks or line breaks, zero unused bits); nothing for any
// other text, so one value has one spelling.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace ardvex::platform

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The UDP port texts the user types: the listen port of the General page and
// the port of a connection row. Every form trims white space and newlines
// first; a number is a decimal integer with an optional sign, 0...65535.
// Pure; any thread.
namespace ardvex::app {

inline constexpr uint16_t kDefaultUDPPort = 32102;

// The number the trimmed text names, or nothing when it is no number in
// 0...65535 (for the forms below; the empty text is theirs to handle).
std::optional<uint16_t> parsePortNumber(std::string_view text);

// A connection row's port: empty gives 32102, 0 and anything that is no port
// give nothing.
std::optional<uint16_t> parseUDPPort(std::string_view text);

// The listen port as the validated form reads it: empty gives 32102, 0 and
// non-numbers give nothing (the state object reports them).
std::optional<uint16_t> parseUDPListenPort(std::string_view text);

// The lenient listen port: empty and non-numbers give 32102, 0 stays 0.
uint16_t effectiveUDPListenPort(std::string_view text);

}  // namespace ardvex::app

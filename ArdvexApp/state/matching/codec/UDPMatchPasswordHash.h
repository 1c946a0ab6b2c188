#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ardvex::app {

// What the matching service pairs two registrations on: SHA-256 over the
// UTF-8 of the password normalised as the handshake's credential
// normalises it (trimmed, lower-cased), as 64 lower-case hex digits;
// nothing for a password that normalises to empty. Unsalted because an
// unchanged peer sends exactly this value and the service compares it as
// is; anyone holding the service's records can test guesses at hash speed.
// Computed for one request at a time: never stored, logged or shown. Pure.
std::optional<std::string> udpMatchPasswordHash(std::string_view password);

}  // namespace ardvex::app

#pragma once

// Pure rules of the transmit side: the key a connection channel's send gain
// is stored under, and the connection list's short form of the channels
// patched to a connection. Any thread.

#include <cstdint>
#include <span>
#include <string>

namespace ardvex::app {

// routeID + "|" + channel in decimal.
std::string transmitGainKey(const std::string& routeID, int64_t channel);

// "—" (one em dash) for no channels; otherwise runs of consecutive numbers,
// a run of one written as that number, a longer one as "first-last", the
// runs joined by ", ". `channels` ascending and distinct.
std::string transmitRouteRanges(std::span<const int64_t> channels);

}  // namespace ardvex::app

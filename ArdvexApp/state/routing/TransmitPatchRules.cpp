/*
 * Builds the text key under which a channel's send gain is stored, and folds an ascending channel
 * list into short ranges for display.
 */
#include "ArdvexApp/state/routing/TransmitPatchRules.h"

namespace ardvex::app {

std::string transmitGainKey(const std::string& routeID, int64_t channel) {
  // Appended piece by piece: g++ 12 at -O3 misreads the concatenation's
  // copy as overlapping.
  std::string key = routeID;
  key += '|';
  key += std::to_string(channel);
  return key;
}

std::string transmitRouteRanges(std::span<const int64_t> channels) {
  if (channels.empty()) return "\u2014";
  std::string text;
  size_t start = 0;
  // One run per pass: 1, 2, 3, 5 first gives "1-3", then start moves to index 3 and gives "5".
  while (start < channels.size()) {
    size_t end = start;
    while (end + 1 < channels.size() && channels[end + 1] == channels[end] + 1) ++end;
    if (!text.empty()) text += ", ";
    text += std::to_string(channels[start]);
    if (end > start) {
      text += '-';
      text += std::to_string(channels[end]);
    }
    start = end + 1;
  }
  return text;
}

}  // namespace ardvex::app

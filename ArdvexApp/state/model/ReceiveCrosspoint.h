#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ardvex::app {

// One receive patch: a connection's receive channel to a local output channel
// at a mix level on the 0...10 scale. Channels count from 1.
struct ReceiveCrosspoint {
  std::string connectionID = "default";
  int64_t receiveChannel = 1;
  int64_t outputChannel = 1;
  double mixValue = 10;

  // connectionID + ":" + receiveChannel + "->" + outputChannel. The level is
  // not part of it: one crosspoint per channel pair of a connection.
  std::string id() const;

  // Texts as Unicode text (canonically equivalent ones are equal), the level
  // numerically.
  bool operator==(const ReceiveCrosspoint& other) const;
};

// Missing or null keys take the defaults above, "remoteChannel" stands in for
// an absent "receiveChannel". Nothing is clamped here; loading drops the
// crosspoints no connection owns. Throws ConfigurationDecodeError.
ReceiveCrosspoint decodeReceiveCrosspoint(const nlohmann::json& j);
// The same from an object's members held elsewhere than in a JSON object:
// `member` gives the value of a key, nullptr when it is absent or null.
ReceiveCrosspoint decodeReceiveCrosspoint(const std::function<const nlohmann::json*(std::string_view)>& member);
// All four keys, in the order of the fields. A non-finite level (it has no
// JSON form) is written as the default 10, and `nonFinite` is set.
void appendJSON(std::string& out, const ReceiveCrosspoint& crosspoint, bool* nonFinite = nullptr);

}  // namespace ardvex::app

template <>
struct std::hash<ardvex::app::ReceiveCrosspoint> {
  size_t operator()(const ardvex::app::ReceiveCrosspoint& c) const noexcept;
};

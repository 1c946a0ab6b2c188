#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ardvex::transport {

// One address at which a peer (or this machine) may be reached. The
// transport acts only on candidates whose type is exactly "udp". A plain
// value; any thread.
struct DirectCandidate {
  static constexpr std::string_view kUDPType = "udp";

  std::string type;
  std::string host;
  uint16_t port = 0;

  bool operator==(const DirectCandidate&) const = default;
};

// JSON form {"type": text, "host": text, "port": 0...65535}. Decoding is
// strict: a missing key, a value of another type or a port outside 0...65535
// throws nlohmann::json::exception; unknown keys are ignored.
void to_json(nlohmann::json& j, const DirectCandidate& candidate);
void from_json(const nlohmann::json& j, DirectCandidate& candidate);

}  // namespace ardvex::transport

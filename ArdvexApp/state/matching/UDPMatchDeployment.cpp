#include "ArdvexApp/state/matching/UDPMatchDeployment.h"

#include <array>
#include <string_view>

#ifndef ARDVEX_UDP_MATCH_SERVER_URL
#define ARDVEX_UDP_MATCH_SERVER_URL ""
#endif
#ifndef ARDVEX_STUN_SERVER_HOSTS
#define ARDVEX_STUN_SERVER_HOSTS ""
#endif

namespace ardvex::app {

std::string UDPMatchDeployment::serverBaseURL() { return ARDVEX_UDP_MATCH_SERVER_URL; }

std::vector<std::pair<std::string, uint16_t>> UDPMatchDeployment::stunServers() {
  static constexpr std::array<uint16_t, 3> kPorts{3478, 19302, 19302};
  std::vector<std::pair<std::string, uint16_t>> out;
  std::string_view rest = ARDVEX_STUN_SERVER_HOSTS;
  while (!rest.empty() && out.size() < kPorts.size()) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (!name.empty()) out.emplace_back(std::string(name), kPorts[out.size()]);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

}  // namespace ardvex::app

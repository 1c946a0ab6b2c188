/*
 * Turns build-time macros into the matching service's base URL and the STUN server list; an
 * undefined macro counts as empty text.
 */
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
  std::vector<std::string> names;
  std::string_view rest = ARDVEX_STUN_SERVER_HOSTS;
  // Empty places are kept here because position selects the port: "a,,c" splits into "a", "" and
  // "c", giving a on 3478 and c on 19302. Dropping the gap earlier would shift later names onto
  // wrong ports.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return stunServersByPlace(names);
}

std::vector<std::pair<std::string, uint16_t>> UDPMatchDeployment::stunServersByPlace(
    const std::vector<std::string>& names) {
  static constexpr std::array<uint16_t, 3> kPorts{3478, 19302, 19302};
  std::vector<std::pair<std::string, uint16_t>> out;
  for (size_t place = 0; place < names.size() && place < kPorts.size(); ++place) {
    if (!names[place].empty()) out.emplace_back(names[place], kPorts[place]);
  }
  return out;
}

}  // namespace ardvex::app

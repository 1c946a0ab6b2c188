#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ardvex::app {

// The build's deployment of name matching. Empty unless the build names
// a service: this project names no server of its own.
struct UDPMatchDeployment {
  // `udpMatchServerBaseURL`: scheme and host of the name-matching service.
  static std::string serverBaseURL();
  // `publicSTUNServers`: the three names on ports 3478, 19302 and 19302,
  // in the order they are asked; empty without names.
  static std::vector<std::pair<std::string, uint16_t>> stunServers();
  // Names by place: place i asks port 3478, 19302 or 19302 whether or not
  // an earlier place is empty; empty places and places past the third are
  // dropped.
  static std::vector<std::pair<std::string, uint16_t>> stunServersByPlace(const std::vector<std::string>& names);
};

}  // namespace ardvex::app

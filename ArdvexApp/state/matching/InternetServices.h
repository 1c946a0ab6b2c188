#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ardvex::app {

// The internet services a site or user names without rebuilding: the
// name-matching service, the three STUN servers and the port-check
// backend. The build's settings are the first layer; then
// "services.json" in each site folder ($XDG_CONFIG_DIRS/Ardvex, least
// important first), then in the user's ($XDG_CONFIG_HOME/Ardvex). A file
// replaces only the keys it names:
//
//   {"udpMatchServerURL": "https://match.example.net",
//    "stunServers": ["stun.example.net", "", "stun2.example.net"],
//    "portCheckBackendURL": "https://check.example.net/port"}
//
// URLs must be https with a host and no user info; an empty text names no
// service (a user may so turn a site's off). STUN servers are host names or
// address literals, asked on ports 3478, 19302 and 19302 by their place in
// the list: an empty entry leaves its place (and port) unused. A value that
// breaks these rules, or a file that does not parse, changes nothing and
// leaves a note for the session log. Read once, at start.
struct InternetServices {
  static constexpr const char* kFileName = "services.json";
  static constexpr size_t kSTUNPlaces = 3;

  std::string udpMatchServerURL;  // empty: none
  std::vector<std::pair<std::string, uint16_t>> stunServers;
  std::string portCheckBackendURL;  // empty: none

  // The build's settings (ARDVEX_UDP_MATCH_SERVER_URL, ARDVEX_STUN_SERVER_HOSTS,
  // ARDVEX_PORT_CHECK_BACKEND_URL).
  static InternetServices built();
  // `base` with each file that exists laid over it in order; `notes` gets
  // one line per file read and per value refused.
  static InternetServices layered(InternetServices base, const std::vector<std::filesystem::path>& files,
                                  std::vector<std::string>& notes);
  // One file's text laid over `services`; `source` names it in the notes.
  static void apply(const std::string& text, const std::string& source, InternetServices& services,
                    std::vector<std::string>& notes);
};

}  // namespace ardvex::app

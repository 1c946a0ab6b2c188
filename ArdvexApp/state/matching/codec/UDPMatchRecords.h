#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ardvex::app {

// The name-matching service's records, member for member as they travel
// (the encoders write them in this order). Ports are kept as the service
// sent them: whether one is usable is the router's question.

struct UDPMatchEndpoint {
  std::string host;
  int64_t port = 0;
  bool operator==(const UDPMatchEndpoint&) const = default;
};

struct UDPMatchCandidate {
  std::string host;
  int64_t port = 0;
  // "host" (a local interface address) or "srflx" (learnt by STUN).
  std::optional<std::string> kind;
  bool operator==(const UDPMatchCandidate&) const = default;
};

struct UDPMatchRegisterRequest {
  std::optional<std::string> clientID;
  std::string localName;
  std::string peerName;
  std::optional<std::string> passwordHash;
  int64_t listenPort = 0;
  std::vector<UDPMatchCandidate> candidates;
  std::optional<UDPMatchEndpoint> publicEndpoint;
};

struct UDPMatchRegisterResponse {
  bool ok = false;
  std::optional<std::string> clientID;
  std::optional<std::string> error;
};

struct UDPMatchPeer {
  std::string name;
  UDPMatchEndpoint publicEndpoint;
  std::optional<std::vector<UDPMatchCandidate>> candidates;
  // Decoded with the record; nothing acts on it.
  std::optional<int64_t> punchAtUnixMs;
};

struct UDPMatchPollResponse {
  bool ok = false;
  bool matched = false;
  std::optional<UDPMatchPeer> peer;
  std::optional<std::string> error;
};

struct UDPMatchCloseRequest {
  std::string clientID;
};

// The port-check backend's answer.
struct PortCheckResponse {
  bool ok = false;
  std::optional<int64_t> durationMs;
  std::optional<std::string> publicHost;
  std::optional<int64_t> publicPort;
  std::optional<std::string> error;
};

}  // namespace ardvex::app

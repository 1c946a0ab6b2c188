#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardvex::transport {

// Turns this machine's interface addresses and its STUN-reported public
// endpoints into the one ordered, de-duplicated candidate list offered to a
// peer found by name. Pure; callable from any thread.
namespace ArdvexICECandidatePolicy {

enum class Kind { host, srflx };

std::string_view rawValue(Kind kind);
std::optional<Kind> kindFromRawValue(std::string_view text);

struct Endpoint {
  std::string host;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct Candidate {
  std::string host;
  int port = 0;
  Kind kind = Kind::host;
  bool operator==(const Candidate&) const = default;
};

// Host candidates first, then server-reflexive ones, each in input order.
// Duplicates are found by normalised endpoint key, so an endpoint offered
// twice (even spelled with blanks or an "::ffff:" prefix) keeps its first
// occurrence, and a public endpoint equal to a host candidate is dropped.
// Entries that are empty or whose port is outside 1...65535 are skipped.
std::vector<Candidate> makeCandidates(const std::vector<std::string>& hostAddresses, int localPort,
                                      const std::vector<Endpoint>& reflexiveEndpoints);

}  // namespace ArdvexICECandidatePolicy
}  // namespace ardvex::transport

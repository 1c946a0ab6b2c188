/*
 * Builds the candidate list in a single pass and converts candidate kinds to and from their text
 * names. Interface addresses, then reflexive endpoints, go through one shared lambda that trims,
 * range-checks, de-duplicates and finally strips the IPv4-mapped prefix. The set of seen keys
 * lives for one call, so nothing carries over from one list to the next.
 */
#include "ArdvexCore/transport/ArdvexICECandidatePolicy.h"

#include <set>

#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::transport::ArdvexICECandidatePolicy {
namespace {

// Spaces and tabs only: a line break inside a pasted address is kept, so the
// address stays invalid instead of being silently repaired.
std::string_view trimHorizontal(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool startsWithMappedPrefix(std::string_view text) {
  constexpr std::string_view prefix = "::ffff:";
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view rawValue(Kind kind) { return kind == Kind::host ? "host" : "srflx"; }

// Matches exactly: "HOST" or " host" gives nothing.
std::optional<Kind> kindFromRawValue(std::string_view text) {
  if (text == "host") return Kind::host;
  if (text == "srflx") return Kind::srflx;
  return std::nullopt;
}

std::vector<Candidate> makeCandidates(const std::vector<std::string>& hostAddresses, int localPort,
                                      const std::vector<Endpoint>& reflexiveEndpoints) {
  std::vector<Candidate> candidates;
  std::set<std::string> seenKeys;
  const auto offer = [&](std::string_view address, int port, Kind kind) {
    const std::string_view trimmed = trimHorizontal(address);
    // The range check has to come before the cast to uint16_t below, which would turn 65536 into
    // 0.
    if (trimmed.empty() || port < 1 || port > 65535) return;
    const std::string key = wire::EndpointKeyFormat::endpointKey(std::string(trimmed), static_cast<uint16_t>(port));
    if (!seenKeys.insert(key).second) return;
    std::string_view host = trimmed;
    if (startsWithMappedPrefix(host)) host.remove_prefix(7);
    candidates.push_back(Candidate{std::string(host), port, kind});
  };
  for (const auto& address : hostAddresses) offer(address, localPort, Kind::host);
  for (const auto& endpoint : reflexiveEndpoints) offer(endpoint.host, endpoint.port, Kind::srflx);
  return candidates;
}

}  // namespace ardvex::transport::ArdvexICECandidatePolicy

#pragma once

#include <optional>
#include <string>
#include <string_view>

// How a peer name is matched against the name a connection expects, and how
// a typed name is tidied. Names are UTF-8 texts. Pure; any thread.
namespace ardvex::ArdvexConnectionIdentityPolicy {

// Each name is composed (NFC), then trimmed of white space and newlines at
// both ends. An empty result on either side matches anything; otherwise the
// two match when equal ignoring case (platform/text/CaseFolding.h).
bool namesMatch(std::string_view expected, std::string_view received);

// The name trimmed of white space and newlines at both ends; nothing when the
// name is absent or empty after trimming. No Unicode normalisation.
std::optional<std::string> normalizedName(const std::optional<std::string>& name);

}  // namespace ardvex::ArdvexConnectionIdentityPolicy

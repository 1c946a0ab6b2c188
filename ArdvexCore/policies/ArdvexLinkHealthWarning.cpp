/*
 * Classifies a status text by searching it for marker words.
 */
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"

#include "platform/text/LocalizedSearch.h"

namespace ardvex::ArdvexLinkHealthWarning {

bool isConfigurationError(std::string_view statusText) {
  using platform::localizedCaseInsensitiveContains;
  // Must run before the marker search: "Waiting for endpoint" contains "endpoint" and would
  // otherwise count as a configuration error.
  if (localizedCaseInsensitiveContains(statusText, "waiting")) return false;
  for (const std::string_view marker :
       {"password", "connection name", "ardvex name", "endpoint", "decrypt", "encryption"}) {
    if (localizedCaseInsensitiveContains(statusText, marker)) return true;
  }
  return false;
}

}  // namespace ardvex::ArdvexLinkHealthWarning

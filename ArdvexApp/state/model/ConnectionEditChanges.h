#pragma once

#include <string_view>
#include <vector>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexCore/policies/ArdvexConnectionRuntimeChangePolicy.h"

// What one committed edit of a connection row changed, as the connection
// list judges it. Pure; any thread.
namespace ardvex::app {

struct ConnectionEditChanges {
  // The names (trimmed, ignoring case) or name matching differ; unless both
  // rows use name matching, also the hosts (normalised, ignoring case) or
  // the port texts (trimmed; empty and "32102" alike).
  bool endpointOrIdentityChanged = false;
  // The passwords differ once trimmed and lower-cased (as the credential
  // compares them), or the encryption switch does.
  bool credentialsChanged = false;
};

ConnectionEditChanges connectionEditChanges(const ArdvexConnection& oldRow, const ArdvexConnection& newRow);

// The inputs of the runtime change rule for an edit from `oldRow` to the
// normalised `newRow`. Routing is never changed by a row edit.
ArdvexConnectionRuntimeChangePolicy::Flags connectionRuntimeChangeFlags(const ArdvexConnection& oldRow,
                                                                         const ArdvexConnection& newRow,
                                                                         const ConnectionEditChanges& changes);

// The names of what changed, in the audit's order: "enabled", "receive",
// "receive-buffer", "transmit", "transmit-mode", "transmit-latency",
// "transmit-bitrate", "password", "encryption", "identity".
std::vector<std::string_view> connectionChangeNames(const ArdvexConnection& oldRow, const ArdvexConnection& newRow,
                                                    const ArdvexConnectionRuntimeChangePolicy::Flags& flags);

}  // namespace ardvex::app

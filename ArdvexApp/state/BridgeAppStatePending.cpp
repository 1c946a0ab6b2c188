// Operations of the control plane, audio and routing control, name matching
// and the lifecycle services that the state object already calls. Each is
// in place so the callers read as they will; until its own work lands it
// only tells a test probe that it was asked.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

// ---- Transport and engine events.

// ---- Devices and lifecycle services.

// ---- Connections.

}  // namespace ardvex::app

#include "ArdvexCore/policies/ArdvexKeepaliveStagePolicy.h"

namespace ardvex::ArdvexKeepaliveStagePolicy {

Stage stage(double secondsSinceLastTraffic) {
  // Every comparison with NaN is false, so NaN falls through to dead.
  if (secondsSinceLastTraffic < unstableAfterSeconds) return Stage::healthy;
  if (secondsSinceLastTraffic < degradedAfterSeconds) return Stage::unstable;
  if (secondsSinceLastTraffic < warningAfterSeconds) return Stage::degraded;
  if (secondsSinceLastTraffic < criticalAfterSeconds) return Stage::warning;
  if (secondsSinceLastTraffic < deadAfterSeconds) return Stage::critical;
  return Stage::dead;
}

}  // namespace ardvex::ArdvexKeepaliveStagePolicy

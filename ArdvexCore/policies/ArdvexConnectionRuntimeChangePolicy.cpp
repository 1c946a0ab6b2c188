/*
 * Works out, without keeping state, which runtime work one row edit needs. A change of the enabled
 * switch settles the first three results alone; otherwise the other change flags are weighed. The
 * audit flag comes last because it is derived from those results.
 */
#include "ArdvexCore/policies/ArdvexConnectionRuntimeChangePolicy.h"

namespace ardvex::ArdvexConnectionRuntimeChangePolicy {

ArdvexConnectionRuntimeChangeOutcome outcome(const Flags& f) {
  ArdvexConnectionRuntimeChangeOutcome result;
  if (f.enabledChanged) {
    // Switching a row on or off rebuilds everything it owns.
    result.routeUpdate = ArdvexConnectionRouteUpdateKind::full;
    result.sendControlMessages = true;
    result.syncRuntimeFilters = true;
  } else {
    const bool transmitSide = f.transmitEnabledChanged || f.transmitModeChanged || f.transmitLatencyChanged ||
                              f.transmitBitRateChanged || f.peerIdentityChanged;
    // The widest update wins, so an edit of both transmit mode and receive buffer gives full, not
    // receiveBuffersOnly.
    if (transmitSide) {
      result.routeUpdate = ArdvexConnectionRouteUpdateKind::full;
    } else if (f.receiveEnabledChanged || f.receiveRoutingChanged) {
      result.routeUpdate = ArdvexConnectionRouteUpdateKind::receiveRoutesOnly;
    } else if (f.receiveBufferChanged) {
      result.routeUpdate = ArdvexConnectionRouteUpdateKind::receiveBuffersOnly;
    }
    result.sendControlMessages = transmitSide;
    result.syncRuntimeFilters = f.receiveEnabledChanged || f.transmitEnabledChanged || f.peerIdentityChanged;
  }
  // Tests the row's state after the edit: switching a row off gives a full update but no
  // activation.
  result.activateEndpoint =
      f.isEnabled && (f.enabledChanged || f.peerIdentityChanged || (f.transmitEnabledChanged && f.isTransmitEnabled));
  // activateEndpoint need not be tested here, since each change that can set it has already made
  // routeUpdate full.
  result.shouldAudit = result.routeUpdate != ArdvexConnectionRouteUpdateKind::none || result.sendControlMessages ||
                       result.syncRuntimeFilters;
  return result;
}

}  // namespace ardvex::ArdvexConnectionRuntimeChangePolicy

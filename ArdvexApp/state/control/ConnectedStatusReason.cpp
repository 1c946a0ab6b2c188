/*
 * Picks the reason by precedence: resampling hides a missing patch, and an unpatched row without
 * incoming traffic still reads "Connected".
 */
#include "ArdvexApp/state/control/ConnectedStatusReason.h"

namespace ardvex::app {

std::string connectedStatusReason(const ConnectedStatusInputs& in) {
  if (in.peerSampleRateMismatch || in.localDeviceSampleRateConverted) return "Sample Rate Converted";
  if (in.receivePatchCount > 0) return "Connected";
  if (in.receiveEnabled && in.rxMbps > 0.0) return "Receiving but not patched";
  return "Connected";
}

}  // namespace ardvex::app

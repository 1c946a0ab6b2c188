#pragma once

#include <cstdint>
#include <string>

namespace ardvex::app {

// What the reason of a subscribed row depends on.
struct ConnectedStatusInputs {
  bool peerSampleRateMismatch = false;  // from the row's statistics, when it has any
  bool localDeviceSampleRateConverted = false;
  int64_t receivePatchCount = 0;
  bool receiveEnabled = false;
  double rxMbps = 0;
};

// The one-line reason a subscribed row shows: "Sample Rate Converted" when
// either side resamples, "Receiving but not patched" for traffic with no
// patch to play it, else "Connected".
std::string connectedStatusReason(const ConnectedStatusInputs& inputs);

}  // namespace ardvex::app

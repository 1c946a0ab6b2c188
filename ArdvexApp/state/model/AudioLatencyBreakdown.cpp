/*
 * Adds up the latency parts, skipping negative and NaN ones: 5, -1, 10, 20 and 5 give 40.
 */
#include "ArdvexApp/state/model/AudioLatencyBreakdown.h"

#include <initializer_list>

namespace ardvex::app {

double AudioLatencyBreakdown::totalMs() const {
  double total = 0;
  for (double part : {remoteCaptureMs, packetMs, networkMs, receiveBufferMs, playbackDeviceMs}) {
    if (part >= 0) total += part;
  }
  return total;
}

}  // namespace ardvex::app

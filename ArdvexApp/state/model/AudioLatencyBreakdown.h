#pragma once

namespace ardvex::app {

// The audio latency of one receiving connection in its five parts, in ms.
struct AudioLatencyBreakdown {
  double remoteCaptureMs = 0;   // the peer's capture
  double packetMs = 0;          // one packet's duration
  double networkMs = 0;         // one way: half the measured round trip
  double receiveBufferMs = 0;   // local receive buffering
  double playbackDeviceMs = 0;  // local output device

  // The sum of the parts that are not negative.
  double totalMs() const;

  bool operator==(const AudioLatencyBreakdown&) const = default;
};

}  // namespace ardvex::app

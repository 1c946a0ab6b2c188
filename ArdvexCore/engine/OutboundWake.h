#pragma once

namespace ardvex::engine {

// When the outbound worker sleeps until after a pump, from what the pump
// saw. All times are host-clock seconds.
//
// The worker wakes when there is work: the capture path's signal after
// each captured block, and the release time of the earliest datagram the
// flush kept back. Its backstop (the fastest bucket's interval) is only for
// a capture that has stopped: while blocks come, it waits one and a half
// blocks instead, so that a backstop shorter than the device period (2.5 ms
// against 128 frames) does not wake it between two signals for nothing.
//
// A held release that falls due in the last quarter block before the next
// capture signal is sent by that signal's pump rather than by a wake of
// its own: a 2.5 ms packet is released a packet time after its capture,
// 0.17 ms before the next 128-frame block, and waking for each of the two
// cost the worker (and the peer's receive thread, woken by each send) a
// second wake-up every period. Such a release leaves at most a quarter
// block late: if the signal is later than that, the worker wakes for it.
// Any other release is sent at its time, not at the next backstop after
// it.
struct OutboundWake {
  double now = 0;
  double backstopSeconds = 0;         // the fastest bucket's interval
  double captureBlockSeconds = 0;     // the last captured block's length; 0: none yet
  double lastCaptureSeconds = 0;      // when a pump last found captured blocks
  double earliestReleaseSeconds = 0;  // of what the flush kept back; 0: nothing

  // How long from `now` the worker waits, at least 0.
  double waitSeconds() const;
};

}  // namespace ardvex::engine

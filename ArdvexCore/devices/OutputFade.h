#pragma once

#include <atomic>
#include <cstdint>

#include "platform/audio/AudioBufferList.h"

namespace ardvex::devices {

// The gain an output unit's render applies on top of the mix so that a
// unit that stops or starts under a playing signal does not click: a unit
// cut mid-waveform (or started there) is a step the size of the signal,
// and when the output moves to another device both ends of the move are
// heard. The old unit falls to silence over kFrames and then renders
// silence until it is disposed; the new one rises from silence over
// kFrames. Linear ramps: over 5 ms their slope adds at most 1/kFrames of
// full scale to a sample step, well under what a tone in the audible band
// steps by itself.
//
// Threads: fadeIn, fadeOut and silenced on the control thread; apply on
// the render thread of the one output unit running. Nothing here allocates
// or blocks.
class OutputFade {
 public:
  static constexpr uint32_t kFrames = 240;  // 5 ms at 48 kHz

  // Before a unit starts: its first kFrames rise from silence.
  void fadeIn();
  // While a unit plays: the next kFrames fall to silence, then silence.
  void fadeOut();
  // True once the render completed the fall and then a whole cycle of
  // silence: what the device holds of this unit is silent, so whatever it
  // does with its last buffer (a server may play it again until the unit's
  // links are gone), nothing is heard.
  bool silenced() const { return silenced_.load(std::memory_order_acquire); }

  // Called on the render thread after the mix was written.
  void apply(audio::AudioBufferList& list, uint32_t frames);

 private:
  enum Mode : uint32_t { kPass = 0, kRise = 1, kFall = 2 };

  // Generation in the high bits, mode in the low two: a new request is seen
  // even when it repeats the mode of the last one.
  std::atomic<uint32_t> request_{kPass};
  std::atomic<bool> silenced_{false};
  // The render thread's alone (one output unit renders at a time; the
  // unit's stop and start order the hand-over between threads).
  uint32_t seen_ = kPass;
  float gain_ = 1.0f;
  bool fallDone_ = false;
};

}  // namespace ardvex::devices

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "ArdvexCore/devices/DriverTransport.h"
#include "ArdvexCore/engine/CoreAudioPCMBridge.h"

namespace ardvex::devices {

// One buffer of interleaved 32-bit float frames handed to the engine's
// render callback (the shape of one audio buffer of a buffer list).
struct InterleavedAudioBuffer {
  uint32_t channels = 0;
  uint32_t byteSize = 0;  // frames x channels x 4
  float* data = nullptr;
};

// The engine's side of the pump: called with an input buffer and no output
// (transmit: frames captured from the device) or no input and a zeroed
// output to fill (receive: frames to play into the device), and the frame
// count.
using DriverPumpRender =
    std::function<void(const InterleavedAudioBuffer* input, InterleavedAudioBuffer* output, int64_t frames)>;
using DriverRateChange = std::function<void(uint32_t sampleRate)>;

// What one pass of the driver pump does, apart from its thread and its
// pause, so that it runs under an injected clock.
//
// Each pass moves the frames due at the rate in effect (the device's when
// it reports one, else the pump's own) for the monotonic time since the
// last pass: at most 0.1 s worth of time counts (a stall never floods the
// engine), and at most 4096 frames move per pass (a backlog is worked off).
// The transmit side stays keepBack frames behind the device's writer, so a
// device block still being written is never read. What a pass moves reaches
// the engine in pieces of at most kMaxFramesPerRender: the engine takes no
// more in one call, and frames beyond that were lost (capture) or played as
// silence (playback) after every late pass. Every pass whose rate
// differs from the previous pass's (before the first: the pump's own rate)
// is reported once through onDeviceRateChange.
class ArdvexDriverPumpCycle {
 public:
  static constexpr int64_t kMaxFramesPerPass = 4096;
  static constexpr int64_t kMaxFramesPerRender = engine::CoreAudioPCMBridge::kMaxFrames;
  static constexpr std::chrono::nanoseconds kMaxElapsed = std::chrono::milliseconds(100);

  // Allocates both scratch buffers (channels x 4096 frames). A channel count
  // whose buffer size does not fit 32 bits, or a negative one, ends the
  // process: it is a programming error, and no frame could be moved.
  ArdvexDriverPumpCycle(DriverTransport& transport, DriverPumpRender render, int64_t channels, uint32_t sampleRate,
                        bool transmit, bool receive, DriverRateChange onDeviceRateChange);

  // Starts the clock: the first pass measures from `now`.
  void begin(std::chrono::nanoseconds now);
  // One pass at monotonic time `now`. Allocates nothing.
  void pass(std::chrono::nanoseconds now);

  // Frames the pump has accounted for since begin.
  int64_t produced() const { return produced_; }
  // How far behind the device's writer the transmit side keeps for a device
  // block of `driverBufferFrames`.
  static int64_t keepBack(uint32_t driverBufferFrames);

 private:
  // Calls piece(first, count) over [0, frames) in pieces of at most
  // kMaxFramesPerRender, in order.
  template <class Piece>
  static void forEachPiece(int64_t frames, Piece&& piece);

  DriverTransport& transport_;
  DriverPumpRender render_;
  int64_t channels_;
  uint32_t sampleRate_;
  bool transmit_;
  bool receive_;
  DriverRateChange onDeviceRateChange_;

  std::vector<float> input_;
  std::vector<float> output_;
  std::chrono::nanoseconds last_{0};
  double accumulated_ = 0.0;
  int64_t produced_ = 0;
  uint32_t previousRate_ = 0;
};

}  // namespace ardvex::devices

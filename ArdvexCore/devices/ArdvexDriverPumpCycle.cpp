/*
 * Converts elapsed time into audio frames and moves them between a transport and a render
 * callback. A fractional running total of frames owed is compared with the whole frames already
 * counted, so a remainder carries into the next pass. Captured frames are read as one block and
 * then rendered in pieces; playback is rendered in pieces and then written as one block. begin has
 * to run before the first pass, which measures from the time it stores.
 */
#include "ArdvexCore/devices/ArdvexDriverPumpCycle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ardvex::devices {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "ardvex driver pump: %s\n", what);
  std::abort();
}

size_t scratchFloats(int64_t channels) {
  // A channel takes 4096 frames x 4 bytes = 16384 bytes, so the limit is 4294967295 / 16384 =
  // 262143 channels. Checking first also keeps the product below from overflowing.
  constexpr int64_t kMaxChannels =
      static_cast<int64_t>(std::numeric_limits<uint32_t>::max() / (ArdvexDriverPumpCycle::kMaxFramesPerPass * 4));
  if (channels < 0 || channels > kMaxChannels) fatal("channel count does not fit a buffer");
  return static_cast<size_t>(channels * ArdvexDriverPumpCycle::kMaxFramesPerPass);
}

}  // namespace

ArdvexDriverPumpCycle::ArdvexDriverPumpCycle(DriverTransport& transport, DriverPumpRender render, int64_t channels,
                                             uint32_t sampleRate, bool transmit, bool receive,
                                             DriverRateChange onDeviceRateChange)
    : transport_(transport),
      render_(std::move(render)),
      channels_(channels),
      sampleRate_(sampleRate),
      transmit_(transmit),
      receive_(receive),
      onDeviceRateChange_(std::move(onDeviceRateChange)),
      input_(scratchFloats(channels)),
      output_(scratchFloats(channels)) {}

void ArdvexDriverPumpCycle::begin(std::chrono::nanoseconds now) {
  last_ = now;
  accumulated_ = 0.0;
  produced_ = 0;
  // The pump's own rate counts as the one seen before the first pass: a
  // driver that already runs at another rate is then reported at once, so
  // the engine, set up for the pump's rate, follows it from the start.
  previousRate_ = sampleRate_;
}

template <class Piece>
void ArdvexDriverPumpCycle::forEachPiece(int64_t frames, Piece&& piece) {
  for (int64_t first = 0; first < frames; first += kMaxFramesPerRender) {
    piece(first, std::min(kMaxFramesPerRender, frames - first));
  }
}

int64_t ArdvexDriverPumpCycle::keepBack(uint32_t driverBufferFrames) {
  // Never below 1024: blocks of 511 and 512 frames both give 1024, one of 1024 gives 2048.
  return driverBufferFrames > 511 ? 2 * static_cast<int64_t>(driverBufferFrames) : 1024;
}

void ArdvexDriverPumpCycle::pass(std::chrono::nanoseconds now) {
  // Monotonic time: a wall clock stepped back would stall the pump for as long.
  std::chrono::nanoseconds elapsed = std::clamp(now - last_, std::chrono::nanoseconds(0), kMaxElapsed);
  last_ = now;

  uint32_t deviceRate = transport_.driverSampleRate();
  uint32_t rate = deviceRate != 0 ? deviceRate : sampleRate_;
  // Reported before this pass moves any frame, and skipped while the previous rate is zero.
  if (previousRate_ != 0 && rate != previousRate_ && onDeviceRateChange_) onDeviceRateChange_(rate);

  accumulated_ += std::chrono::duration<double>(elapsed).count() * rate;
  // Casting a double beyond the int64_t range is undefined, so this check must precede the cast.
  if (!std::isfinite(accumulated_) || accumulated_ >= 9.0e18) fatal("frame clock out of range");
  int64_t due = static_cast<int64_t>(accumulated_) - produced_;
  // A 100 ms gap at 48000 Hz makes 4800 frames due: 4096 count now and 704 stay due.
  int64_t step = std::clamp<int64_t>(due, 0, kMaxFramesPerPass);

  if (due >= 1) {
    auto channels = static_cast<uint32_t>(channels_);
    if (transmit_) {
      // Signed, so it can go negative: writer at 500, margin 1024 and reader at 0 give -524, and
      // nothing is read.
      int64_t available = static_cast<int64_t>(transport_.driverWriteIndex()) -
                          keepBack(transport_.driverBufferFrames()) -
                          static_cast<int64_t>(transport_.appReadIndex());
      if (available >= 1) {
        auto frames = static_cast<uint32_t>(std::min(available, step));
        transport_.read(input_.data(), frames, channels);
        forEachPiece(frames, [&](int64_t first, int64_t count) {
          InterleavedAudioBuffer input{channels, static_cast<uint32_t>(count * channels * sizeof(float)),
                                       input_.data() + first * channels};
          render_(&input, nullptr, count);
        });
      }
    }
    if (receive_) {
      auto frames = static_cast<uint32_t>(step);
      // Frames the callback leaves untouched go out as silence, not as the previous pass's
      // samples.
      std::fill_n(output_.begin(), static_cast<size_t>(step) * channels, 0.0f);
      forEachPiece(step, [&](int64_t first, int64_t count) {
        InterleavedAudioBuffer output{channels, static_cast<uint32_t>(count * channels * sizeof(float)),
                                      output_.data() + first * channels};
        render_(nullptr, &output, count);
      });
      transport_.write(output_.data(), frames, channels, rate);
    }
    // Counted even when the transmit side had less to read: the pump keeps
    // the device's pace, not the reader's.
    produced_ += step;
  }
  previousRate_ = rate;
}

}  // namespace ardvex::devices

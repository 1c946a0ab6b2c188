#pragma once

#include <cstdint>
#include <memory>

namespace ardvex::native {

// Reads multichannel audio at a ratio that may differ slightly from a
// nominal one (the drift between a sender's clock and ours, on top of the
// ratio of the stream's rate to the output's, when the two differ) through
// zita-resampler's variable-ratio windowed-sinc filter, in groups of up to
// kMaxGroupChannels
// channels that move in lockstep: each output frame's filter phase is
// computed once per group, not once per channel, and a group nobody listens
// to costs nothing. A source of fewer channels is one group of its width.
//
// The caller owns the positions: it feeds each group the frames from where
// that group stopped, and a restarted group from half a filter before the
// centre of its next output, so that a group started late (a channel
// patched in) or again (a skip) rejoins the others with the same history.
// Fed the same frames with the same steps, groups produce the same number
// of frames and consume the same number of inputs.
//
// Filter: half length 32, pass band to 0.98 of Nyquist (of the lower of the
// two rates: a reader that takes more than one input frame per output frame
// lowers its cut-off with the output's Nyquist and lengthens its half
// length by the same ratio, to ceil(32 x nominal step) input frames). A reader at 100 ppm
// keeps 18 kHz at 96.8 dB (48 kHz) and 95.4 dB (44.1 kHz), 20 kHz at 94.9 and
// 88.4 dB within 0.05 dB of its level, 10 kHz at 107 and 105.6 dB; the
// filter's phase steps (zita-resampler's 120 phases, interpolated) set that
// floor, not its length. Half length 24 loses 0.3 dB at 20 kHz at 44.1 kHz;
// 20, 1.9 dB. What it costs: the reader must hold 32 frames (0.67 ms at
// 48 kHz) beyond the centre of each output.
//
// One filter serves both jobs, so a stream at another rate than the output
// pays for one filter, not for a fixed-ratio converter and a drift read in
// series: at 128 channels the two cost 27-29 ns a frame and channel, the
// one filter at the nominal step of 48 -> 44.1 kHz 9-10. The same length
// and pass band hold at that step: 48 <-> 44.1 kHz, drifting 1 to 1000 ppm,
// 105.6 dB to 10 kHz and 95.4 dB at 15 and 18 kHz, 20 kHz 0.044 dB down;
// half length 28 is as clean to 18 kHz but 0.14 dB down at 20 kHz, a pass
// band of 0.96 0.38 dB (24: 92 dB at 18 kHz), for a few percent less.
//
// Construction allocates (one converter per group); restart and process
// allocate nothing and take no lock. One thread at a time.
class BandLimitedReader {
 public:
  static constexpr int64_t kMaxGroupChannels = 16;
  static constexpr int64_t kHalfLength = 32;
  static constexpr double kRelativeCutoff = 0.98;
  // The nominal steps a reader is made for: from 8 kHz up to 48 kHz, and
  // down by as much as 96 -> 44.1 kHz. A stream at twice the output's rate
  // pays twice the half length and reaches as far ahead, but a fixed-ratio
  // converter in front of the drift read pays more for both.
  static constexpr double kMinNominalStep = 0.125;
  static constexpr double kMaxNominalStep = 2.25;
  // The longest half length a reader of kMaxNominalStep has.
  static constexpr int64_t kMaxHalfLength = 72;

  // Whether audio at `ringRate` read for an output at `outputRate` can go
  // through one reader (its nominal step within the bounds above).
  static bool fits(int64_t ringRate, int64_t outputRate) noexcept {
    if (ringRate < 1 || outputRate < 1) return false;
    const double step = static_cast<double>(ringRate) / static_cast<double>(outputRate);
    return step >= kMinNominalStep && step <= kMaxNominalStep;
  }

  // channelCount is raised to at least 1; nominalStep (input frames per
  // output frame around which process() steps) is clamped to
  // [kMinNominalStep, kMaxNominalStep].
  explicit BandLimitedReader(int64_t channelCount, double nominalStep = 1.0);
  ~BandLimitedReader();
  BandLimitedReader(const BandLimitedReader&) = delete;
  BandLimitedReader& operator=(const BandLimitedReader&) = delete;

  int64_t channelCount() const noexcept { return channelCount_; }
  // Channels a group reads (the last group's beyond the count are silence).
  int64_t groupChannels() const noexcept { return groupChannels_; }
  int64_t groupCount() const noexcept { return groupCount_; }
  double nominalStep() const noexcept { return nominalStep_; }
  // Input frames the filter reaches on either side of an output's centre:
  // kHalfLength, or more for a nominal step above one.
  int64_t halfLength() const noexcept { return halfLength_; }

  // Forgets group g's history: its next output is centred halfLength() - 1 +
  // `fraction` frames after the first frame fed from now on (fraction in
  // [0, 1)).
  void restart(int64_t group, double fraction) noexcept;

  struct Result {
    int64_t consumed = 0;
    int64_t produced = 0;
  };
  // Runs group g over `inputFrames` interleaved frames of groupChannels()
  // samples, `step` input frames per output frame (positive), writing up to
  // `outputFrames` interleaved frames. Stops when either runs out; an input
  // frame is taken only once an output needs it. The step is taken within
  // 0.95 ... 1.05 of the nominal one.
  Result process(int64_t group, const float* input, int64_t inputFrames, double step, float* output,
                 int64_t outputFrames) noexcept;

  // Input frames group g has been fed beyond the centre of its next output
  // (at most halfLength(); negative while a restart's history is still owed).
  double inputBeyondCentre(int64_t group) const noexcept;

 private:
  struct Group;
  const int64_t channelCount_;
  const int64_t groupChannels_;
  const int64_t groupCount_;
  const double nominalStep_;
  int64_t halfLength_ = kHalfLength;
  std::unique_ptr<Group[]> groups_;
};

}  // namespace ardvex::native

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ArdvexCore/native/ResamplerBridge.h"
#include "ArdvexCore/native/ResamplerRecipe.h"

namespace ardvex::engine {

enum class ResamplerDirection {
  resamplerUp,    // target rate above source rate
  resamplerDown,  // source rate above target rate
  sameRate,
};

// Owns one bridge handle with the rates and sizes it was made for; destroys
// the handle (and its converter) with itself.
class ResamplerState {
 public:
  ResamplerState(int64_t sourceRate, int64_t targetRate, int64_t inputCapacity, int64_t outputCapacity,
                 ResamplerBridgeState* handle);
  ~ResamplerState();
  ResamplerState(const ResamplerState&) = delete;
  ResamplerState& operator=(const ResamplerState&) = delete;

  const int64_t sourceRate;
  const int64_t targetRate;
  const int64_t inputCapacity;   // frames one call may pass
  const int64_t outputCapacity;  // frames one call may ask for, plus slack
  const int64_t channelCount = 1;
  ResamplerBridgeState* const state;
};

// One mono converter between two integer rates with its direction and
// capacities. Made, primed and destroyed on a control thread; used by one
// thread at a time, with no lock of its own. convertExact on a primed
// resampler allocates nothing.
class VResampler {
 public:
  // nullptr when the source rate or the output capacity is below 1, the
  // input capacity does not fit 31 bits, or the converter cannot be made.
  // Equal rates still make a converter, which no conversion ever runs
  // through. Streams take the short streaming recipe; a one-shot re-render
  // of buffered audio, where delay costs nothing, takes kOneShotRecipe.
  static std::unique_ptr<VResampler> create(int64_t sourceRate, int64_t targetRate, int64_t inputCapacity,
                                            int64_t outputCapacity,
                                            native::ResamplerRecipe recipe = native::kStreamingResamplerRecipe);
  // The longer filter: a block converted on its own pays no delay (the
  // converter is linear phase and kept aligned), so it may keep the band
  // flat to 20 kHz.
  static constexpr native::ResamplerRecipe kOneShotRecipe = native::kOneShotResamplerRecipe;

  // Fills the converter's delay with silence, so that convertExact answers
  // every block in full from the first (see resamplerPrime). True for equal
  // rates without doing anything.
  bool prime();
  // Target frames the primed converter delays its input by; 0 unprimed or
  // for equal rates.
  int64_t latencyFrames() const;

  // One block of a continuous stream: inputCount frames from inputOffset
  // into exactly outputCount frames at outputOffset. Returns outputCount,
  // 0 while the converter still holds them back (normal at the start of an
  // unprimed stream; with equal rates, when the counts differ), or nullopt
  // on failure: a range outside its buffer, an input count below 0 or above
  // the input capacity, an output count below 1, no converter, or the
  // converter's error.
  std::optional<int64_t> convertExact(std::span<const float> input, int64_t inputOffset, int64_t inputCount,
                                      std::span<float> output, int64_t outputOffset, int64_t outputCount);

  // One self-contained block, converted from a fresh start: min(outputCapacity,
  // wantedCount) frames of the converted input, followed by converted `pad`
  // (silence, normally) fed up to 64 times until the converter has released
  // them. Returns that count, or 0 when it or inputCount is below 1 or 64
  // pads do not suffice. Clears the converter first.
  int64_t convertOneShot(std::span<const float> input, int64_t inputCount, std::span<float> output,
                         int64_t outputCapacity, int64_t wantedCount, std::span<const float> pad);

  const int64_t sourceRate;
  const int64_t targetRate;
  const int64_t inputCapacity;
  const int64_t outputCapacity;
  const ResamplerDirection direction;
  const int64_t channelCount = 1;
  // Exactly one is set: resamplerDown for that direction, else resamplerUp.
  std::unique_ptr<ResamplerState> resamplerUp;
  std::unique_ptr<ResamplerState> resamplerDown;

 private:
  VResampler(int64_t sourceRate, int64_t targetRate, int64_t inputCapacity, int64_t outputCapacity,
             ResamplerDirection direction);
  ResamplerState* activeState() const;
};

}  // namespace ardvex::engine

/*
 * Converts blocks of float samples between two rates through a native converter handle. The
 * factory stores the handle in one of two holders by direction, and activeState finds that holder
 * again for the other methods. convertExact feeds a continuing stream block after block, while
 * convertOneShot clears the converter first and pushes padding until a block comes out. Equal
 * rates bypass the converter and are copied. Both conversions check their ranges before raw
 * pointers are handed on, and the handle is destroyed with its holder.
 */
#include "ArdvexCore/engine/VResampler.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ardvex::engine {
namespace {

constexpr int kOneShotPadAttempts = 64;

// The bridge refuses a null input even for 0 frames; an empty span may
// have no storage.
const float* inputPointer(std::span<const float> input, int64_t offset) {
  // Static, so that the address stays valid after the return.
  static const float kNothing = 0.0f;
  return input.empty() ? &kNothing : input.data() + offset;
}

// Compares by subtraction because offset + count could overflow: size 100, offset 90 and count 20
// test 20 <= 10 and fail. The sign checks come first, since the casts would turn a negative value
// into a huge one.
bool rangeInside(size_t size, int64_t offset, int64_t count) {
  return offset >= 0 && count >= 0 && static_cast<uint64_t>(offset) <= size &&
         static_cast<uint64_t>(count) <= size - static_cast<uint64_t>(offset);
}

void copyFrames(const float* from, float* to, int64_t count) {
  std::memcpy(to, from, static_cast<size_t>(count) * sizeof(float));
}

ResamplerDirection directionOf(int64_t sourceRate, int64_t targetRate) {
  if (targetRate > sourceRate) return ResamplerDirection::resamplerUp;
  if (targetRate < sourceRate) return ResamplerDirection::resamplerDown;
  return ResamplerDirection::sameRate;
}

}  // namespace

ResamplerState::ResamplerState(int64_t sourceRate, int64_t targetRate, int64_t inputCapacity,
                               int64_t outputCapacity, ResamplerBridgeState* handle)
    : sourceRate(sourceRate),
      targetRate(targetRate),
      inputCapacity(inputCapacity),
      outputCapacity(outputCapacity),
      state(handle) {}

ResamplerState::~ResamplerState() { resamplerDestroy(state); }

VResampler::VResampler(int64_t sourceRate, int64_t targetRate, int64_t inputCapacity, int64_t outputCapacity,
                       ResamplerDirection direction)
    : sourceRate(sourceRate),
      targetRate(targetRate),
      inputCapacity(inputCapacity),
      outputCapacity(outputCapacity),
      direction(direction) {}

std::unique_ptr<VResampler> VResampler::create(int64_t sourceRate, int64_t targetRate, int64_t inputCapacity,
                                               int64_t outputCapacity, native::ResamplerRecipe recipe) {
  if (sourceRate < 1 || outputCapacity < 1) return nullptr;
  // The bridge takes a 32-bit capacity. The bound also covers the input counts cast later, as both
  // conversions keep them within inputCapacity.
  if (inputCapacity > std::numeric_limits<int32_t>::max()) return nullptr;
  ResamplerBridgeState* handle = native::resamplerCreateWithRecipe(
      static_cast<int32_t>(inputCapacity), static_cast<double>(sourceRate), static_cast<double>(targetRate), recipe);
  if (handle == nullptr) return nullptr;

  // The handle is owned from here on, so a failed allocation below cannot
  // leak it.
  std::unique_ptr<ResamplerBridgeState, void (*)(ResamplerBridgeState*)> owned(handle, &resamplerDestroy);
  auto state = std::make_unique<ResamplerState>(sourceRate, targetRate, inputCapacity, outputCapacity, handle);
  // The new state's destructor now destroys the handle; without this release it would be destroyed
  // twice.
  owned.release();
  const ResamplerDirection direction = directionOf(sourceRate, targetRate);
  std::unique_ptr<VResampler> resampler(
      new VResampler(sourceRate, targetRate, inputCapacity, outputCapacity, direction));
  if (direction == ResamplerDirection::resamplerDown) {
    resampler->resamplerDown = std::move(state);
  } else {
    resampler->resamplerUp = std::move(state);
  }
  return resampler;
}

// Must choose the same side as create: equal rates live in resamplerUp, so 48000 to 48000 and
// 44100 to 48000 both read that one.
ResamplerState* VResampler::activeState() const {
  return direction == ResamplerDirection::resamplerDown ? resamplerDown.get() : resamplerUp.get();
}

bool VResampler::prime() {
  ResamplerState* state = activeState();
  if (state == nullptr || state->state == nullptr) return false;
  // Equal rates never reach the converter's processing, so there is nothing to prime.
  if (direction == ResamplerDirection::sameRate) return true;
  return resamplerPrime(state->state) >= 0;
}

int64_t VResampler::latencyFrames() const {
  const ResamplerState* state = activeState();
  return state == nullptr ? 0 : resamplerLatencyFrames(state->state);
}

std::optional<int64_t> VResampler::convertExact(std::span<const float> input, int64_t inputOffset,
                                                int64_t inputCount, std::span<float> output, int64_t outputOffset,
                                                int64_t outputCount) {
  ResamplerState* state = activeState();
  if (state == nullptr || inputCount < 0 || inputCount > state->inputCapacity) return std::nullopt;
  if (!rangeInside(input.size(), inputOffset, inputCount)) return std::nullopt;
  if (outputCount < 1 || !rangeInside(output.size(), outputOffset, outputCount)) return std::nullopt;
  if (state->state == nullptr) return std::nullopt;

  if (state->sourceRate == state->targetRate) {
    // A copy cannot change the length, so 480 frames in with 512 asked for yield 0 and not a
    // partial block. An empty input ends here too, because outputCount is at least 1.
    if (inputCount != outputCount) return 0;
    copyFrames(input.data() + inputOffset, output.data() + outputOffset, inputCount);
    return inputCount;
  }
  const int32_t produced =
      resamplerProcess(state->state, inputPointer(input, inputOffset), static_cast<int32_t>(inputCount),
                       output.data() + outputOffset, static_cast<int32_t>(outputCount));
  // Failure becomes no value, while 0 is passed on as a result of its own, so callers can tell a
  // refusal from a converter that has no output yet.
  if (produced < 0) return std::nullopt;
  return produced;
}

int64_t VResampler::convertOneShot(std::span<const float> input, int64_t inputCount, std::span<float> output,
                                   int64_t outputCapacity, int64_t wantedCount, std::span<const float> pad) {
  // Clearing comes before the counts are checked, so even a call that returns 0 for bad counts has
  // cleared the converter.
  if (resamplerUp) resamplerClear(resamplerUp->state);
  if (resamplerDown) resamplerClear(resamplerDown->state);

  // Never past the end of the buffers handed in, whatever the counts say.
  const int64_t wanted = std::min({outputCapacity, wantedCount, static_cast<int64_t>(output.size())});
  if (wanted < 1 || inputCount < 1 || inputCount > static_cast<int64_t>(input.size())) return 0;

  ResamplerState* state = activeState();
  const bool sameRate = state != nullptr && state->sourceRate == state->targetRate;
  if (state != nullptr && state->inputCapacity >= inputCount && state->state != nullptr) {
    if (sameRate) {
      if (inputCount == wanted) {
        copyFrames(input.data(), output.data(), wanted);
        return wanted;
      }
    } else {
      const int32_t produced = resamplerProcess(state->state, input.data(), static_cast<int32_t>(inputCount),
                                                output.data(), static_cast<int32_t>(wanted));
      // Both 0 and a negative result fall through to the padding below.
      if (produced > 0) return produced;
    }
  }

  const auto padFrames = static_cast<int64_t>(pad.size());
  // Each round feeds the whole pad again into the same converter, without clearing it, until some
  // frames come out. A pad of 256 frames therefore pushes at most 64 x 256 = 16384 frames through
  // before the call gives up with 0.
  for (int attempt = 0; attempt < kOneShotPadAttempts; ++attempt) {
    if (state == nullptr || state->inputCapacity < padFrames || state->state == nullptr) continue;
    if (sameRate) {
      // With equal rates the pad cannot push anything out. It is copied as the output itself, and
      // only when its length is exactly the wanted one.
      if (padFrames == wanted) {
        copyFrames(pad.data(), output.data(), wanted);
        return wanted;
      }
      continue;
    }
    const int32_t produced = resamplerProcess(state->state, inputPointer(pad, 0), static_cast<int32_t>(padFrames),
                                              output.data(), static_cast<int32_t>(wanted));
    // The first output ends the loop even when it is shorter than wanted, so callers must use the
    // returned count.
    if (produced > 0) return produced;
  }
  return 0;
}

}  // namespace ardvex::engine

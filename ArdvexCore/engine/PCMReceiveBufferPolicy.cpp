/*
 * Sizes the receive buffers and judges arriving packets. The policy functions are pure arithmetic:
 * they raise non-positive inputs to usable minimums, then derive ring blocks, playout frames and
 * the cushion, or decide whether a sequence number means the sender started again. The assembly
 * check tells whether the fragments at hand cover every required channel for the whole block.
 */
#include "ArdvexCore/engine/PCMReceiveBufferPolicy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ardvex::engine {

namespace {
// Overflow ends the process, so a wrapped, negative size never reaches a caller.
int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) std::abort();
  return r;
}
int64_t checkedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) std::abort();
  return r;
}
}  // namespace

namespace PCMReceiveBufferPolicy {

int64_t receiveChannelCapacity(int64_t required) {
  const int64_t c = std::clamp<int64_t>(required, 1, kMaxChannels);
  if (c + 15 >= kMaxChannels) return kMaxChannels;
  return ((c + 15) / kChannelStep) * kChannelStep;
}

RuntimeCapacity runtimeCapacity(int64_t targetFrames, int64_t blockFrames, int64_t headroomFrames) {
  const int64_t b = std::max<int64_t>(blockFrames, 1);
  // With 128-frame blocks, target 480 and headroom 960, sixteen blocks win: base is 2048. The ring
  // gets 16 + 3 = 19 blocks and playout 2048 + 256 = 2304 frames, before their limits apply.
  const int64_t base = std::max(checkedMul(16, b), checkedAdd(std::max<int64_t>(targetFrames, 0),
                                                               std::max<int64_t>(headroomFrames, 0)));
  const int64_t ring = std::min<int64_t>(checkedAdd(base / b + (base % b != 0 ? 1 : 0), 3), kMaxRingBlocks);
  const int64_t playout = std::clamp<int64_t>(checkedAdd(base, checkedMul(2, b)), kMinPlayoutFrames, kMaxPlayoutFrames);
  return {ring, playout};
}

int64_t blocksForDuration(int64_t blockFrames, int64_t sampleRate, double seconds) {
  const double f = blockFrames < 2 ? 1.0 : static_cast<double>(blockFrames);
  const double block = f / static_cast<double>(std::max<int64_t>(sampleRate, 1));
  // 10 ms of 128-frame blocks at 48 kHz is 3.75 blocks, so 4. The cap below keeps the cast to an
  // integer defined for huge or infinite durations.
  const double blocks = std::ceil(seconds / block);
  if (!(blocks >= 1)) return 1;  // also NaN
  if (blocks > 1e15) return static_cast<int64_t>(1e15);
  return static_cast<int64_t>(blocks);
}

int64_t blocksIncludingOutput(int64_t baseBlocks, double outputSeconds, double blockSeconds) {
  if (outputSeconds > 0 && blockSeconds > 0) {
    return std::max<int64_t>(static_cast<int64_t>(std::ceil(outputSeconds / blockSeconds)) +
                                 std::max<int64_t>(baseBlocks, 0),
                             1);
  }
  return std::max<int64_t>(baseBlocks, 1);
}

int64_t floorCushionFrames(int64_t settingFrames, int64_t outputFrames, int64_t blockFrames, int64_t readLookaheadFrames,
                           bool oneClock) {
  const int64_t out = std::max<int64_t>(outputFrames, 1);
  const int64_t block = std::max<int64_t>(blockFrames, 1);
  // With 128-frame output and blocks, one clock needs 256 frames plus the margin; separate clocks
  // need 384 plus the lookahead. The setting can only raise this.
  const int64_t needed = oneClock ? checkedAdd(checkedAdd(out, block), kFloorMarginFrames)
                                  : checkedAdd(checkedAdd(checkedMul(2, out), block),
                                               std::max<int64_t>(readLookaheadFrames, 0));
  return std::max(std::max<int64_t>(settingFrames, 0), needed);
}

bool isSequenceRestart(std::optional<uint32_t> last, uint32_t sequence, int64_t window) {
  if (!last) return false;
  // Unsigned subtraction gives how far the packet lies behind the last one, across the 32-bit
  // wrap. Distances above 0x7FFFFFFE mean it is ahead, so a forward jump is no restart.
  const uint32_t d = *last - sequence;
  if (d == 0 || sequence == *last + 1) return false;
  if (d > 0x7FFFFFFEu) return false;
  const int64_t w = std::max<int64_t>(window, 1);
  const int64_t w4 = std::min<int64_t>(4 * w, int64_t{1} << 40);
  // A return to the low numbers: with window 8, sequence 3 after 5000 is a restart, while 95 after
  // 100 is taken as reordering.
  if (sequence <= std::clamp<int64_t>(w4, 16, 1024) && *last >= std::clamp<int64_t>(w4, 64, 1024) &&
      d > std::max<int64_t>(window, 2)) {
    return true;
  }
  if (d <= std::max<int64_t>(w4, 1024)) return false;
  // A long jump back counts only if it lands low enough: with window 8, 100000 after 500000 is a
  // restart, 200000 is not.
  return sequence <= std::clamp<int64_t>(std::min<int64_t>(8 * w, int64_t{1} << 40), 131072, 262144);
}

}  // namespace PCMReceiveBufferPolicy

int64_t ReceiveChannelMask::highest() const {
  // The zero tests are needed because __builtin_clzll is undefined for 0.
  if (high != 0) return 64 + 63 - __builtin_clzll(high);
  if (low != 0) return 63 - __builtin_clzll(low);
  return -1;
}

namespace PCMPacketAssembly {

bool coversRequiredChannels(std::span<const wire::NativeAudioPacket> fragments, const ReceiveChannelMask& required) {
  if (fragments.empty() || fragments.front().frameCount() == 0) return required.empty();
  const int64_t length = fragments.front().frameCount();
  // Channels one fragment covers from the first frame to the last need no
  // walk: blocks cut by channel (every PCM datagram of a wide stream) are
  // all of that kind. This runs on every arriving datagram, and a walk over
  // every fragment for each of 128 channels was the receive path's largest
  // cost.
  ReceiveChannelMask whole;
  for (const auto& p : fragments) {
    if (p.frameOffset() > 0 || p.frameOffset() + p.payloadFrameCount() < length) continue;
    const int64_t end = std::min<int64_t>(p.channelOffset() + p.payloadChannelCount(), 128);
    for (int64_t c = std::max<int64_t>(p.channelOffset(), 0); c < end; ++c) whole.set(c);
  }
  const ReceiveChannelMask rest{required.low & ~whole.low, required.high & ~whole.high};
  bool all = true;
  rest.forEach([&](int64_t c) {
    if (!all) return;
    int64_t covered = 0;
    // Fragments may come in any order, so passes repeat until one adds nothing. With frames
    // 240-479 listed before 0-239, the first pass reaches 240 and the second 480; a gap stops the
    // walk short.
    for (;;) {
      const int64_t before = covered;
      for (const auto& p : fragments) {
        if (c < p.channelOffset() || c >= p.channelOffset() + p.payloadChannelCount()) continue;
        if (p.frameOffset() <= covered) covered = std::max(covered, p.frameOffset() + p.payloadFrameCount());
      }
      if (covered >= length || covered == before) break;
    }
    if (covered < length) all = false;
  });
  return all;
}

}  // namespace PCMPacketAssembly

}  // namespace ardvex::engine

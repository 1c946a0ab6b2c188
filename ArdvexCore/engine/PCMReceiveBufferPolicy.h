#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ArdvexCore/wire/NativeAudioPacket.h"

namespace ardvex::engine {

// Sizing rules of a receive source: how many channel slots, ring blocks and
// playout frames it gets, how many blocks a duration takes, and when a
// sequence number that lies behind the last one means the sender started
// over. Pure; any thread.
namespace PCMReceiveBufferPolicy {

inline constexpr int64_t kMaxChannels = 128;
inline constexpr int64_t kChannelStep = 16;
inline constexpr int64_t kHistoryEntries = 1200;
inline constexpr int64_t kRingBlockFrames = 2880;
inline constexpr int64_t kTailFrames = 64;
inline constexpr int64_t kDefaultPlayoutRate = 48000;
inline constexpr double kGrowthHeadroomSeconds = 0.25;
inline constexpr int64_t kMaxTimeTargetBlocks = 640;
inline constexpr int64_t kMaxAdaptiveExtraBlocks = 24576;
inline constexpr int64_t kMinRingBlocks = 4;
inline constexpr int64_t kMaxRingBlocks = 768;
inline constexpr int64_t kMinPlayoutFrames = 5760;
inline constexpr int64_t kMaxPlayoutFrames = 960000;
// The smallest receive buffer setting: every setting of 5 ms or less.
inline constexpr double kSmallestBufferSeconds = 0.005;

// Slots for `required` channels: 16, 32, ... 128.
int64_t receiveChannelCapacity(int64_t required);

struct RuntimeCapacity {
  int64_t ringBlocks = 0;
  int64_t playoutFrames = 0;
  friend bool operator==(const RuntimeCapacity&, const RuntimeCapacity&) = default;
};
// Ring blocks and playout frames that hold `targetFrames` plus `headroomFrames`
// of `blockFrames`-frame blocks. Overflow traps.
RuntimeCapacity runtimeCapacity(int64_t targetFrames, int64_t blockFrames, int64_t headroomFrames);

// Blocks of `blockFrames` frames at `sampleRate` that cover `seconds`; at least 1.
int64_t blocksForDuration(int64_t blockFrames, int64_t sampleRate, double seconds);

// `baseBlocks` plus the blocks one output buffer of `outputSeconds` takes.
int64_t blocksIncludingOutput(int64_t baseBlocks, double outputSeconds, double blockSeconds);

// The cushion, in frames at the playback rate, that a synchronised stream
// whose setting asks for less than the smallest playout target holds (the
// steered highest of the frames ahead of the reader at the start of the
// render's calls): the setting's own `settingFrames`, and never less than
// what a clean link needs. That is one output call of `outputFrames`, and
// the arrivals' granularity, one block of `blockFrames` (the frames ahead
// at a call's start range over about a block, as whole blocks land between
// calls), with kFloorMarginFrames beside them; read at exactly one clock,
// nothing more. Between two clocks the drift read looks
// BandLimitedReader::kHalfLength frames beyond its position
// (`readLookaheadFrames`), and the sender's device periods slide through
// the receiver's, so the frames a call finds ahead move by a period (taken
// as the output's) more than the level's trim follows: those count too.
inline constexpr int64_t kFloorMarginFrames = 24;
int64_t floorCushionFrames(int64_t settingFrames, int64_t outputFrames, int64_t blockFrames, int64_t readLookaheadFrames,
                           bool oneClock);

// Whether `sequence`, behind `last`, means the sender restarted its
// numbering (window: the stream's depth in blocks).
bool isSequenceRestart(std::optional<uint32_t> last, uint32_t sequence, int64_t window);

}  // namespace PCMReceiveBufferPolicy

// A set of 0-based receive channels (0 ... 127) as two words.
struct ReceiveChannelMask {
  uint64_t low = 0;
  uint64_t high = 0;

  void set(int64_t c) {
    if (c < 0 || c >= 128) return;
    (c < 64 ? low : high) |= uint64_t{1} << (c & 63);
  }
  bool contains(int64_t c) const {
    if (c < 0 || c >= 128) return false;
    return (((c < 64 ? low : high) >> (c & 63)) & 1u) != 0;
  }
  bool empty() const { return low == 0 && high == 0; }
  ReceiveChannelMask intersected(const ReceiveChannelMask& o) const { return {low & o.low, high & o.high}; }
  // Highest member, -1 when empty.
  int64_t highest() const;
  template <typename Body>
  void forEach(Body&& body) const {
    for (int w = 0; w < 2; ++w) {
      uint64_t bits = w == 0 ? low : high;
      while (bits != 0) {
        const int b = __builtin_ctzll(bits);
        body(static_cast<int64_t>(w * 64 + b));
        bits &= bits - 1;
      }
    }
  }
  friend bool operator==(const ReceiveChannelMask&, const ReceiveChannelMask&) = default;
};

namespace PCMPacketAssembly {
// Whether the fragments cover every required slot over the block's full
// frame count (the first fragment's). No fragments or a zero-length block:
// whether nothing is required.
bool coversRequiredChannels(std::span<const wire::NativeAudioPacket> fragments, const ReceiveChannelMask& required);
}  // namespace PCMPacketAssembly

}  // namespace ardvex::engine

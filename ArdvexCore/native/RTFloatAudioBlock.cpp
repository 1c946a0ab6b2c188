/*
 * Lays out one audio block as planar float samples followed by validity bits, one bit per frame
 * and channel, with a separate byte per channel for channel validity. Both constructors end in
 * attach, which places the samples and bits in a single storage area sized by storageBytes. Frame
 * f of a channel is bit f & 63 of its word f >> 6, so range operations mask the two end words and
 * treat those between as whole. Frame bits, channel bytes and samples are separate state: setting
 * frame bits touches neither of the others.
 */
#include "ArdvexCore/native/RTFloatAudioBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ardvex::native {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "RTFloatAudioBlock: %s\n", what);
  std::abort();
}

// The bits from..< to of a word, as a mask (0 <= from < to <= 64).
uint64_t bitRange(int64_t from, int64_t to) noexcept {
  // A 64-bit shift by 64 is undefined, so a range reaching the top of the word takes the all-ones
  // value instead.
  const uint64_t upper = to >= 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1;
  return upper & ~((uint64_t{1} << from) - 1);
}

}  // namespace

int64_t RTFloatAudioBlock::storageBytes(int64_t channelCount, int64_t capacityFrames) {
  if (channelCount < 0 || capacityFrames < 0) fatal("negative channel or frame count");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 8;
  // Dividing tests the product without computing it, and the eighth of the range kept as limit
  // leaves room for the four bytes per sample and the rounding below.
  if (capacityFrames != 0 && channelCount > kMax / capacityFrames) fatal("sample storage size overflows");
  const int64_t sampleBytes = (channelCount * capacityFrames * 4 + 63) / 64 * 64;
  const int64_t flagBytes = channelCount * ((capacityFrames + 63) / 64) * 8;
  if (sampleBytes > kMax - flagBytes) fatal("sample storage size overflows");
  // For 2 channels of 480 frames: 3840 sample bytes, already a multiple of 64, plus 2 x 8 words of
  // 8 bytes make 3968.
  return (sampleBytes + flagBytes + 63) / 64 * 64;
}

RTFloatAudioBlock::RTFloatAudioBlock(int64_t channelCount, int64_t capacityFrames)
    : channelCount_(channelCount), capacityFrames_(capacityFrames) {
  owned_ = ZeroPageStorage(static_cast<size_t>(storageBytes(channelCount, capacityFrames)));
  attach(owned_.as<std::byte>());
}

// The block works directly in the caller's storage, which must hold storageBytes() bytes and
// outlive it. Samples and frame bits start as whatever is there; only the channel bytes start at
// zero.
RTFloatAudioBlock::RTFloatAudioBlock(int64_t channelCount, int64_t capacityFrames, std::byte* storage)
    : channelCount_(channelCount), capacityFrames_(capacityFrames) {
  attach(storage);
}

void RTFloatAudioBlock::attach(std::byte* storage) noexcept {
  // Must round exactly as storageBytes does, or the bits would overlap the samples or run past the
  // end.
  const int64_t sampleBytes = (channelCount_ * capacityFrames_ * 4 + 63) / 64 * 64;
  samples_ = reinterpret_cast<float*>(storage);
  frameValid_ = reinterpret_cast<uint64_t*>(storage + sampleBytes);
  // Value-initialised: zeroed.
  channelValid_ = std::make_unique<uint8_t[]>(static_cast<size_t>(channelCount_));
}

namespace {

// Sets (value true) or clears the bits from ..< to of a channel's words.
void setBits(uint64_t* words, int64_t from, int64_t to, bool value) noexcept {
  if (to <= from) return;
  const auto apply = [&](uint64_t& word, uint64_t mask) { word = value ? word | mask : word & ~mask; };
  const int64_t first = from >> 6;
  // Taking the last included bit keeps a range ending on a word boundary out of the next word.
  // From 60 to 130 sets bits 60 to 63 of word 0, all of word 1 and bits 0 and 1 of word 2.
  const int64_t last = (to - 1) >> 6;
  if (first == last) {
    apply(words[first], bitRange(from & 63, ((to - 1) & 63) + 1));
    return;
  }
  apply(words[first], bitRange(from & 63, 64));
  for (int64_t w = first + 1; w < last; ++w) words[w] = value ? ~uint64_t{0} : 0;
  apply(words[last], bitRange(0, ((to - 1) & 63) + 1));
}

}  // namespace

void RTFloatAudioBlock::setFramesValid(int64_t channel, int64_t from, int64_t to) noexcept {
  setBits(validWords(channel), from, to, true);
}

void RTFloatAudioBlock::setFramesInvalid(int64_t channel, int64_t from, int64_t to) noexcept {
  setBits(validWords(channel), from, to, false);
}

bool RTFloatAudioBlock::allFramesValid(int64_t channel, int64_t from, int64_t count) const noexcept {
  // An empty range counts as valid.
  if (count <= 0) return true;
  const uint64_t* words = validWords(channel);
  const int64_t to = from + count;
  const int64_t first = from >> 6;
  const int64_t last = (to - 1) >> 6;
  if (first == last) {
    const uint64_t mask = bitRange(from & 63, ((to - 1) & 63) + 1);
    return (words[first] & mask) == mask;
  }
  const uint64_t head = bitRange(from & 63, 64);
  if ((words[first] & head) != head) return false;
  for (int64_t w = first + 1; w < last; ++w) {
    if (words[w] != ~uint64_t{0}) return false;
  }
  const uint64_t tail = bitRange(0, ((to - 1) & 63) + 1);
  return (words[last] & tail) == tail;
}

// Writes to the destination from frame 0, whatever the source frame. From source frame 70 with
// count 100, shift is 6 and base 1: the first output word joins words 1 and 2, the second takes 36
// bits from words 2 and 3.
void RTFloatAudioBlock::copyFrameValidity(int64_t channel, const RTFloatAudioBlock& source, int64_t sourceChannel,
                                          int64_t sourceFrame, int64_t count) noexcept {
  if (count <= 0) return;
  uint64_t* out = validWords(channel);
  const uint64_t* in = source.validWords(sourceChannel);
  const int64_t shift = sourceFrame & 63;
  const int64_t base = sourceFrame >> 6;
  const int64_t sourceWords = source.wordsPerChannel();
  const int64_t words = (count + 63) >> 6;
  for (int64_t w = 0; w < words; ++w) {
    const int64_t at = base + w;
    // Frames past the source's last word read as invalid.
    uint64_t v = at < sourceWords ? in[at] >> shift : 0;
    // Skipped for an aligned source, where the shift by 64 would be undefined.
    if (shift != 0 && at + 1 < sourceWords) v |= in[at + 1] << (64 - shift);
    const int64_t bits = std::min<int64_t>(count - w * 64, 64);
    const uint64_t mask = bitRange(0, bits);
    // Destination bits beyond count keep their value.
    out[w] = (out[w] & ~mask) | (v & mask);
  }
}

// Without a count the whole capacity is cleared. With one, later frames keep their samples and
// bits, yet every channel byte and the metadata are still reset; frameCount is left alone.
void RTFloatAudioBlock::clearFrames(std::optional<int64_t> count) noexcept {
  if (count && *count < 0) fatal("negative frame count to clear");
  const int64_t frames = count ? std::min(*count, capacityFrames_) : capacityFrames_;
  if (frames > 0) {
    for (int64_t c = 0; c < channelCount_; ++c) {
      std::memset(samples_ + c * capacityFrames_, 0, static_cast<size_t>(frames) * sizeof(float));
      setBits(validWords(c), 0, frames, false);
    }
  }
  if (channelCount_ > 0) std::memset(channelValid_.get(), 0, static_cast<size_t>(channelCount_));
  timestampSeconds = 0.0;
  receiveTimestampSeconds = 0.0;
  sequenceNumber = 0;
  streamID = 0;
}

// Cheaper than clearFrames: samples and frame bits stay as they were, so old bits must be
// rewritten before a reader relies on them again.
void RTFloatAudioBlock::invalidate() noexcept {
  frameCount = 0;
  timestampSeconds = 0.0;
  receiveTimestampSeconds = 0.0;
  sequenceNumber = 0;
  streamID = 0;
  if (channelCount_ > 0) std::memset(channelValid_.get(), 0, static_cast<size_t>(channelCount_));
}

}  // namespace ardvex::native

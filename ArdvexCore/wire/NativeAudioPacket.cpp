#include "ArdvexCore/wire/NativeAudioPacket.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ArdvexCore/policies/ArdvexPCMSampleCodecPolicy.h"
#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {
namespace {

// Bytes per sample on the wire; 0 for Opus, whose payload is length-prefixed.
int64_t bytesPerSample(Codec codec) {
  switch (codec) {
    case Codec::pcm:
    case Codec::voice: return 4;
    case Codec::pcm16: return 2;
    case Codec::pcm24: return 3;
    case Codec::opus: return 0;
  }
  return 0;
}

constexpr float kActivityThreshold = 0.0001f;

void fillHeader(ByteWriter& w, const NativeAudioPacket::HeaderFields& h) {
  // A rate above 2^32 - 1 is a programming error: rates come from the audio
  // configuration. Release builds clamp rather than wrap.
  assert(h.sampleRate <= int64_t{UINT32_MAX});
  w.u8(NativeAudioPacket::formatVersion);
  w.u8(wireCode(h.codec));
  w.u16le(static_cast<uint16_t>(std::clamp<int64_t>(h.channelOffset, 0, 127)));
  w.u32le(h.streamID);
  w.u32le(h.sequenceNumber);
  w.f64le(h.timestamp);
  w.u16le(static_cast<uint16_t>(std::clamp<int64_t>(h.frameCount, 0, 65535)));
  w.u16le(static_cast<uint16_t>(std::clamp<int64_t>(h.payloadChannelCount, 0, NativeAudioPacket::maxChannels)));
  w.u32le(static_cast<uint32_t>(std::clamp<int64_t>(h.sampleRate, 1, UINT32_MAX)));
  w.u16le(static_cast<uint16_t>(std::clamp<int64_t>(h.frameOffset, 0, 65535)));
  w.u16le(static_cast<uint16_t>(std::clamp<int64_t>(h.payloadFrameCount, 0, 65535)));
}

// The sample rules of ArdvexPCMSampleCodecPolicy (clip at +-1, -32767 and
// -8388608 at the bottom, x * scale in single precision rounded half away
// from zero, NaN as 0), restated so that four samples convert per
// instruction and a 128-channel datagram encodes well inside its
// microsecond; a loop over the policy's functions (a roundf call and four
// branches per sample) took about 2 ns a sample. Why it is the same rule:
// - rounding: for |t| < 2^23, t - trunc(t) is exact, so comparing that
//   fraction with 0.5 rounds exactly as std::round does;
// - clipping t = x * scale to +-scale instead of x to +-1: x >= 1 gives
//   t >= scale, and x < 1 gives a t that rounds to at most scale anyway;
// - the PCM24 bottom, -8388608, lies below -scale, so it is chosen from x.
// The tests hold the output to the policy's functions sample by sample.
template <int32_t kBottom>
int32_t quantiseOne(float x, float scale) {
  if (x <= -1.0f) return kBottom;
  if (!(x < 1.0f)) return x == x ? static_cast<int32_t>(scale) : 0;
  const float t = x * scale;
  const auto whole = static_cast<int32_t>(t);
  const float fraction = t - static_cast<float>(whole);
  return whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
}

template <int32_t kBottom>
void quantise(const float* in, size_t n, float scale, int32_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 top = _mm_set1_ps(scale);
  const __m128 bottom = _mm_set1_ps(-scale);
  const __m128 minusOne = _mm_set1_ps(-1.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 minusHalf = _mm_set1_ps(-0.5f);
  const __m128i bottomValue = _mm_set1_epi32(kBottom);
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(in + i);
    // minps/maxps hand back their second operand for a NaN; the ordered mask
    // then turns NaN lanes into 0.
    __m128 t = _mm_max_ps(_mm_min_ps(_mm_mul_ps(x, top), top), bottom);
    t = _mm_and_ps(t, _mm_cmpord_ps(x, x));
    __m128i whole = _mm_cvttps_epi32(t);
    const __m128 fraction = _mm_sub_ps(t, _mm_cvtepi32_ps(whole));
    whole = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));      // +1 where >= 0.5
    whole = _mm_add_epi32(whole, _mm_castps_si128(_mm_cmple_ps(fraction, minusHalf)));  // -1 where <= -0.5
    const __m128i atBottom = _mm_castps_si128(_mm_cmple_ps(x, minusOne));
    whole = _mm_or_si128(_mm_and_si128(atBottom, bottomValue), _mm_andnot_si128(atBottom, whole));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), whole);
  }
#endif
  for (; i < n; ++i) out[i] = quantiseOne<kBottom>(in[i], scale);
}

void decodeFloat32(std::span<const uint8_t> in, std::span<float> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* b = in.data() + 4 * i;
    const uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    out[i] = std::bit_cast<float>(bits);
  }
}

// Integer samples to floats: sign-extended, floored at -scale, scaled. The
// floor is the "raised to at least -1.0" of the rule done on integers, where
// the compiler can vectorise it (a float max would need a trapping
// comparison): -32768 and -8388608 have no positive twin and read as -1.0.
// PCM24 multiplies by the reciprocal, which gives exactly the quotient for
// every 24-bit value (checked over all of them); for 16-bit values it does
// not, so PCM16 divides. A plain loop with neither a branch nor a call per
// sample, each sample's bytes read at its own index (a wider load would
// reach past the payload's last sample): GCC vectorises it for PCM16 on
// plain SSE2 (-fopt-info-vec). Two passes through a stack array, bytes to
// integers and then integers to floats, took 2.5 times as long at 128
// channels. Kept out of line: inlined into the decoder, GCC 12 left it
// scalar.
template <size_t kBytes>
[[gnu::noinline]] void decodeIntegerRun(const uint8_t* __restrict in, size_t n, float* __restrict out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* b = in + kBytes * i;
    if constexpr (kBytes == 2) {
      const int32_t value = static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
      out[i] = static_cast<float>(value < -32767 ? -32767 : value) / ArdvexPCMSampleCodecPolicy::int16Scale;
    } else {
      constexpr float kReciprocal = 1.0f / ArdvexPCMSampleCodecPolicy::int24Scale;
      // The three bytes at the top of a word, brought down with their sign.
      const int32_t value =
          static_cast<int32_t>(uint32_t{b[0]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 24) >> 8;
      out[i] = static_cast<float>(value < -8388607 ? -8388607 : value) * kReciprocal;
    }
  }
}

#if defined(__x86_64__)
// PCM24 four samples at a time: one 16-byte load spreads the twelve bytes of
// four samples into the top three bytes of four lanes, and an arithmetic
// shift brings them down sign-extended. The same floor and the same product
// with the reciprocal as the plain loop, so the same floats. Four bytes past
// the last sample are loaded: stops while they still lie in the payload and
// leaves the rest to the plain loop. Returns the samples done. Written out
// because the plain loop's three-byte groups need a byte shuffle SSE2 lacks
// (GCC leaves it scalar there), and built for AVX2 GCC's own shuffles of
// them took 1.4 times as long as this (360 samples: 122 against 87 ns).
__attribute__((target("ssse3"))) size_t decodeInt24Ssse3(const uint8_t* in, size_t n, float* out) {
  const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  const __m128i lowest = _mm_set1_epi32(-8388608);
  const __m128 reciprocal = _mm_set1_ps(1.0f / ArdvexPCMSampleCodecPolicy::int24Scale);
  size_t i = 0;
  for (; i + 4 <= n && 3 * i + 16 <= 3 * n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
    v = _mm_srai_epi32(_mm_shuffle_epi8(v, spread), 8);
    v = _mm_sub_epi32(v, _mm_cmpeq_epi32(v, lowest));  // -8388608 (all ones where equal) becomes -8388607
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(v), reciprocal));
  }
  return i;
}

const bool kHasSsse3 = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

void decodeInt16(std::span<const uint8_t> in, std::span<float> out) {
  decodeIntegerRun<2>(in.data(), out.size(), out.data());
}

void decodeInt24(std::span<const uint8_t> in, std::span<float> out) {
  size_t done = 0;
#if defined(__x86_64__)
  if (kHasSsse3) done = decodeInt24Ssse3(in.data(), out.size(), out.data());
#endif
  decodeIntegerRun<3>(in.data() + 3 * done, out.size() - done, out.data() + done);
}

}  // namespace

NativeAudioPacket::NativeAudioPacket(Fields f)
    : streamID_(f.streamID),
      sequenceNumber_(f.sequenceNumber),
      timestamp_(f.timestamp),
      codec_(f.codec),
      sampleRate_(f.sampleRate),
      frameCount_(f.frameCount),
      frameOffset_(f.frameOffset),
      channelOffset_(f.channelOffset),
      payloadChannelCount_(f.payloadChannelCount),
      audioSamples_(std::move(f.audioSamples)),
      opusPayloadData_(std::move(f.opusPayloadData)),
      voiceMode_(f.voiceMode),
      fecMode_(f.fecMode),
      sampleRateMismatch_(f.sampleRateMismatch),
      activityOverride_(f.activityOverride) {
  // The frame offset is normalised first so that the default payload frame
  // count (the rest of the block) is taken from the normalised offset.
  const int64_t frames = frameCount_;
  frameOffset_ = frames < 2 ? 0 : std::min(frames - 1, std::max<int64_t>(frameOffset_, 0));
  payloadFrameCount_ = f.payloadFrameCount.value_or(frames - frameOffset_);
  if (f.opusBlobRanges.size() <= ByteRangeList::kCapacity) {
    for (const ByteRange& r : f.opusBlobRanges) opusBlobRanges_.push_back(r);
  } else {
    opusPayloadData_ = DatagramBuffer();  // more ranges than channels: dropped below
  }
  normalize(f.samples);
}

void NativeAudioPacket::normalize(std::span<const float> samples) {
  const int64_t frames = frameCount_;
  frameOffset_ = frames < 2 ? 0 : std::min(frames - 1, std::max<int64_t>(frameOffset_, 0));
  payloadFrameCount_ = std::min(frames - frameOffset_, std::max<int64_t>(payloadFrameCount_, 0));
  channelOffset_ = std::clamp<int64_t>(channelOffset_, 0, maxChannels - 1);
  payloadChannelCount_ = std::min(maxChannels - channelOffset_, std::max<int64_t>(payloadChannelCount_, 0));

  if (codec_ != Codec::opus) {
    const int64_t n = payloadFrameCount_ * payloadChannelCount_;
    if (n == 0) {
      audioSamples_ = NativeAudioSamples();
    } else if (audioSamples_.count() != n) {
      audioSamples_ = NativeAudioSamples::initCopying(samples, n);
    }
    opusBlobRanges_.clear();
    opusPayloadData_ = DatagramBuffer();
    return;
  }

  audioSamples_ = NativeAudioSamples();
  // Ranges must lie inside the data, or the encoder would read past it: a
  // list that does not is dropped whole, like one of the wrong length.
  bool keep = static_cast<bool>(opusPayloadData_) &&
              opusBlobRanges_.size() == static_cast<size_t>(payloadChannelCount_);
  for (const ByteRange& r : opusBlobRanges_) {
    if (!keep) break;
    keep = r.lower <= r.upper && r.upper <= opusPayloadData_.size();
  }
  if (!keep) {
    opusBlobRanges_.clear();
    opusPayloadData_ = DatagramBuffer();
  }
}

int64_t NativeAudioPacket::encodedPayloadByteCount() const {
  if (codec_ != Codec::opus) return bytesPerSample(codec_) * payloadFrameCount_ * payloadChannelCount_;
  int64_t total = 0;
  for (int64_t i = 0; i < payloadChannelCount_; ++i) total += 2 + opusBlobLength(i);
  return total;
}

std::vector<uint8_t> NativeAudioPacket::encode() const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(encodedByteCount()));
  encodeInto(out);
  return out;
}

void NativeAudioPacket::encodeInto(std::vector<uint8_t>& buffer) const {
  const size_t base = buffer.size();
  buffer.resize(base + static_cast<size_t>(encodedByteCount()));
  const size_t written = encodeTo(std::span<uint8_t>(buffer).subspan(base));
  // Less than the count only when an Opus blob exceeds 65535 bytes and its
  // length field had to be cut.
  buffer.resize(base + written);
}

size_t NativeAudioPacket::encodeTo(std::span<uint8_t> out) const {
  const auto total = static_cast<size_t>(encodedByteCount());
  if (out.size() < total) return 0;
  ByteWriter w(out.first(headerSize));
  fillHeader(w, {streamID_, sequenceNumber_, codec_, sampleRate_, frameCount_, frameOffset_, payloadFrameCount_,
                 channelOffset_, payloadChannelCount_, timestamp_});
  ByteWriter payload(out.subspan(headerSize));
  if (codec_ == Codec::opus) {
    for (int64_t i = 0; i < payloadChannelCount_; ++i) {
      const auto blob = opusBlob(i).value_or(std::span<const uint8_t>());
      const size_t length = std::min<size_t>(blob.size(), 65535);
      payload.u16le(static_cast<uint16_t>(length));
      payload.bytes(blob.first(length));
    }
    return headerSize + payload.size();
  }
  writePayload(out.subspan(headerSize, total - headerSize));
  return total;
}

void NativeAudioPacket::writePayload(std::span<uint8_t> out) const {
  const size_t n = static_cast<size_t>(payloadFrameCount_ * payloadChannelCount_);
  const std::span<const float> held = audioSamples_.samples();
  // The invariants make held.size() == n; a buffer whose count was changed
  // behind the packet's back is padded with silence rather than overrun.
  const size_t have = std::min(n, held.size());
  const float* in = held.data();
  uint8_t* p = out.data();
  switch (codec_) {
    case Codec::pcm:
    case Codec::voice:
      for (size_t i = 0; i < have; ++i, p += 4) {
        const uint32_t bits = std::bit_cast<uint32_t>(in[i]);
        p[0] = static_cast<uint8_t>(bits);
        p[1] = static_cast<uint8_t>(bits >> 8);
        p[2] = static_cast<uint8_t>(bits >> 16);
        p[3] = static_cast<uint8_t>(bits >> 24);
      }
      std::memset(p, 0, 4 * (n - have));
      break;
    case Codec::pcm16:
    case Codec::pcm24: {
      // Converted a chunk at a time into a small stack array, then packed.
      constexpr size_t kChunk = 256;
      int32_t values[kChunk];
      const bool wide = codec_ == Codec::pcm24;
      for (size_t done = 0; done < have; done += kChunk) {
        const size_t count = std::min(kChunk, have - done);
        if (wide) {
          quantise<-8388608>(in + done, count, ArdvexPCMSampleCodecPolicy::int24Scale, values);
          for (size_t i = 0; i < count; ++i, p += 3) {
            const auto v = static_cast<uint32_t>(values[i]);
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
            p[2] = static_cast<uint8_t>(v >> 16);
          }
        } else {
          quantise<-32767>(in + done, count, ArdvexPCMSampleCodecPolicy::int16Scale, values);
          for (size_t i = 0; i < count; ++i, p += 2) {
            const auto v = static_cast<uint32_t>(values[i]);
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
          }
        }
      }
      std::memset(p, 0, static_cast<size_t>(bytesPerSample(codec_)) * (n - have));
      break;
    }
    case Codec::opus: break;
  }
}

size_t NativeAudioPacket::reserveHeader(std::vector<uint8_t>& buffer) {
  const size_t offset = buffer.size();
  buffer.resize(offset + headerSize, 0);
  return offset;
}

bool NativeAudioPacket::writeHeader(const HeaderFields& header, std::span<uint8_t> buffer, std::ptrdiff_t offset) {
  if (offset < 0 || buffer.size() < headerSize || static_cast<size_t>(offset) > buffer.size() - headerSize) {
    return false;
  }
  ByteWriter w(buffer.subspan(static_cast<size_t>(offset), headerSize));
  fillHeader(w, header);
  return true;
}

std::optional<NativeAudioPacket> NativeAudioPacket::decode(const DatagramBuffer& buffer, size_t lower, size_t upper) {
  return decodeRange(buffer.bytes(), lower, upper, &buffer);
}

std::optional<NativeAudioPacket> NativeAudioPacket::decode(std::span<const uint8_t> bytes, size_t lower,
                                                           size_t upper) {
  return decodeRange(bytes, lower, upper, nullptr);
}

std::optional<NativeAudioPacket> NativeAudioPacket::decodeRange(std::span<const uint8_t> whole, size_t lower,
                                                                size_t upper, const DatagramBuffer* shared) {
  // Blob ranges are 32-bit indices into `whole`; no datagram nears 4 GiB.
  if (lower > upper || upper > whole.size() || whole.size() > UINT32_MAX) return std::nullopt;
  if (upper - lower < headerSize) return std::nullopt;
  const std::span<const uint8_t> bytes = whole.subspan(lower, upper - lower);

  ByteReader r(bytes);
  if (r.u8() != formatVersion) return std::nullopt;  // a future version is refused, not guessed at
  const auto codec = codecFromWireCode(r.u8());
  if (!codec) return std::nullopt;
  NativeAudioPacket p;
  p.codec_ = *codec;
  p.channelOffset_ = r.u16le();
  p.streamID_ = r.u32le();
  p.sequenceNumber_ = r.u32le();
  p.timestamp_ = r.f64le();
  p.frameCount_ = r.u16le();
  p.payloadChannelCount_ = r.u16le();
  p.sampleRate_ = r.u32le();
  p.frameOffset_ = r.u16le();
  p.payloadFrameCount_ = r.u16le();
  if (!r.ok()) return std::nullopt;
  if (p.channelOffset_ + p.payloadChannelCount_ > maxChannels) return std::nullopt;
  if (p.frameOffset_ + p.payloadFrameCount_ > p.frameCount_) return std::nullopt;

  if (p.codec_ != Codec::opus) {
    const int64_t n = p.payloadFrameCount_ * p.payloadChannelCount_;
    // Exact length before touching the pool, so a lying header cannot make
    // the receive thread allocate or read past the datagram.
    if (static_cast<int64_t>(r.remaining()) != bytesPerSample(p.codec_) * n) return std::nullopt;
    if (n > 0) {
      // Every sample is written below: a reused buffer is not zeroed first.
      NativeAudioSampleBufferRef buffer = NativeAudioSampleBufferPool::shared().acquireToOverwrite(n);
      const std::span<float> out = buffer->writableSamples();
      const std::span<const uint8_t> in = r.rest();
      switch (p.codec_) {
        case Codec::pcm:
        case Codec::voice: decodeFloat32(in, out); break;
        case Codec::pcm16: decodeInt16(in, out); break;
        case Codec::pcm24: decodeInt24(in, out); break;
        case Codec::opus: break;
      }
      p.audioSamples_ = NativeAudioSamples(std::move(buffer));
    }
  } else {
    for (int64_t i = 0; i < p.payloadChannelCount_; ++i) {
      const size_t length = r.u16le();
      const size_t at = lower + r.offset();
      if (!r.skip(length)) return std::nullopt;
      p.opusBlobRanges_.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(at + length)});
    }
    if (!r.atEnd()) return std::nullopt;
    p.opusPayloadData_ = shared ? *shared : DatagramBuffer::copyOf(whole);
  }
  p.normalize({});
  return p;
}

ChannelActivityMask NativeAudioPacket::activityMask() const {
  if (activityOverride_) return *activityOverride_;
  ChannelActivityMask mask;
  if (codec_ != Codec::opus && payloadFrameCount_ >= 1 && payloadChannelCount_ >= 1) {
    const std::span<const float> samples = audioSamples_.samples();
    const auto frames = static_cast<size_t>(payloadFrameCount_);
    for (int64_t c = 0; c < payloadChannelCount_; ++c) {
      const size_t begin = static_cast<size_t>(c) * frames;
      const size_t end = std::min(begin + frames, samples.size());
      for (size_t i = begin; i < end; ++i) {
        if (std::fabs(samples[i]) > kActivityThreshold) {
          mask.setActive(channelOffset_ + c + 1, true);
          break;
        }
      }
    }
    return mask;
  }
  const int64_t carried = std::min<int64_t>(payloadChannelCount_, static_cast<int64_t>(opusBlobRanges_.size()));
  for (int64_t i = 0; i < carried; ++i) {
    if (opusBlobLength(i) >= 1) mask.setActive(channelOffset_ + i + 1, true);
  }
  return mask;
}

PacketStatus NativeAudioPacket::headerStatus() const {
  PacketStatus status;
  const bool partial = payloadChannelCount_ < maxChannels || payloadFrameCount_ < frameCount_ ||
                       channelOffset_ > 0 || frameOffset_ > 0;
  if (partial) {
    status.insert(PacketStatus::partial);
    if (frameOffset_ + payloadFrameCount_ >= frameCount_) status.insert(PacketStatus::lastPart);
  }
  if (!activityMask().isEmpty()) status.insert(PacketStatus::active);
  if (voiceMode_) status.insert(PacketStatus::voice);
  if (fecMode_) {
    status.insert(PacketStatus::fec);
  } else if (codec_ == Codec::voice) {
    status.insert(PacketStatus::voice);
  }
  return status;
}

int64_t NativeAudioPacket::opusBlobLength(int64_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= opusBlobRanges_.size()) return 0;
  return static_cast<int64_t>(opusBlobRanges_[static_cast<size_t>(i)].size());
}

std::optional<std::span<const uint8_t>> NativeAudioPacket::opusBlob(int64_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= opusBlobRanges_.size() || !opusPayloadData_) return std::nullopt;
  const ByteRange r = opusBlobRanges_[static_cast<size_t>(i)];
  return opusPayloadData_.bytes().subspan(r.lower, r.size());
}

bool NativeAudioPacket::operator==(const NativeAudioPacket& o) const {
  return streamID_ == o.streamID_ && sequenceNumber_ == o.sequenceNumber_ && timestamp_ == o.timestamp_ &&
         codec_ == o.codec_ && sampleRate_ == o.sampleRate_ && frameCount_ == o.frameCount_ &&
         frameOffset_ == o.frameOffset_ && payloadFrameCount_ == o.payloadFrameCount_ &&
         channelOffset_ == o.channelOffset_ && payloadChannelCount_ == o.payloadChannelCount_ &&
         audioSamples_ == o.audioSamples_ && opusBlobRanges_ == o.opusBlobRanges_ &&
         opusPayloadData_ == o.opusPayloadData_ && voiceMode_ == o.voiceMode_ && fecMode_ == o.fecMode_ &&
         sampleRateMismatch_ == o.sampleRateMismatch_ && activityOverride_ == o.activityOverride_;
}

}  // namespace ardvex::wire

#include "ArdvexCore/wire/NativeAudioPacket.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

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

void decodeFloat32(std::span<const uint8_t> in, std::span<float> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* b = in.data() + 4 * i;
    const uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    out[i] = std::bit_cast<float>(bits);
  }
}

void decodeInt16(std::span<const uint8_t> in, std::span<float> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* b = in.data() + 2 * i;
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
    // -32768 has no positive twin: it decodes as -1.0, like -32767.
    out[i] = std::max(static_cast<float>(value) / ArdvexPCMSampleCodecPolicy::int16Scale, -1.0f);
  }
}

void decodeInt24(std::span<const uint8_t> in, std::span<float> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* b = in.data() + 3 * i;
    const int32_t raw = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16);
    const int32_t value = (raw ^ 0x800000) - 0x800000;  // sign-extend bit 23
    out[i] = std::max(static_cast<float>(value) / ArdvexPCMSampleCodecPolicy::int24Scale, -1.0f);
  }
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
  const auto sample = [&](size_t i) { return i < held.size() ? held[i] : 0.0f; };
  uint8_t* p = out.data();
  switch (codec_) {
    case Codec::pcm:
    case Codec::voice:
      for (size_t i = 0; i < n; ++i, p += 4) {
        const uint32_t bits = std::bit_cast<uint32_t>(sample(i));
        p[0] = static_cast<uint8_t>(bits);
        p[1] = static_cast<uint8_t>(bits >> 8);
        p[2] = static_cast<uint8_t>(bits >> 16);
        p[3] = static_cast<uint8_t>(bits >> 24);
      }
      break;
    case Codec::pcm16:
      for (size_t i = 0; i < n; ++i, p += 2) {
        const auto v = static_cast<uint16_t>(ArdvexPCMSampleCodecPolicy::int16Sample(sample(i)));
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    case Codec::pcm24:
      for (size_t i = 0; i < n; ++i, p += 3) {
        const uint32_t v = ArdvexPCMSampleCodecPolicy::int24Sample(sample(i));
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
      }
      break;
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
      NativeAudioSampleBufferRef buffer = NativeAudioSampleBufferPool::shared().acquire(n, n);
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

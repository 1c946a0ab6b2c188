// Opus receive decoding: one mono decoder per stream, network channel and
// rate; the channels of a frame decoded in parallel on the decode pool; in-band
// FEC for a single lost sequence; deep redundancy where the library has it.

#include <algorithm>
#include <atomic>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/wire/NativeAudioSampleBufferPool.h"

namespace ardvex::engine {

namespace {
// Bounds both the span a single restore may cover and the redundancy the parser is asked for. With
// 480-frame sequences it allows 50 of them (50 * 480 = 24000); a longer gap is left unrestored.
constexpr int32_t kMaxDREDSamples = 24000;
}

// Decoders are made on first use and kept, because Opus carries prediction state from one frame to
// the next. The rate is part of the key, so a changed rate gets a decoder of its own. The map
// keeps ownership through a unique_ptr, so the raw pointer stays good while later inserts rehash
// the map.
OpusDecoder* CoreAudioPCMBridge::opusDecoder(uint32_t streamID, int64_t networkChannel, int64_t sampleRate) {
  const OpusDecoderKey key{streamID, networkChannel, sampleRate};
  if (const auto it = opusDecoders_.find(key); it != opusDecoders_.end()) return it->second.get();
  auto made = OpusDecoder::create(static_cast<int32_t>(sampleRate), 1);
  if (!made) return nullptr;  // the next packet tries again
  auto decoder = std::make_unique<OpusDecoder>(std::move(made).value());
  OpusDecoder* raw = decoder.get();
  opusDecoders_.emplace(key, std::move(decoder));
  // Past 1024 waiting reports the decoder is still made and returned, only not reported.
  if (opusDecoderCreatedReports_.size() < 1024) {
    opusDecoderCreatedReports_.push_back({streamID, networkChannel, sampleRate});
  }
  return raw;
}

// Wraps decoded samples as a PCM packet that keeps the input's place in its block but takes the
// given sequence and timestamp. The layout is clamped to the block and to 128 channels: with a
// block of 480, an offset of 240 and 480 decoded frames, 240 frames remain.
wire::NativeAudioPacket CoreAudioPCMBridge::makeDecodedPacket(const wire::NativeAudioPacket& input, uint32_t sequence,
                                                              double timestamp, wire::NativeAudioSampleBufferRef buffer,
                                                              int64_t channels, int64_t frames) {
  const int64_t frameCount = input.frameCount();
  // Stops at frameCount - 1, so a block of two or more frames keeps room for at least one; a
  // shorter block starts at 0.
  const int64_t frameOffset = frameCount < 2 ? 0 : std::min<int64_t>(frameCount - 1, std::max<int64_t>(input.frameOffset(), 0));
  const int64_t payloadFrames = std::max<int64_t>(std::min<int64_t>(frameCount - frameOffset, frames), 0);
  const int64_t channelOffset = std::min<int64_t>(std::max<int64_t>(input.channelOffset(), 0), 127);
  const int64_t payloadChannels = std::max<int64_t>(std::min<int64_t>(128 - channelOffset, channels), 0);
  wire::NativeAudioPacket::Fields f;
  f.streamID = input.streamID();
  f.sequenceNumber = sequence;
  f.timestamp = timestamp;
  f.codec = Codec::pcm;
  f.sampleRate = input.sampleRate();
  f.frameCount = input.frameCount();
  f.frameOffset = frameOffset;
  f.payloadFrameCount = payloadFrames;
  f.channelOffset = channelOffset;
  f.payloadChannelCount = payloadChannels;
  const int64_t clamped = payloadFrames * payloadChannels;
  // Samples lie channel after channel, each a run of the decoded frame count, so the buffer can be
  // handed over only if the clamp cut nothing.
  if (clamped == channels * frames) {
    f.audioSamples = wire::NativeAudioSamples(std::move(buffer));
  } else {
    // A packet reaching past channel 127 or its block: the decoded layout no
    // longer matches; it carries silence of the clamped size.
    buffer.reset();
    // With nothing left after the clamp no buffer is attached; callers test the sample count
    // before passing a packet on.
    if (clamped >= 1) f.audioSamples = wire::NativeAudioSamples(wire::NativeAudioSampleBufferPool::shared().acquire(clamped));
  }
  return wire::NativeAudioPacket(std::move(f));
}

// Decodes every channel of the packet, either as its own sequence or, with useFEC, as the one
// before it. One failing channel discards the whole frame. Each call moves the decoders' state on,
// so calls must follow sequence order.
std::optional<wire::NativeAudioPacket> CoreAudioPCMBridge::decodeOpusFrame(const wire::NativeAudioPacket& packet,
                                                                           uint32_t sequence, bool useFEC) {
  const int64_t frames = packet.payloadFrameCount();
  const int64_t channels = packet.payloadChannelCount();
  if (frames < 1 || channels < 1) return std::nullopt;
  std::array<OpusDecoder*, 128> decoders{};
  const int64_t n = std::min<int64_t>(channels, 128);
  for (int64_t i = 0; i < n; ++i) {
    // Looked up here, before the pool runs, because a lookup may insert into the map; the parallel
    // tasks then touch only their own decoder.
    decoders[static_cast<size_t>(i)] = opusDecoder(packet.streamID(), packet.channelOffset() + i, packet.sampleRate());
    if (!decoders[static_cast<size_t>(i)]) return std::nullopt;
  }
  auto buffer = wire::NativeAudioSampleBufferPool::shared().acquire(n * frames);
  float* samples = buffer->writableSamples().data();
  std::atomic<bool> failed{false};
  const auto ranges = packet.opusBlobRanges();
  const bool hasPayload = static_cast<bool>(packet.opusPayloadData());
  opusDecodePool_->run(static_cast<size_t>(n), [&](size_t i) {
    // Each task writes its own run of the buffer, so none needs a lock: at 480 frames, channel 1
    // starts at sample 480.
    std::span<float> out(samples + static_cast<int64_t>(i) * frames, static_cast<size_t>(frames));
    OpusResult<int32_t> result = int32_t{0};
    if (i < ranges.size() && ranges[i].size() > 0) {
      if (!hasPayload) return;  // silent, still decoded
      const auto blob = packet.opusBlob(static_cast<int64_t>(i));
      if (!blob) return;
      result = decoders[i]->decode(*blob, out, static_cast<int32_t>(frames), useFEC);
    } else {
      // Empty input asks Opus to conceal, which fills the channel and keeps its state in step with
      // the others.
      result = decoders[i]->decode({}, out, static_cast<int32_t>(frames), false);
    }
    if (!result) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load(std::memory_order_relaxed)) return std::nullopt;
  double timestamp = packet.timestamp();
  // A restored frame is dated back by its distance: taken from packet 101 at 1.000 s, sequence 100
  // with 480 frames at 48 kHz gets 0.990 s. The unsigned difference holds across the wrap.
  if (sequence != packet.sequenceNumber()) {
    timestamp -= static_cast<double>(frames) * static_cast<double>(packet.sequenceNumber() - sequence) /
                 static_cast<double>(std::max<int64_t>(packet.sampleRate(), 1));
  }
  return makeDecodedPacket(packet, sequence, timestamp, std::move(buffer), n, frames);
}

// Appends restored sequences before the packet's own, so output and decoder state both advance in
// order. A failed restore does not keep the packet itself from being decoded.
void CoreAudioPCMBridge::decodeOpusPacket(const wire::NativeAudioPacket& packet,
                                          std::vector<wire::NativeAudioPacket>& out) {
  ReceiveStreamState* stream = receiveStream(packet.streamID());
  const uint32_t sequence = packet.sequenceNumber();
  // Clamped because these index per-channel arrays; an offset of 128 or more leaves an empty range
  // and no gap recovery.
  const int64_t c0 = std::clamp<int64_t>(packet.channelOffset(), 0, 128);
  const int64_t c1 = std::min<int64_t>(c0 + packet.payloadChannelCount(), 128);
  // The last sequence every channel of this packet decoded, when they agree:
  // a sequence sent as several datagrams restores each channel group from
  // its own datagram's FEC.
  std::optional<uint32_t> last;
  if (stream && c1 > c0) {
    bool agree = true;
    for (int64_t c = c0; c < c1 && agree; ++c) {
      if (!stream->opusDecodedChannels.contains(c)) {
        agree = false;
      } else if (!last) {
        last = stream->lastOpusDecodedByChannel[static_cast<size_t>(c)];
      } else if (*last != stream->lastOpusDecodedByChannel[static_cast<size_t>(c)]) {
        agree = false;
      }
    }
    if (!agree) last.reset();
  }
  if (last) {
    // Unsigned, so 1 after 0xFFFFFFFF is a gap of 2. A duplicate gives 0 and an older packet a
    // huge value, and neither restores anything.
    const uint32_t gap = sequence - *last;
    // In-band FEC describes only the frame just before: with 41 decoded and 43 here, 42 comes out
    // of 43. Larger gaps, such as 41 to 45, go to deep redundancy for 42 to 44.
    if (packet.fecMode() && gap == 2) {
      if (auto r = decodeOpusFrame(packet, *last + 1, true); r && r->audioSamples().count() >= 1) {
        out.push_back(std::move(*r));
      }
    } else if (gap >= 3 && gap <= 0x7FFFFFFEu && packet.voiceMode()) {
      restoreOpusDREDRange(packet, *last + 1, sequence - 1, *stream, out);
    }
  }
  auto r = decodeOpusFrame(packet, sequence, false);
  // The records below stay as they were, so the next gap is still measured from the last sequence
  // that decoded.
  if (!r) return;
  if (r->audioSamples().count() >= 1) out.push_back(std::move(*r));
  if (stream) {
    // Written only after the restore above, which reads the previous pair to measure sequence
    // spacing.
    stream->lastOpusDecodedSequence = sequence;
    stream->lastOpusDecodedTimestamp = packet.timestamp();
    for (int64_t c = c0; c < c1; ++c) {
      stream->lastOpusDecodedByChannel[static_cast<size_t>(c)] = sequence;
      stream->opusDecodedChannels.set(c);
    }
  }
}

void CoreAudioPCMBridge::restoreOpusDREDRange(const wire::NativeAudioPacket& packet, uint32_t first, uint32_t last,
                                              ReceiveStreamState& stream, std::vector<wire::NativeAudioPacket>& out) {
  const int64_t frames = packet.payloadFrameCount();
  if (frames < 1 || packet.sampleRate() < 1) return;
  const uint32_t count = last - first + 1;
  if (count == 0 || count > 0x7FFFFFFEu) return;
  double f = static_cast<double>(frames);
  if (stream.lastOpusDecodedTimestamp && stream.lastOpusDecodedSequence &&
      packet.timestamp() > *stream.lastOpusDecodedTimestamp && packet.sequenceNumber() != *stream.lastOpusDecodedSequence) {
    // Spacing measured from the timestamps: 41 at 1.000 s and 45 at 1.040 s, at 48 kHz, give 1920
    // / 4 = 480 samples a sequence. Without an earlier, smaller timestamp the payload's frame
    // count serves.
    f = (packet.timestamp() - *stream.lastOpusDecodedTimestamp) * static_cast<double>(packet.sampleRate()) /
        static_cast<double>(static_cast<uint32_t>(packet.sequenceNumber() - *stream.lastOpusDecodedSequence));
  }
  const double total = f * static_cast<double>(count);
  // Phrased as a negated range so that NaN is refused too.
  if (!(total >= 1 && total <= kMaxDREDSamples)) return;
  if (!opusDREDParser_) {
    auto parser = OpusDREDDecoderState::create();
    if (!parser) return;
    opusDREDParser_.emplace(std::move(parser).value());
  }
  auto& state = opusDREDStateByStream_[stream.streamID];
  if (!state) {
    auto made = OpusDREDState::create();
    if (!made) {
      // Removes the empty slot the lookup just made; the next gap tries again.
      opusDREDStateByStream_.erase(stream.streamID);
      return;
    }
    state = std::make_unique<OpusDREDState>(std::move(made).value());
  }
  const auto blob = packet.opusBlob(0);
  if (!blob || blob->empty()) return;
  const auto parsed = opusDREDParser_->parse(*state, *blob, kMaxDREDSamples, static_cast<int32_t>(packet.sampleRate()));
  if (!parsed) return;
  const int32_t available = parsed.value();
  if (opusDecodeChannelScratch_.size() < static_cast<size_t>(frames)) opusDecodeChannelScratch_.assign(static_cast<size_t>(frames), 0.0f);
  const int64_t channels = std::min<int64_t>(packet.payloadChannelCount(), 128);
  for (uint32_t m = first;; ++m) {
    // How far back the sequence starts, in samples: from packet 45 at 480 each, 42 is 1440 back
    // and 44 is 480. Where the redundancy reaches back only 960, 42 is skipped while 43 and 44 are
    // still restored.
    const auto offset = static_cast<int32_t>(f * static_cast<double>(static_cast<uint32_t>(packet.sequenceNumber() - m)));
    if (available >= offset && channels >= 1) {
      auto buffer = wire::NativeAudioSampleBufferPool::shared().acquire(channels * frames);
      bool ok = true;
      for (int64_t i = 0; i < channels && ok; ++i) {
        OpusDecoder* decoder = opusDecoder(packet.streamID(), packet.channelOffset() + i, packet.sampleRate());
        if (!decoder) {
          ok = false;
          break;
        }
        const auto n = decoder->decodeDRED(*state, offset, opusDecodeChannelScratch_, static_cast<int32_t>(frames));
        if (!n) {
          ok = false;
          break;
        }
        std::copy_n(opusDecodeChannelScratch_.begin(), std::min<int64_t>(frames, n.value()),
                    buffer->writableSamples().begin() + i * frames);
      }
      if (ok) {
        const double ts = packet.timestamp() - static_cast<double>(frames) *
                                                   static_cast<double>(static_cast<uint32_t>(packet.sequenceNumber() - m)) /
                                                   static_cast<double>(packet.sampleRate());
        auto r = makeDecodedPacket(packet, m, ts, std::move(buffer), channels, frames);
        if (r.audioSamples().count() >= 1) out.push_back(std::move(r));
      }
    }
    // Tested at the bottom, for equality, because the range may wrap: from 0xFFFFFFFE to 1 an
    // ordered comparison would stop before the first pass.
    if (m == last) break;
  }
}

}  // namespace ardvex::engine

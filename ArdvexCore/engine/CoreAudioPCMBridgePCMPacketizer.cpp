// Per destination and block: gather the session's channels with gains and
// crossfades, accumulate one packet time, convert it to the session rate,
// and cut it into PCM datagrams. Outbound realtime thread, bridge lock held.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/PCMDatagramLayout.h"
#include "ArdvexCore/policies/ArdvexPCMSampleCodecPolicy.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/NativeClock.h"

namespace ardvex::engine {
namespace {

// Compared with the peak of one packet time, after gain and before pre-emphasis. The test is
// strict, and one channel above 0.0001 (-80 dB below full scale) marks its whole run of channels
// active.
constexpr float kLevelActivityThreshold = 0.0001f;
// The voice pre-emphasis coefficient; the receiver's de-emphasis
// y[n] = x[n] + 0.97 y[n-1] undoes it exactly.
constexpr float kVoicePreEmphasis = 0.97f;
// The samples start right after both headers, so this is at once the payload offset, the length
// zeroed in a new datagram and the least size retainKeyFromDatagram accepts.
constexpr size_t kHeaderBytes = wire::ArdvexPacket::headerSize + wire::NativeAudioPacket::headerSize;

// `count` samples in the codec's little-endian encoding; the codec is
// decided once per run, not per sample.
void writeSamples(Codec codec, const float* x, int64_t count, uint8_t* out) {
  // The bytes written per sample must equal PCMDatagramLayout::bytesPerSample for the same codec,
  // because buildPCMPackets sizes the datagram and steps from channel to channel by that figure.
  // Voice has no case of its own and takes the default, raw 32-bit floats, so pre-emphasised
  // values beyond 1.0 are not clipped.
  switch (codec) {
    case Codec::pcm16:
      for (int64_t j = 0; j < count; ++j, out += 2) {
        // Going through uint16_t keeps the two's complement bits: -2 becomes 0xFFFE and is stored
        // as FE FF.
        const auto v = static_cast<uint16_t>(ArdvexPCMSampleCodecPolicy::int16Sample(x[j]));
        out[0] = static_cast<uint8_t>(v);
        out[1] = static_cast<uint8_t>(v >> 8);
      }
      return;
    case Codec::pcm24:
      ArdvexPCMSampleCodecPolicy::writeInt24Run(x, count, out);
      return;
    default:
      for (int64_t j = 0; j < count; ++j, out += 4) {
        // The float's bits are sent unchanged, low byte first: 1.0f is 0x3F800000 and goes out as
        // 00 00 80 3F.
        const uint32_t v = std::bit_cast<uint32_t>(x[j]);
        out[0] = static_cast<uint8_t>(v);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v >> 16);
        out[3] = static_cast<uint8_t>(v >> 24);
      }
      return;
  }
}

}  // namespace

// One block may finish no packet time, one or several, and the rest waits in the accumulator for
// the next call. With sourceFrames staying at 240, a 512-frame block into an empty accumulator
// emits two packet times and leaves 32 frames.
void CoreAudioPCMBridge::processTransmitBlock(const native::RTFloatAudioBlock& block,
                                              TransmitDestinationRuntime& destination) {
  TransmitSessionRuntime& s = *destination.session;
  const PCMTransmitSessionConfig& config = destination.config;
  // Channels are spaced by capacity, not by sourceFrames, so a channel's place stays fixed when
  // the packet length changes from one packet time to the next.
  const int64_t stride = s.sourceFrameCapacity;
  int64_t consumed = 0;
  while (consumed < block.frameCount) {
    // Stops at the end of the packet time or of the block, whichever comes first. The loop moves
    // forward only while sourceFrames is above accumulatedFrames here, so nextSourceFrames has to
    // return a positive count.
    const int64_t n = std::min(s.sourceFrames - s.accumulatedFrames, block.frameCount - consumed);
    for (int c : destination.activeNetworkChannels) {
      if (c < 0 || c >= kChannels) continue;
      const auto ci = static_cast<size_t>(c);
      // sendMap is indexed by network channel and holds one-based capture channels: an entry of 3
      // reads capture channel 2, while 0 or a missing entry gives -1, meaning unmapped.
      const int capture = (ci < config.sendMap.size() ? config.sendMap[ci] : 0) - 1;
      // An unmapped channel is still active and still sent. Nothing is written for it, so it goes
      // out as the zeros clearActive left in its slot.
      if (capture < 0) continue;
      // A channel without a gain entry plays at unity, and the clamp means a gain can only
      // attenuate.
      const float gain = ci < config.sendGains.size() ? std::clamp(config.sendGains[ci], 0.0f, 1.0f) : 1.0f;
      // A mapped capture channel that this block does not carry gives a null source. Unlike an
      // unmapped channel it still runs the loop below, so a pending crossfade ends in silence
      // instead of a jump.
      const float* source = capture < block.channelCount() ? block.channelSamples(capture) + consumed : nullptr;
      float* out = s.accumulatorSamples.data() + c * stride + s.accumulatedFrames;
      float level = s.accumulatorLevels[ci];
      int32_t remaining = s.transitionRemaining[ci];
      float start = s.transitionStart[ci];
      int64_t j = 0;
      if (source && remaining == 0) {
        // No crossfade running (the usual case): four running levels, so
        // the maximum is not one chain of dependent steps a sample long.
        // Maxima taken in another order are the same maximum, and a NaN
        // sample leaves each as it leaves the one.
        std::array<float, 4> lanes{level, level, level, level};
        // Takes whole groups of four only. For n = 10 it handles samples 0 to 7, and the loop
        // below picks up 8 and 9 from the same j.
        for (; j + 4 <= n; j += 4) {
          for (size_t k = 0; k < lanes.size(); ++k) {
            const float x = gain * source[j + static_cast<int64_t>(k)];
            out[j + static_cast<int64_t>(k)] = x;
            lanes[k] = std::max(lanes[k], std::fabs(x));
          }
        }
        level = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
      }
      for (; j < n; ++j) {
        float x = source ? gain * source[j] : 0.0f;
        if (remaining > 0) {
          // The weight of the live signal rises in equal steps and reaches neither 0 nor 1. Were
          // kTransitionFrames 4, it would run 1/5, 2/5, 3/5, 4/5, and the next sample would be
          // fully live. start stays fixed during the ramp, and remaining is stored per channel, so
          // a ramp can span blocks and packet times.
          x = start + (static_cast<float>(kTransitionFrames + 1 - remaining) / static_cast<float>(kTransitionFrames + 1)) *
                          (x - start);
          if (--remaining == 0) start = x;
        }
        out[j] = x;
        level = std::max(level, std::fabs(x));
      }
      if (n > 0) {
        // Keeps the sample as sent to the accumulator, after gain and crossfade. With n at 0 there
        // would be no out[n - 1] to read.
        s.lastSamples[ci] = out[n - 1];
        s.lastSampleValid[ci] = true;
      }
      s.transitionRemaining[ci] = remaining;
      s.transitionStart[ci] = start;
      // Only the reported level is capped at 1.0; the samples themselves may exceed it. The level
      // is carried over until the packet time is complete, so it covers all the blocks that fed
      // it.
      s.accumulatorLevels[ci] = std::min(level, 1.0f);
    }
    consumed += n;
    s.accumulatedFrames += n;
    // n was the smaller of the two remainders, so an unfinished packet time means the block is
    // used up and the loop ends here.
    if (s.accumulatedFrames < s.sourceFrames) continue;

    // The fill must come before sourceFrames is replaced, since it has to cover the length just
    // used. Zeroing also matters because unmapped channels are never written, and because
    // pre-emphasis may have altered the accumulator in place.
    const auto clearActive = [&] {
      for (int c : destination.activeNetworkChannels) {
        if (c < 0 || c >= kChannels) continue;
        std::fill_n(s.accumulatorSamples.data() + c * stride, s.sourceFrames, 0.0f);
        s.accumulatorLevels[static_cast<size_t>(c)] = 0.0f;
      }
      s.accumulatedFrames = 0;
      s.sourceFrames = s.nextSourceFrames();
    };
    if (!resampleCaptureForSession(destination)) {
      clearActive();  // this packet time is lost; no sequence is used
      continue;
    }
    // Must be filled before emitTransmitPackets, which reads it for the active flag. Clearing it
    // first keeps levels of another destination's channels out of this packet time.
    captureLevelsScratch_.fill(0.0f);
    float peak = 0.0f;
    for (int c : destination.activeNetworkChannels) {
      if (c < 0 || c >= kChannels) continue;
      const auto ci = static_cast<size_t>(c);
      captureLevelsScratch_[ci] = s.accumulatorLevels[ci];
      // This maximum is not reset here, so it builds up over packet times and destinations.
      aggregateLevelsScratch_[ci] = std::max(aggregateLevelsScratch_[ci], s.accumulatorLevels[ci]);
      peak = std::max(peak, s.accumulatorLevels[ci]);
    }
    // Audio and levels count separately, and both counters advance after use. They advance even
    // when the emit call sends nothing, so a receiver sees a gap in the sequence.
    emitTransmitPackets(destination, s.sequence);
    queueLevelSend(s, config.streamID, s.levelSequence, config.sampleRate, captureLevelsScratch_);
    ++s.levelSequence;
    ++s.sequence;
    ++s.packetTimesEmitted;
    txInstrumentationPacketCount_.fetch_add(1, std::memory_order_relaxed);
    lastInputPeak_ = std::max(lastInputPeak_, peak);
    // Has to come last: without resampling, the PCM datagrams are encoded straight from the
    // accumulator.
    clearActive();
  }
}

// Returns true when packetFrames frames per active channel are ready to encode. Opus and converted
// audio lie in captureSamplesScratch_ at a stride of packetFrames; unconverted PCM stays in the
// accumulator at a stride of sourceFrameCapacity. On false the caller discards the accumulated
// packet time for every channel.
bool CoreAudioPCMBridge::resampleCaptureForSession(TransmitDestinationRuntime& destination) {
  TransmitSessionRuntime& s = *destination.session;
  if (destination.activeNetworkChannels.empty()) return false;
  const int64_t frames = s.packetFrames;
  // PCM at the capture rate is encoded straight from the accumulator
  // (buildPCMPackets): copying it here first would be one more pass over
  // every sample for nothing.
  if (!s.resamples && destination.config.codec != Codec::opus) return true;
  if (!s.resamples) {
    for (int c : destination.activeNetworkChannels) {
      if (c < 0 || c >= kChannels) continue;
      std::copy_n(s.accumulatorSamples.data() + c * s.sourceFrameCapacity, frames,
                  captureSamplesScratch_.data() + c * frames);
    }
    return true;
  }
  bool complete = true;
  for (int c : destination.activeNetworkChannels) {
    if (c < 0 || c >= kChannels) continue;
    // Three outcomes: no value is a failure, 0 means the converter is still holding its output,
    // and any other count means the channel is ready.
    const std::optional<int64_t> produced =
        s.convertChannel(c, s.accumulatorSamples.data() + c * s.sourceFrameCapacity, s.sourceFrames,
                         captureSamplesScratch_.data() + c * frames, frames);
    if (!produced) {
      resamplerFrameMismatchCount_.fetch_add(1, std::memory_order_relaxed);
      RealtimeReport report;
      report.kind = RealtimeReport::Kind::resamplerFrameMismatch;
      report.setSessionID(s.sessionID);
      report.channel = c;
      report.expectedFrames = frames;
      report.captureRate = s.captureSampleRate;
      report.sessionRate = s.sessionSampleRate;
      // Tells a converter that ran without giving the exact frame count from one that does not
      // exist for this channel.
      report.reason = s.hasConverter(c) ? RealtimeReport::ResamplerReason::convertExactReturnedNil
                                        : RealtimeReport::ResamplerReason::initFailed;
      realtimeReports_.push(report);
      return false;
    }
    // 0: the converter has not released this packet time yet. The other
    // channels still run so that every converter stays in step.
    if (*produced == 0) complete = false;
  }
  return complete;
}

void CoreAudioPCMBridge::emitTransmitPackets(TransmitDestinationRuntime& destination, uint32_t sequence) {
  TransmitSessionRuntime& s = *destination.session;
  const PCMTransmitSessionConfig& config = destination.config;
  // The floor of 1 keeps a zero or negative rate out of the divisions below.
  const double rate = static_cast<double>(std::max<int64_t>(config.sampleRate, 1));
  const double duration = static_cast<double>(s.packetFrames) / rate;
  const bool opus = config.codec == Codec::opus;
  // Opus packets of 2.5 ms or less go out twice. 120 frames at 48000 Hz is 2.5 ms and gives 2
  // copies; 240 frames is 5 ms and gives 1. The limit of 2.51 leaves room for rounding.
  const int copies = opus && static_cast<double>(s.packetFrames) * 1000.0 / rate <= 2.51 ? 2 : 1;
  // Asked for before the Opus size check, so it is called once per packet time even when nothing
  // is sent.
  const double releaseAt = nextEgressReleaseTime(s, duration);
  if (opus) {
    if (!isValidOpusFrameCount(config.packetFrameCount)) {
      // Nothing goes out, yet the sequences advance as for any packet time.
      char message[96];
      const int n = std::snprintf(message, sizeof message, "invalid Opus frame size %lld frames at %lld Hz",
                                  static_cast<long long>(config.packetFrameCount),
                                  static_cast<long long>(config.sampleRate));
      // Two numbers of 20 characters make a text of 78, so it always fits in message and n is its
      // true length. A negative n from snprintf becomes an empty view.
      reportOpusEncodeError(s, -1, std::string_view(message, static_cast<size_t>(std::max(n, 0))));
      return;
    }
    encodeOpusForDestination(destination, s.packetFrames, sequence, copies, releaseAt);
    return;
  }
  buildPCMPackets(destination, sequence, releaseAt);
}

// Splits the packet time two ways, into runs of channels and, within each run, into chunks of
// frames, with one datagram for each pair. All of them share one sequence number and differ in
// first channel or frame offset.
void CoreAudioPCMBridge::buildPCMPackets(TransmitDestinationRuntime& destination, uint32_t sequence, double releaseAt) {
  TransmitSessionRuntime& s = *destination.session;
  const PCMTransmitSessionConfig& config = destination.config;
  const int64_t frames = s.packetFrames;
  const int64_t b = PCMDatagramLayout::bytesPerSample(config.codec);
  const PCMDatagramLayout::Shape layout = PCMDatagramLayout::shape(b, frames);
  const int64_t fMax = layout.framesPerChunk;
  // The packet time: in the accumulator itself when nothing was converted
  // (resampleCaptureForSession left it there), else in the scratch the
  // converters wrote. Either is cleared once this packet time is out, so
  // the pre-emphasis below may work in place.
  float* const samples = s.resamples ? captureSamplesScratch_.data() : s.accumulatorSamples.data();
  // Must follow the same choice as samples: the scratch is packed at the packet length, the
  // accumulator at its capacity.
  const int64_t channelStride = s.resamples ? frames : s.sourceFrameCapacity;

  if (config.codec == Codec::voice) {
    // Pre-emphasis: the receiver de-emphasises voice, so send s[n] - 0.97 s[n-1].
    for (int c : destination.activeNetworkChannels) {
      if (c < 0 || c >= kChannels) continue;
      float* x = samples + c * channelStride;
      // The last input is carried over from the previous packet time, so the filter runs on
      // without a step at the seam.
      float previous = s.voicePreviousSamples[static_cast<size_t>(c)];
      for (int64_t j = 0; j < frames; ++j) {
        // Saved before x[j] is overwritten, since the next step needs the unfiltered value. A
        // steady 0.5 after silence becomes 0.5, 0.015, 0.015.
        const float input = x[j];
        x[j] = input - kVoicePreEmphasis * previous;
        previous = input;
      }
      s.voicePreviousSamples[static_cast<size_t>(c)] = previous;
    }
  }

  // Read once, so every datagram of this packet time carries the same timestamp.
  const double buildTime = packetBuildTime();
  wire::PacketStatus baseStatus;
  baseStatus.update(wire::PacketStatus::voice, config.codec == Codec::voice);
  baseStatus.update(wire::PacketStatus::sampleRateMismatch, config.sampleRate != s.captureSampleRate);

  const std::vector<int>& channels = destination.activeNetworkChannels;
  // runStart and runEnd index into channels, with runEnd excluded. Samples are later read at first
  // + k, so a run has to hold consecutive channel numbers.
  PCMDatagramLayout::forEachRun(channels, layout.channelsPerDatagram, [&](size_t runStart, size_t runEnd) {
    const int first = channels[runStart];
    if (first < 0 || first >= kChannels) return;
    const auto runChannels = static_cast<int64_t>(runEnd - runStart);
    bool active = false;
    for (size_t k = runStart; k < runEnd; ++k) {
      active = active || captureLevelsScratch_[static_cast<size_t>(channels[k])] > kLevelActivityThreshold;
    }
    // With 480 frames and an fMax of 200, the chunks are 200, 200 and 80 frames at offsets 0, 200
    // and 400.
    for (int64_t offset = 0; offset < frames; offset += fMax) {
      const int64_t chunk = std::min(frames - offset, fMax);
      const int64_t payloadBytes = runChannels * chunk * b;
      const auto total = static_cast<int64_t>(kHeaderBytes) + payloadBytes;
      // Only this chunk is dropped, counted and reported; the loop goes on with the others under
      // the same sequence number.
      if (total > kPacketBufferBytes) {
        outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
        RealtimeReport report;
        report.kind = RealtimeReport::Kind::pcmPacketTooLarge;
        report.setSessionID(s.sessionID);
        report.requiredBytes = total;
        report.capacityBytes = kPacketBufferBytes;
        realtimeReports_.push(report);
        continue;
      }
      wire::PacketStatus status = baseStatus;
      status.update(wire::PacketStatus::active, active);
      // Only a datagram holding all kChannels channels and the full packet time is not partial.
      // lastPart marks the chunk that ends the packet time, so when channels are split into
      // several runs, each run has its own lastPart.
      const bool fragment = offset > 0 || first > 0 || runChannels < kChannels || chunk < frames;
      status.update(wire::PacketStatus::partial, fragment);
      status.update(wire::PacketStatus::lastPart, fragment && offset + chunk == frames);

      // Built in its send-pool slot: the samples are encoded once, into the
      // datagram that goes out.
      PreparedDatagram datagram = outboundSendPool_.makeUnfilled(static_cast<size_t>(total));
      const std::span<uint8_t> buffer = datagram.writableBytes();
      // The payload is overwritten in full by writeSamples, so only the headers need zeroing,
      // which makes any header byte not set later go out as 0.
      std::memset(buffer.data(), 0, kHeaderBytes);
      AudioDatagramShape shape;
      shape.status = status;
      shape.codec = config.codec;
      shape.sequence = sequence;
      shape.time = buildTime;
      shape.frames = frames;
      shape.frameOffset = offset;
      shape.payloadFrames = chunk;
      shape.firstChannel = first;
      shape.channels = runChannels;
      writeAudioDatagramHeaders(buffer, config, shape);
      uint8_t* out = buffer.data() + kHeaderBytes;
      for (int64_t k = 0; k < runChannels; ++k) {
        // The payload is planar: a channel's whole chunk comes before the next channel's. With
        // pcm16 and 100 frames, the second channel starts 200 bytes into the payload.
        const float* x = samples + (first + k) * channelStride + offset;
        writeSamples(config.codec, x, chunk, out);
        out += chunk * b;
      }
      enqueueRetainedDatagram(std::move(datagram), 1, s, releaseAt);
    }
  });
}

// The datagram is retained once, however many copies are queued. One too short to yield a key is
// still sent, just not retained.
void CoreAudioPCMBridge::enqueueRetainedDatagram(PreparedDatagram datagram, int copies,
                                                 TransmitSessionRuntime& session, double releaseAt) {
  // Retained before it is queued: the queue takes the handle.
  if (const std::optional<RetainKey> key = retainKeyFromDatagram(datagram.bytes())) {
    session.retainBuffer.appendCopy(key->sequence, key->channelOffset, key->frameOffset, datagram.bytes(),
                                    session.endpointKey, TransmitSessionRuntime::kRetainWireBytes);
  }
  enqueuePreparedAudio(std::move(datagram), copies, session, releaseAt);
}

void CoreAudioPCMBridge::writeAudioDatagramHeaders(std::span<uint8_t> buffer, const PCMTransmitSessionConfig& config,
                                                   const AudioDatagramShape& shape) {
  wire::ArdvexPacketHeader header;
  header.packetType = wire::PacketType::audio;
  header.status = shape.status;
  // Capped at 127 in this header only; channelOffset in the audio header below carries the real
  // first channel.
  header.channel = static_cast<uint16_t>(std::min(shape.firstChannel, 127));
  header.timestampMillis = wire::NativeClock::millisFromSeconds(shape.time);
  header.sourceIndex = config.streamID;
  header.destinationIndex = config.destinationStreamID.value_or(config.streamID);
  header.sampleRate = static_cast<uint32_t>(config.sampleRate);
  header.sequenceNumber = shape.sequence;
  // The length counts everything after the outer header, so the audio header as well as the
  // samples. buffer must therefore span exactly the datagram and be no shorter than that header,
  // or the unsigned subtraction wraps.
  wire::ArdvexPacket::writeHeader(header, static_cast<int64_t>(buffer.size() - wire::ArdvexPacket::headerSize), buffer,
                                  0);
  wire::NativeAudioPacket::HeaderFields audio;
  audio.streamID = config.streamID;
  audio.sequenceNumber = shape.sequence;
  audio.codec = shape.codec;
  audio.sampleRate = config.sampleRate;
  // The length of the whole packet time, the same in each of its datagrams; payloadFrameCount is
  // the share this one carries.
  audio.frameCount = shape.frames;
  audio.frameOffset = shape.frameOffset;
  audio.payloadFrameCount = shape.payloadFrames;
  audio.channelOffset = shape.firstChannel;
  audio.payloadChannelCount = shape.channels;
  audio.timestamp = shape.time;
  wire::NativeAudioPacket::writeHeader(audio, buffer, static_cast<std::ptrdiff_t>(wire::ArdvexPacket::headerSize));
}

// Reads the key back from the finished bytes, so what is retained matches what is sent. The fixed
// offsets must follow the header layouts, and the last read ends at byte 66, which kHeaderBytes
// has to cover.
std::optional<CoreAudioPCMBridge::RetainKey> CoreAudioPCMBridge::retainKeyFromDatagram(
    std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderBytes) return std::nullopt;
  RetainKey key;
  key.sequence = wire::ArdvexPacket::readUInt32(44, datagram);
  key.channelOffset = wire::ArdvexPacket::readUInt16(38, datagram);
  key.frameOffset = wire::ArdvexPacket::readUInt16(64, datagram);
  return key;
}

}  // namespace ardvex::engine

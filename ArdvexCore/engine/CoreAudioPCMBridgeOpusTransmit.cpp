// One packet time of an Opus session: per-channel encoders made on first
// use, every channel encoded in parallel, the frames of adjacent channels
// packed into datagrams of at most 1103 payload bytes. Outbound realtime
// thread, bridge lock held; only the encoder creation and the encodes fan
// out to the pool's lanes, and the calling thread waits for them.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "ArdvexCore/wire/ArdvexPacket.h"

namespace ardvex::engine {
namespace {

// Turns one packet time of captured samples into Opus datagrams for one destination.
// encodeOpusForDestination picks the complexity, readies an encoder per channel, runs the encodes,
// then hands the frames to the packer, which flushes them in groups. The steps pass their results
// through opusScratch_, so they must run in that order and one destination at a time. A channel
// that fails in preparation or encoding withholds the whole packet time, while an oversized frame
// costs only its own channel. Errors, drops and encoder creations are queued as RealtimeReports,
// which reportOpusTransmitEvent later turns into status texts and log lines.
constexpr float kLevelActivityThreshold = 0.0001f;
// Comes to 68, the payload offset in the table above flushOpusPackedPacket. A packed datagram is
// therefore at most 1103 + 68 = 1171 bytes, and a single large entry at most 1355 + 68 = 1423.
constexpr size_t kHeaderBytes = wire::ArdvexPacket::headerSize + wire::NativeAudioPacket::headerSize;
// Payload bytes one datagram carries; a single channel whose entry (frame
// plus its 2-byte length) is larger travels alone up to the MTU limit.
constexpr int64_t kPackedPayloadBudget = 1103;
constexpr int64_t kMaxSingleEntryBytes = 1355;
constexpr int64_t kOpusMaxOutputBytes = 4000;
// libopus spends bits on in-band FEC only when it is told to expect loss, so zero here would leave
// the FEC setting without effect.
constexpr int32_t kPacketLossPercent = 10;
constexpr int64_t kInitialBufferSize = 4000;

// Monotonic, for measuring durations only; a change of the wall clock cannot distort the peaks
// taken from it.
double steadyMillis() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The configured rate is 64-bit and the encoder takes 32 bits. Clamping keeps a huge value from
// wrapping to a negative one, and turns zero or less into 1.
int32_t clampedBitrate(const PCMTransmitSessionConfig& config) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(config.opusBitratePerChannel, 1, std::numeric_limits<int32_t>::max()));
}

// A mono encoder with every setting a transmit channel starts with. Runs on
// the outbound thread or a pool lane; allocates the library state.
OpusResult<OpusEncoder> makeTransmitEncoder(const PCMTransmitSessionConfig& config, int32_t complexity) {
  const bool voice = config.voiceMode;
  OpusResult<OpusEncoder> made =
      OpusEncoder::create(static_cast<int32_t>(config.sampleRate), 1,
                          voice ? OpusApplication::voip : OpusApplication::audio);
  if (!made) return made;
  OpusEncoder& e = made.value();
  // Each setter runs only if the one before it succeeded, so the first error is the one returned
  // and a half-configured encoder is never handed out.
  OpusStatus status = e.setComplexity(complexity);
  if (status) status = e.setSignal(voice);
  if (status) status = e.setBitrate(clampedBitrate(config));
  // Voice gets a variable rate and, below, DTX for silence; other audio stays at a constant rate
  // with DTX off.
  if (status) status = e.setVBR(voice);
  if (status) status = e.setInbandFEC(true);
  if (status) status = e.setPacketLossPercent(kPacketLossPercent);
  if (status) status = e.setDTX(voice);
  if (!status) return status.error();
  // libopus 1.3 has no deep redundancy and refuses this; asked anyway so
  // that a library with it uses it.
  (void)e.setDREDDuration(voice ? 50 : 0);
  return made;
}

// Callers pass a view of the returned temporary, which lives only until the end of their
// statement, so the receiver must be done with the view by then.
OpusError::Text prefixed(std::string_view prefix, const OpusError& error) {
  OpusError::Text text;
  text.append(prefix).append(error.text().view());
  return text;
}

}  // namespace

// ---- Rules.

bool CoreAudioPCMBridge::isValidOpusFrameCount(int64_t frames) {
  // These are 2.5, 5, 10, 20, 40 and 60 ms at 48 kHz. The rule looks at the count alone and does
  // not scale it for other sample rates.
  return frames == 120 || frames == 240 || frames == 480 || frames == 960 || frames == 1920 || frames == 2880;
}

// Trades quality for encode time as packets get shorter and channels more numerous. At 48 kHz, 120
// frames are 2.5 ms: 16 channels give 0 and 15 give 2. With 240 frames (5 ms) 16 channels give 1;
// with 480 frames (10 ms) 32 channels give 3 and 31 give 5. Frame counts and rates below 1 are
// raised to 1, so the division is always defined.
int32_t CoreAudioPCMBridge::opusComplexity(const PCMTransmitSessionConfig& config) {
  if (config.voiceMode) return 7;
  const double frames = config.packetFrameCount < 2 ? 1000.0 : static_cast<double>(config.packetFrameCount) * 1000.0;
  const double ms = frames / static_cast<double>(std::max<int64_t>(config.sampleRate, 1));
  const auto n = static_cast<int64_t>(config.activeTransmitChannels.size());
  if (ms <= 2.51 && n >= 16) return 0;
  if (ms <= 5.0) return n <= 15 ? 2 : 1;
  if (n > 31 && ms <= 10.0) return 3;
  return 5;
}

// Room for one encoded frame: the bytes the bitrate yields in a packet time plus slack. 960 frames
// at 48 kHz and 96000 bit/s make 240 bytes, plus a quarter, 300. 120 frames at 64000 bit/s make
// 20, plus 32 is 52, raised to 64. The result never exceeds the capacity passed in, even for the
// floor of 64.
int64_t CoreAudioPCMBridge::opusMaxEncodedBytes(const PCMTransmitSessionConfig& config, int64_t capacity) {
  const double seconds = static_cast<double>(std::max<int64_t>(config.packetFrameCount, 1)) /
                         static_cast<double>(std::max<int64_t>(config.sampleRate, 1));
  const auto budget = static_cast<int64_t>(
      std::ceil(seconds * static_cast<double>(std::max<int64_t>(config.opusBitratePerChannel, 1)) * 0.125));
  // The two slack rules meet at a budget of 128, where a quarter is 32 as well.
  const int64_t slack = budget > 127 ? budget / 4 : 32;
  if (budget + slack < 64) return std::min<int64_t>(capacity, 64);
  return std::min({capacity, budget + slack, kOpusMaxOutputBytes});
}

// ---- One packet time.

void CoreAudioPCMBridge::encodeOpusForDestination(TransmitDestinationRuntime& destination, int64_t frames,
                                                  uint32_t sequence, int copies, double releaseAt) {
  OpusTransmitScratch& x = opusScratch_;
  const int32_t complexity = opusComplexity(destination.config);
  // Must precede the preparation loop, which takes the encoders made here out of the scratch.
  precreateOpusEncoders(destination, complexity);

  // Started after the parallel creation, so the preparation peak does not include the time the
  // pool spent making encoders.
  const double prepStart = steadyMillis();
  x.preparedCount = 0;
  x.createdChannels = {};
  bool complete = true;
  for (int c : destination.activeNetworkChannels) {
    const std::optional<PreparedOpusChannel> prepared = prepareOpusChannel(destination, c, frames, complexity);
    if (!prepared) {
      // The loop goes on after a failure, so the remaining channels still get their encoders and
      // report their own errors in this packet time.
      complete = false;
      continue;
    }
    x.prepared[x.preparedCount++] = *prepared;
  }
  // Pre-created encoders a failed channel never took (none in practice).
  for (size_t i = 0; i < x.missingCount; ++i) x.precreated[static_cast<size_t>(x.missingChannels[i])].reset();
  x.missingCount = 0;
  // Two 64-bit words, one bit per channel, let a single report cover every encoder made in this
  // call. It is pushed before the completeness check, so creations are reported even when another
  // channel failed.
  if (x.createdChannels[0] != 0 || x.createdChannels[1] != 0) {
    RealtimeReport report;
    report.kind = RealtimeReport::Kind::opusEncodersCreated;
    report.setSessionID(destination.session->sessionID);
    report.streamID = destination.config.streamID;
    report.opusChannels = x.createdChannels;
    report.opusVoice = destination.config.voiceMode;
    report.sessionRate = destination.config.sampleRate;
    report.bitrate = destination.config.opusBitratePerChannel;
    report.opusComplexity = complexity;
    realtimeReports_.push(report);
  }
  const double prepMs = steadyMillis() - prepStart;
  outboundEncodePrepPeakMsThisWindow_ = std::max(outboundEncodePrepPeakMsThisWindow_, prepMs);
  // Stops before any encoder has consumed samples, so a failed preparation does not advance the
  // state of the channels that were ready.
  if (!complete || x.preparedCount == 0) return;

  const double encodeStart = steadyMillis();
  const bool encoded = encodeOpusChannelsInParallel(destination, frames);
  outboundEncodeParallelPeakMsThisWindow_ =
      std::max(outboundEncodeParallelPeakMsThisWindow_, steadyMillis() - encodeStart);
  if (!encoded || x.encodedCount < x.preparedCount) return;

  packOpusChannels(destination, sequence, copies, releaseAt);
}

// Splits the encoded channels into datagrams, all with the same sequence and release time. Three
// adjacent channels with 400-byte frames have entries of 402: two make 804, a third would make
// 1206, so it opens a second datagram. A gap also splits: channels 0, 1 and 3 go as 0-1 and 3,
// because the header names only a first channel and a count.
void CoreAudioPCMBridge::packOpusChannels(TransmitDestinationRuntime& destination, uint32_t sequence, int copies,
                                          double releaseAt) {
  const OpusTransmitScratch& x = opusScratch_;
  // Adjacent channels share a datagram while their entries fit the budget.
  size_t groupFirst = 0;
  // The open group is the run of groupCount entries of x.encoded starting at groupFirst; a count
  // of zero means no group is open.
  size_t groupCount = 0;
  int64_t groupBytes = 0;
  for (size_t i = 0; i < x.encodedCount; ++i) {
    const EncodedOpusChannel& channel = x.encoded[i];
    const int64_t entry = channel.byteCount + 2;
    if (groupCount > 0) {
      const bool joins = entry <= kPackedPayloadBudget && groupBytes + entry <= kPackedPayloadBudget &&
                         channel.channelOffset ==
                             x.encoded[groupFirst].channelOffset + static_cast<int>(groupCount);
      if (joins) {
        ++groupCount;
        groupBytes += entry;
        continue;
      }
      flushOpusPackedPacket(destination, groupFirst, groupCount, groupBytes, sequence, copies, releaseAt);
      groupCount = 0;
      groupBytes = 0;
    }
    // No group is open at this point, so dropping this channel loses nothing else and the next
    // channel simply starts a new group.
    if (entry > kMaxSingleEntryBytes) {
      dropOversizedOpusChannel(channel, entry);
      continue;
    }
    // An entry of 1104 to 1355 bytes also starts a group here, but nothing can join it, since its
    // size is already over the packing budget.
    groupFirst = i;
    groupCount = 1;
    groupBytes = entry;
  }
  // Sends the last open group; when the final channel was dropped the count is zero and the flush
  // returns at once.
  flushOpusPackedPacket(destination, groupFirst, groupCount, groupBytes, sequence, copies, releaseAt);
}

// Builds missing encoders into scratch slots by channel number, while only the calling thread
// later moves them into the session. The lanes write those slots without a lock, so the active
// channel list must not name a channel twice.
void CoreAudioPCMBridge::precreateOpusEncoders(TransmitDestinationRuntime& destination, int32_t complexity) {
  OpusTransmitScratch& x = opusScratch_;
  const TransmitSessionRuntime& s = *destination.session;
  x.missingCount = 0;
  for (int c : destination.activeNetworkChannels) {
    if (c < 0 || c >= kChannels || s.opusEncoders[static_cast<size_t>(c)]) continue;
    x.missingChannels[x.missingCount++] = c;
  }
  // One encoder is made in preparation; a pool run would only add its wake-ups.
  if (x.missingCount < 2 || !opusEncodePool_) {
    x.missingCount = 0;
    return;
  }
  const PCMTransmitSessionConfig& config = destination.config;
  const auto create = [&x, &config, complexity](size_t i) {
    OpusResult<OpusEncoder> made = makeTransmitEncoder(config, complexity);
    // A failed one leaves its slot empty: preparation tries again and reports.
    if (made) x.precreated[static_cast<size_t>(x.missingChannels[i])].emplace(std::move(made).value());
  };
  opusEncodePool_->run(x.missingCount, create);
}

// Has three outcomes for a usable channel: the encoder already has the wanted settings, it is
// updated in place, or it is created. The encoder pointer returned refers to the session's own
// slot, so that slot must not be reset before the encode is over.
std::optional<PreparedOpusChannel> CoreAudioPCMBridge::prepareOpusChannel(TransmitDestinationRuntime& destination,
                                                                          int channel, int64_t frames,
                                                                          int32_t complexity) {
  TransmitSessionRuntime& s = *destination.session;
  const PCMTransmitSessionConfig& config = destination.config;
  TransmitCompressorRuntime* compressor =
      destination.ensureCompressorRuntime(channel, frames, config.opusBitratePerChannel, true, kInitialBufferSize);
  // Nothing is reported from here in this case, unlike the encoder failures below.
  if (!compressor) return std::nullopt;
  const auto c = static_cast<size_t>(channel);
  // Only these three settings are compared and updated on a living encoder. Application, sample
  // rate, VBR, signal type and DTX stay as they were at creation, so a new setting that may change
  // at run time has to be added here and to the update below.
  const OpusEncoderRuntimeConfig wanted{config.opusBitratePerChannel, true, complexity};
  std::optional<OpusEncoder>& encoder = s.opusEncoders[c];
  std::optional<OpusEncoderRuntimeConfig>& applied = s.opusEncoderConfigs[c];

  if (encoder) {
    // An empty applied value compares unequal, so an encoder with no recorded settings goes
    // through the update.
    if (applied == wanted) return PreparedOpusChannel{channel, compressor, &*encoder};
    OpusStatus status = encoder->setBitrate(clampedBitrate(config));
    if (status) status = encoder->setInbandFEC(true);
    if (status) status = encoder->setPacketLossPercent(kPacketLossPercent);
    if (status) status = encoder->setComplexity(complexity);
    if (!status) {
      reportOpusEncodeError(s, channel, prefixed("encoder config update failed: ", status.error()).view());
      return std::nullopt;
    }
    // Recorded only once every setter has succeeded; after a failure the old value stays and the
    // next packet time tries the update again.
    applied = wanted;
    compressor->bitratePerChannel = config.opusBitratePerChannel;
    compressor->fecEnabled = true;
    // Counts each update, also one where only the complexity differs, as when a 2.5 ms session
    // grows from 15 to 16 channels.
    ++compressor->bitrateChangeCount;
    return PreparedOpusChannel{channel, compressor, &*encoder};
  }

  std::optional<OpusEncoder>& precreated = opusScratch_.precreated[c];
  if (precreated) {
    encoder = std::move(precreated);
    // Moving out of an optional leaves it engaged, so without the reset the emptied encoder would
    // pass for a ready one the next time.
    precreated.reset();
  } else {
    OpusResult<OpusEncoder> made = makeTransmitEncoder(config, complexity);
    if (!made) {
      reportOpusEncodeError(s, channel, prefixed("encoder setup failed: ", made.error()).view());
      return std::nullopt;
    }
    encoder.emplace(std::move(made).value());
  }
  applied = wanted;
  ++compressor->createdEncoderCount;
  // Channel 70, for instance, sets bit 6 of word 1.
  opusScratch_.createdChannels[c / 64] |= uint64_t{1} << (c % 64);
  return PreparedOpusChannel{channel, compressor, &*encoder};
}

// Either fills x.encoded with every prepared channel and returns true, or leaves encodedCount at
// zero and returns false.
bool CoreAudioPCMBridge::encodeOpusChannelsInParallel(TransmitDestinationRuntime& destination, int64_t frames) {
  OpusTransmitScratch& x = opusScratch_;
  const size_t count = x.preparedCount;
  // Bounded by the compressor's packet buffer, because the output span below is cut to this length
  // without a further check.
  const auto maxBytes = static_cast<size_t>(
      opusMaxEncodedBytes(destination.config, TransmitCompressorRuntime::kPacketBufferBytes));
  const double stamp = now();
  const float* samples = captureSamplesScratch_.data();
  // Each index touches only its own channel's encoder, compressor and
  // result slots; the samples are read-only while the lanes run.
  const auto encodeOne = [&x, frames, maxBytes, stamp, samples](size_t i) {
    const PreparedOpusChannel& p = x.prepared[i];
    // The scratch outlives the call, so the result slots are cleared of the previous packet time's
    // values first.
    x.failed[i] = false;
    x.byteCounts[i] = 0;
    TransmitCompressorRuntime& compressor = *p.compressor;
    // On success the slot stays reserved past this function, as the encoded bytes wait in the
    // compressor's buffer until the flush copies them.
    if (!compressor.reservePendingSlot(frames)) {
      x.failed[i] = true;
      x.failures[i] = OpusError::Text{};
      x.failures[i].append("compressor buffer unavailable");
      return;
    }
    compressor.lastTimeStampBase = stamp;
    ++compressor.sendSequence;
    // The samples lie channel after channel, each with exactly this many frames: with 480 frames,
    // channel 3 starts at sample 1440.
    const std::span<const float> pcm(samples + static_cast<int64_t>(p.channelOffset) * frames,
                                     static_cast<size_t>(frames));
    const OpusResult<int32_t> result =
        p.encoder->encode(pcm, static_cast<int32_t>(frames), std::span<uint8_t>(compressor.audioPacket.data(), maxBytes));
    // A result of zero bytes counts as a failure too, since there is no frame to pack.
    if (!result || result.value() == 0) {
      x.failed[i] = true;
      if (!result) {
        x.failures[i] = prefixed("encode failed: ", result.error());
      } else {
        x.failures[i] = OpusError::Text{};
        x.failures[i].append("encoder returned empty frame");
      }
      compressor.releasePendingSlot();
      return;
    }
    x.byteCounts[i] = result.value();
  };
  if (opusEncodePool_) {
    opusEncodePool_->run(count, encodeOne);
  } else {
    for (size_t i = 0; i < count; ++i) encodeOne(i);
  }

  bool anyFailed = false;
  // Reported after the lanes have finished, because the report queue and the set of known errors
  // are shared state that the lanes must not touch.
  for (size_t i = 0; i < count; ++i) {
    if (!x.failed[i]) continue;
    anyFailed = true;
    reportOpusEncodeError(*destination.session, x.prepared[i].channelOffset, x.failures[i].view());
  }
  // Cleared before the early return, so the caller cannot mistake the previous packet time's
  // frames for new ones.
  x.encodedCount = 0;
  if (anyFailed) return false;
  // Keeps the order of preparation, on which the packer's test for adjacent channels depends.
  for (size_t i = 0; i < count; ++i) {
    x.encoded[x.encodedCount++] = EncodedOpusChannel{x.prepared[i].channelOffset, x.prepared[i].compressor,
                                                     x.byteCounts[i]};
  }
  return true;
}

// ---- Packing.

//  0  4  "ARX1"                         36  1  audio header version, 1
//  4  1  packet type, audio             37  1  codec, 3 (Opus)
//  5  1  status                         38  2  first channel, at most 127
//  6  2  first channel, at most 127     40  4  stream ID
//  8  8  packing time, ms               44  4  sequence
// 16  4  stream ID                      48  8  packing time, seconds (f64)
// 20  4  destination stream ID          56  2  packet frames
// 24  4  session rate                   58  2  channels in the datagram
// 28  4  sequence                       60  4  session rate, at least 1
// 32  4  32 + Opus payload bytes        64  2  frame offset, 0
//                                       66  2  packet frames
// 68  …  per channel in order: u16 byte count, then the channel's frame
void CoreAudioPCMBridge::flushOpusPackedPacket(TransmitDestinationRuntime& destination, size_t first, size_t count,
                                               int64_t expectedBytes, uint32_t sequence, int copies,
                                               double releaseAt) {
  if (count == 0) return;
  OpusTransmitScratch& x = opusScratch_;
  TransmitSessionRuntime& s = *destination.session;
  const PCMTransmitSessionConfig& config = destination.config;
  const std::span<const EncodedOpusChannel> group(x.encoded.data() + first, count);

  // Every Opus datagram carries these three flags, whether or not the packet time was split.
  wire::PacketStatus status{wire::PacketStatus::partial, wire::PacketStatus::lastPart, wire::PacketStatus::fec};
  status.update(wire::PacketStatus::voice, config.voiceMode);
  status.update(wire::PacketStatus::sampleRateMismatch, config.sampleRate != s.captureSampleRate);
  for (const EncodedOpusChannel& c : group) {
    // One channel above the threshold marks the whole datagram as active.
    if (captureLevelsScratch_[static_cast<size_t>(c.channelOffset)] > kLevelActivityThreshold) {
      status.insert(wire::PacketStatus::active);
    }
  }

  // Assemble the payload, checking it against what the grouping counted.
  std::optional<RealtimeReport::OpusDropReason> failure;
  int64_t payloadBytes = 0;
  for (const EncodedOpusChannel& c : group) {
    // The length field has 16 bits, and the comparison with the expected size stops the copy
    // before it can run past what the grouping counted.
    if (c.byteCount > 65535 || c.byteCount > TransmitCompressorRuntime::kPacketBufferBytes ||
        payloadBytes + 2 + c.byteCount > expectedBytes) {
      failure = RealtimeReport::OpusDropReason::assemblyFailed;
      break;
    }
    uint8_t* out = x.payload.data() + payloadBytes;
    // Low byte first: a frame of 300 bytes is written as 0x2C, 0x01.
    out[0] = static_cast<uint8_t>(c.byteCount);
    out[1] = static_cast<uint8_t>(c.byteCount >> 8);
    std::memcpy(out + 2, c.compressor->audioPacket.data(), static_cast<size_t>(c.byteCount));
    payloadBytes += 2 + c.byteCount;
  }
  if (!failure && payloadBytes != expectedBytes) failure = RealtimeReport::OpusDropReason::assemblyFailed;
  if (!failure && static_cast<int64_t>(kHeaderBytes) + payloadBytes > kPacketBufferBytes) {
    failure = RealtimeReport::OpusDropReason::bufferTooSmall;
  }

  if (failure) {
    outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
    RealtimeReport report;
    report.kind = RealtimeReport::Kind::opusPacketDropped;
    report.opusDropReason = *failure;
    report.setSessionID(s.sessionID);
    realtimeReports_.push(report);
  } else {
    const double packingTime = packetBuildTime();
    // Two channels with 400-byte frames give 68 + 804 = 872 bytes.
    const auto total = static_cast<int64_t>(kHeaderBytes) + payloadBytes;
    const std::span<uint8_t> buffer(packetScratch_.data(), static_cast<size_t>(total));
    AudioDatagramShape shape;
    shape.status = status;
    shape.codec = Codec::opus;
    shape.sequence = sequence;
    shape.time = packingTime;
    shape.frames = s.packetFrames;
    shape.payloadFrames = s.packetFrames;
    // The group holds consecutive channels, so this and the count are enough for a receiver to
    // place every frame.
    shape.firstChannel = group.front().channelOffset;
    shape.channels = static_cast<int64_t>(count);
    writeAudioDatagramHeaders(buffer, config, shape);
    std::memcpy(buffer.data() + kHeaderBytes, x.payload.data(), static_cast<size_t>(payloadBytes));
    enqueueRetainedDatagram(outboundSendPool_.makeDatagram(buffer), copies, s, releaseAt);
  }
  // Reached after a drop as well as after a send, and only once the frames have been copied out of
  // the compressors' buffers.
  for (const EncodedOpusChannel& c : group) c.compressor->releasePendingSlot();
}

// The size reported includes the 2-byte length: a frame of 1353 bytes makes an entry of 1355 and
// still travels, one of 1354 is dropped. The other channels of the packet time are sent
// regardless.
void CoreAudioPCMBridge::dropOversizedOpusChannel(const EncodedOpusChannel& channel, int64_t entryBytes) {
  outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
  RealtimeReport report;
  report.kind = RealtimeReport::Kind::opusPacketDropped;
  report.opusDropReason = RealtimeReport::OpusDropReason::exceedsMTU;
  report.setSessionID(channel.compressor->sessionID);
  report.channel = channel.channelOffset;
  report.requiredBytes = entryBytes;
  report.capacityBytes = kMaxSingleEntryBytes;
  realtimeReports_.push(report);
  channel.compressor->releasePendingSlot();
}

// ---- Reports.

void CoreAudioPCMBridge::reportOpusEncodeError(const TransmitSessionRuntime& session, int channel,
                                               std::string_view message) {
  RealtimeReport report;
  report.kind = RealtimeReport::Kind::opusEncodeError;
  report.setSessionID(session.sessionID);
  report.channel = channel;
  report.setMessage(message);
  // The key as the tick stores it, composed without allocating.
  std::array<char, RealtimeReport::kSessionIDBytes + 16 + 160> key{};
  size_t length = 0;
  const auto append = [&key, &length](std::string_view part) {
    // Cuts the part to the space left, so an overlong key is shortened instead of overrunning the
    // array.
    const size_t n = std::min(part.size(), key.size() - length);
    std::memcpy(key.data() + length, part.data(), n);
    length += n;
  };
  // Composed from the report's own views, the same ones the tick reads, so that both arrive at one
  // key, such as "S:ch1:encode failed: ..." for session S and channel 0.
  append(report.sessionIDView());
  if (channel < 0) {
    append(":route:");
  } else {
    char scope[24];
    const int n = std::snprintf(scope, sizeof scope, ":ch%d:", channel + 1);
    // snprintf returns a negative number on error, which would become an enormous length in the
    // cast.
    append(std::string_view(scope, static_cast<size_t>(std::max(n, 0))));
  }
  append(report.messageView());
  // Reads a set that the tick changes under the bridge lock, so callers must hold that lock.
  if (reportedOpusEncodeErrors_.contains(std::string_view(key.data(), length))) return;
  // A failure repeats every packet time until the tick has recorded it.
  const bool queued = realtimeReports_.containsIf([&report](const RealtimeReport& r) {
    return r.kind == report.kind && r.channel == report.channel && r.sessionIDView() == report.sessionIDView() &&
           r.messageView() == report.messageView();
  });
  if (!queued) realtimeReports_.push(report);
}

// Does the string building, logging and callbacks that the outbound thread leaves to the tick. It
// takes the bridge lock itself, so it must be called without it.
void CoreAudioPCMBridge::reportOpusTransmitEvent(const RealtimeReport& r) {
  const std::string session(r.sessionIDView());
  switch (r.kind) {
    case RealtimeReport::Kind::opusEncodeError: {
      const std::string scope = r.channel < 0 ? std::string("route") : "ch" + std::to_string(r.channel + 1);
      const std::string message(r.messageView());
      bool first = false;
      {
        std::lock_guard guard(lock_);
        // The insert tells whether this session, channel and message are new. The lock ends with
        // this block, so the status callback runs without it.
        first = reportedOpusEncodeErrors_.insert(session + ":" + scope + ":" + message).second;
      }
      if (!first) return;
      // Counted here, once per distinct error, and not each time the encode fails.
      outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
      if (onStatus) onStatus("Opus " + scope + " disabled for " + session + ": " + message);
      return;
    }
    case RealtimeReport::Kind::opusEncodersCreated: {
      char line[256];
      for (size_t c = 0; c < static_cast<size_t>(kChannels); ++c) {
        // Writes one line per set bit. The channel number in the log counts from 0, whereas the
        // status texts count from 1, so channel 2 here is ch3 there.
        if ((r.opusChannels[c / 64] >> (c % 64) & 1u) == 0) continue;
        std::snprintf(line, sizeof line,
                      "event=opus-encoder-created stream=%u channel=%zu mode=%s sampleRate=%lld bitrate=%lld "
                      "fec=true dred=%d complexity=%d",
                      r.streamID, c, r.opusVoice ? "voice" : "audio", static_cast<long long>(r.sessionRate),
                      static_cast<long long>(r.bitrate), r.opusVoice ? 50 : 0, r.opusComplexity);
        FileLogger::shared().log(line, "CodecLifecycle");
      }
      return;
    }
    // Drops are not deduplicated: each one gives a status text. They were already added to the
    // overflow count when they happened, so nothing is counted again here.
    case RealtimeReport::Kind::opusPacketDropped:
      if (!onStatus) return;
      switch (r.opusDropReason) {
        case RealtimeReport::OpusDropReason::exceedsMTU:
          onStatus("Opus packet dropped: encoded channel " + std::to_string(r.requiredBytes) +
                   "B exceeds MTU datagram limit " + std::to_string(r.capacityBytes) + "B");
          return;
        case RealtimeReport::OpusDropReason::assemblyFailed:
          onStatus("Opus packet dropped: packed packet assembly failed");
          return;
        case RealtimeReport::OpusDropReason::bufferTooSmall:
          onStatus("Opus packet dropped: packed packet buffer too small");
          return;
      }
      return;
    default:
      return;
  }
}

}  // namespace ardvex::engine

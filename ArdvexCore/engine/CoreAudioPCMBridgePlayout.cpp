// Playout writes: one released sequence becomes one block at the playback
// rate (fragments merged, converted with a carried remainder), placed on the
// stream's playout timeline at the position its sequence implies, and
// appended to the per-channel rings. Bridge lock held, on the drain's thread.

#include <algorithm>
#include <array>
#include <cmath>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/native/BandLimitedReader.h"
#include "ArdvexCore/policies/ResamplingMathPolicy.h"
#include "ArdvexCore/wire/NativeAudioSampleBufferPool.h"

namespace ardvex::engine {

namespace {

// The channels [first, end) a packet carries, clipped to 0...127.
std::pair<int64_t, int64_t> carriedChannels(const wire::NativeAudioPacket& p) {
  return {std::max<int64_t>(p.channelOffset(), 0), std::min<int64_t>(p.channelOffset() + p.payloadChannelCount(), 128)};
}

}  // namespace

int64_t CoreAudioPCMBridge::carriedPlaybackFrameCount(ReceiveStreamState& stream, int64_t frames, int64_t sourceRate) {
  const int64_t target = playbackSampleRate_;
  if (sourceRate < 1 || target < 1 || sourceRate == target || frames < 1) return std::max<int64_t>(frames, 0);
  // One remainder per stream: a new rate starts it again.
  if (stream.playoutCarryRate != sourceRate || stream.playoutCarryTarget != target) {
    stream.playoutCarry = 0;
    stream.playoutCarryRate = sourceRate;
    stream.playoutCarryTarget = target;
  }
  const int64_t total = frames * target + stream.playoutCarry;
  const int64_t out = total / sourceRate;
  stream.playoutCarry = total - out * sourceRate;
  return std::max<int64_t>(out, 1);
}

wire::NativeAudioPacket CoreAudioPCMBridge::resamplePacketToPlaybackRate(wire::NativeAudioPacket packet,
                                                                         int64_t targetFrames,
                                                                         ReceiveStreamState& stream) {
  const int64_t rate = packet.sampleRate();
  const int64_t target = playbackSampleRate_;
  const int64_t channels = packet.payloadChannelCount();
  const int64_t frames = packet.payloadFrameCount();
  if (rate < 1 || target < 1 || rate == target || frames < 1 || channels < 1 || targetFrames < 1) return packet;
  if (stream.playoutConverterRate != rate || stream.playoutConverterTarget != target) {
    // No converter for this rate yet: ask for one (made off the realtime
    // threads) and let the packet pass at its own rate meanwhile.
    if (stream.wantedConverterRate != rate) stream.wantedConverterRate = rate;
    receiveGrowthRequested_.store(true, std::memory_order_release);
    return packet;
  }
  const auto input = packet.audioSamples().samples();
  if (static_cast<int64_t>(input.size()) < channels * frames) return packet;
  const int64_t stride = targetFrames + 16;
  auto storage = wire::NativeAudioSampleBufferPool::shared().acquire(channels * stride);
  if (!storage) return packet;
  std::span<float> out = storage->writableSamples();
  const ReceiveChannelMask routed = routedReceiveChannels(packet.streamID());
  std::optional<int64_t> produced;
  for (int64_t i = 0; i < channels; ++i) {
    const int64_t channel = packet.channelOffset() + i;
    // Only routed channels are ever filed; the others stay silent.
    if (!routed.contains(channel)) continue;
    VResampler* converter = stream.playoutConverters[static_cast<size_t>(channel)].get();
    if (!converter || converter->inputCapacity < frames) return packet;
    const auto got = converter->convertExact(input, i * frames, frames, out, i * stride, targetFrames);
    if (!got) return packet;
    produced = std::min(produced.value_or(*got), *got);
  }
  int64_t n = produced.value_or(targetFrames);
  if (n < 1) {
    std::fill(out.begin(), out.end(), 0.0f);
    n = targetFrames;
  }
  for (int64_t i = 1; i < channels; ++i) {
    std::copy_n(out.begin() + i * stride, n, out.begin() + i * n);
  }
  wire::NativeAudioPacket::Fields f;
  f.streamID = packet.streamID();
  f.sequenceNumber = packet.sequenceNumber();
  f.timestamp = packet.timestamp();
  f.codec = packet.codec();
  f.sampleRate = target;
  if (packet.frameOffset() == 0 && packet.payloadFrameCount() == packet.frameCount()) {
    f.frameCount = static_cast<uint16_t>(std::min<int64_t>(n, 65535));
    f.frameOffset = 0;
    f.payloadFrameCount = f.frameCount;
  } else {
    f.frameCount = static_cast<uint16_t>(
        std::min<int64_t>(ResamplingMathPolicy::convertedFrameCount(packet.frameCount(), rate, target), 65535));
    f.frameOffset = std::clamp<int64_t>(
        ResamplingMathPolicy::convertedFrameCountAllowingZero(packet.frameOffset(), rate, target), 0, f.frameCount - 1);
    f.payloadFrameCount = std::min<int64_t>(n, f.frameCount - f.frameOffset);
  }
  f.channelOffset = std::clamp<int64_t>(packet.channelOffset(), 0, 127);
  f.payloadChannelCount = std::min<int64_t>(channels, 128 - f.channelOffset);
  storage->setCount(std::min<int64_t>(f.payloadChannelCount * *f.payloadFrameCount, storage->capacity()));
  f.audioSamples = wire::NativeAudioSamples(std::move(storage));
  recycleSampleBuffers(packet);
  return wire::NativeAudioPacket(std::move(f));
}

std::span<wire::NativeAudioPacket> CoreAudioPCMBridge::convertAssemblyToPlaybackRate(
    std::span<wire::NativeAudioPacket> packets, bool& madeNewStorage) {
  madeNewStorage = false;
  if (packets.empty()) return packets;
  const uint32_t streamID = packets.front().streamID();
  int64_t sourceRate = 0;
  int64_t maxFrames = 0;
  for (const auto& p : packets) {
    if (sourceRate < 1 && p.sampleRate() >= 1) sourceRate = p.sampleRate();
    maxFrames = std::max<int64_t>(maxFrames, p.frameCount());
  }
  ReceiveStreamState* stream = receiveStream(streamID);
  ReceiveSourceRuntime* source = receiveSource(streamID);
  if (source && maxFrames >= 1) {
    source->epochSourceRate = std::max<int64_t>(sourceRate >= 1 ? sourceRate : playbackSampleRate_, 1);
    source->epochSourceFrames = maxFrames;
    source->epochCandidateCarry = stream && stream->playoutCarryRate == sourceRate &&
                                          stream->playoutCarryTarget == playbackSampleRate_
                                      ? stream->playoutCarry
                                      : 0;
  }
  const bool differs = std::any_of(packets.begin(), packets.end(), [&](const wire::NativeAudioPacket& p) {
    return p.sampleRate() >= 1 && p.sampleRate() != playbackSampleRate_;
  });
  if (playbackSampleRate_ < 1 || !differs || !stream) return packets;
  // A synchronised source's ring takes the stream at its own rate where its
  // reader's filter converts it: one filter, not this one and that one.
  if (source && playoutRingRate(*source, sourceRate) == sourceRate) return packets;
  const int64_t target = carriedPlaybackFrameCount(*stream, maxFrames, sourceRate);
  convertedPacketsScratch_.clear();
  // Groups by channel offset, in the order their first packet comes.
  for (size_t g = 0; g < packets.size(); ++g) {
    const wire::NativeAudioPacket& templ = packets[g];
    bool seen = false;
    for (size_t k = 0; k < g && !seen; ++k) seen = packets[k].channelOffset() == templ.channelOffset();
    if (seen) continue;
    const int64_t channels = templ.payloadChannelCount();
    int64_t full = 0;
    double timestamp = 0;
    for (size_t k = g; k < packets.size(); ++k) {
      if (packets[k].channelOffset() != templ.channelOffset()) continue;
      full = std::max<int64_t>(full, packets[k].frameCount());
      if (packets[k].timestamp() > 0 && (timestamp <= 0 || packets[k].timestamp() < timestamp)) {
        timestamp = packets[k].timestamp();
      }
    }
    if (channels < 1 || full < 1) continue;
    auto merged = wire::NativeAudioSampleBufferPool::shared().acquire(channels * full);
    if (!merged) continue;
    std::span<float> dst = merged->writableSamples();
    for (size_t k = g; k < packets.size(); ++k) {
      const auto& p = packets[k];
      if (p.channelOffset() != templ.channelOffset() || p.payloadFrameCount() < 1 || p.frameOffset() < 0 ||
          p.frameOffset() + p.payloadFrameCount() > full || p.payloadChannelCount() != channels) {
        continue;
      }
      const auto src = p.audioSamples().samples();
      for (int64_t ch = 0; ch < channels; ++ch) {
        for (int64_t i = 0; i < p.payloadFrameCount(); ++i) {
          const int64_t from = ch * p.payloadFrameCount() + i;
          if (from < static_cast<int64_t>(src.size())) dst[static_cast<size_t>(ch * full + p.frameOffset() + i)] = src[static_cast<size_t>(from)];
        }
      }
    }
    wire::NativeAudioPacket::Fields f;
    f.streamID = templ.streamID();
    f.sequenceNumber = templ.sequenceNumber();
    f.codec = templ.codec();
    f.sampleRate = templ.sampleRate();
    f.voiceMode = templ.voiceMode();
    f.timestamp = timestamp > 0 ? timestamp : templ.timestamp();
    f.frameCount = static_cast<uint16_t>(std::min<int64_t>(full, 65535));
    f.frameOffset = 0;
    f.payloadFrameCount = f.frameCount;
    f.channelOffset = std::clamp<int64_t>(templ.channelOffset(), 0, 127);
    f.payloadChannelCount = std::min<int64_t>(channels, 128 - f.channelOffset);
    f.audioSamples = wire::NativeAudioSamples(std::move(merged));
    convertedPacketsScratch_.push_back(
        resamplePacketToPlaybackRate(wire::NativeAudioPacket(std::move(f)), target, *stream));
  }
  madeNewStorage = true;
  return convertedPacketsScratch_;
}

int64_t CoreAudioPCMBridge::playoutRingRate(const ReceiveSourceRuntime& source, int64_t sourceRate) const {
  if (source.syncEnabled && sourceRate >= 1 && native::BandLimitedReader::fits(sourceRate, playbackSampleRate_)) {
    return sourceRate;
  }
  return playbackSampleRate_;
}

void CoreAudioPCMBridge::prepareRingRate(ReceiveSourceRuntime& source, int64_t ringRate) {
  if (ringRate < 1) return;
  if (source.ringSampleRate.get() != ringRate) {
    // Audio at another rate than the ring holds cannot follow it on one
    // timeline: what is unread goes, and the block starts the ring over.
    if (source.ringSampleRate.get() >= 1 && source.playout.writeFrame() > 0) {
      source.playout.reset();
      source.playoutEpochActive = false;
      source.restartCushion();
    }
    source.ringSampleRate = ringRate;
  }
  const double step = static_cast<double>(ringRate) / static_cast<double>(std::max<int64_t>(playbackSampleRate_, 1));
  if (source.playout.offeredNominalStep() != step) {
    // The render leaves the source unread until its filter is made for
    // this ratio (made off the realtime threads).
    if (ReceiveStreamState* stream = receiveStream(source.streamID)) {
      stream->wantedReadFilterRate = ringRate;
      receiveGrowthRequested_.store(true, std::memory_order_release);
    }
  }
}

bool CoreAudioPCMBridge::publishAssembly(const StreamSequenceKey& key, ReceiveSourceRuntime& source,
                                         native::RTFloatAudioBlock& block, PacketAssembly& assembly) {
  bool madeNew = false;
  std::span<wire::NativeAudioPacket> packets = convertAssemblyToPlaybackRate(assembly.packets, madeNew);
  struct Recycle {
    CoreAudioPCMBridge& bridge;
    bool madeNew;
    ~Recycle() {
      if (!madeNew) return;
      recycleSampleBuffers(bridge.convertedPacketsScratch_);
      bridge.convertedPacketsScratch_.clear();
    }
  } recycle{*this, madeNew};

  int64_t sourceRate = 0;
  int64_t longest = 0;
  for (const auto& p : packets) {
    if (sourceRate < 1 && p.sampleRate() >= 1) sourceRate = p.sampleRate();
    longest = std::max<int64_t>(longest, p.frameCount());
  }
  // The ring's rate: the playback rate, or the stream's own where the
  // render's filter converts it (the packets then came through as they are).
  const int64_t ringRate = source.syncEnabled ? playoutRingRate(source, sourceRate) : playbackSampleRate_;
  const int64_t frames =
      sourceRate < 1 ? longest : ResamplingMathPolicy::convertedFrameCount(longest, sourceRate, ringRate);
  if (packets.empty() || frames < 1) return false;
  if (source.syncEnabled) prepareRingRate(source, ringRate);
  const int64_t n = std::min<int64_t>(frames, block.capacityFrames());
  block.clearFrames(n);

  playbackChannelCoverageScratch_.fill(0);
  const ReceiveChannelMask routed = routedReceiveChannels(key.streamID);
  ReceiveChannelMask present;
  for (const auto& p : packets) {
    const auto [first, end] = carriedChannels(p);
    for (int64_t c = first; c < end; ++c) present.set(c);
  }
  const ReceiveChannelMask required = routed.intersected(present);
  double timestamp = 0;
  for (const auto& p : packets) {
    if (p.timestamp() > 0 && (timestamp <= 0 || p.timestamp() < timestamp)) timestamp = p.timestamp();
  }
  if (timestamp <= 0) timestamp = assembly.firstArrival;

  emitPacketsForChannelCount_.fill(0);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto [first, end] = carriedChannels(packets[i]);
    for (int64_t c = first; c < end; ++c) {
      auto& count = emitPacketsForChannelCount_[static_cast<size_t>(c)];
      if (count < static_cast<int16_t>(emitPacketsForChannelScratch_[0].size())) {
        emitPacketsForChannelScratch_[static_cast<size_t>(c)][static_cast<size_t>(count++)] = static_cast<int16_t>(i);
      }
    }
  }

  float peak = 0;
  const int64_t rate = ringRate;
  routed.forEach([&](int64_t c) {
    if (c >= source.channelCount) return;
    float* out = block.channelSamples(c);
    const auto& list = emitPacketsForChannelScratch_[static_cast<size_t>(c)];
    const int16_t listCount = emitPacketsForChannelCount_[static_cast<size_t>(c)];
    float& previous = source.voiceReceivePreviousSamples[static_cast<size_t>(c)];
    int64_t& coverage = playbackChannelCoverageScratch_[static_cast<size_t>(c)];
    // The packets that carry the channel at the playback rate, each a run
    // of frames after the one before it (the usual case: one packet, or a
    // packet time cut into frame chunks that came in order): source frame
    // s is frame f itself, clamped to the packet's last frame, and no frame
    // lies in two of them, so each packet's samples go over in runs. Any
    // other list takes the frame-by-frame way below, where the first packet
    // that holds a frame gives it. At 8 channels in 10 ms packets a block
    // comes in eleven chunks, and frame by frame it was the receive
    // thread's costliest function.
    bool runs = listCount >= 1 && rate >= 1;
    for (int16_t k = 0; runs && k < listCount; ++k) {
      const auto& p = packets[static_cast<size_t>(list[static_cast<size_t>(k)])];
      runs = p.codec() != Codec::voice && p.sampleRate() == rate;
      if (runs && k >= 1) {
        const auto& before = packets[static_cast<size_t>(list[static_cast<size_t>(k - 1)])];
        runs = p.frameCount() == before.frameCount() &&
               before.frameOffset() + before.payloadFrameCount() <= p.frameOffset();
      }
    }
    if (runs) {
      for (int16_t entry = 0; entry < listCount; ++entry) {
        const auto& p = packets[static_cast<size_t>(list[static_cast<size_t>(entry)])];
        const auto samples = p.audioSamples().samples();
        const int64_t fc = p.frameCount();
        // Sample index = base + s; s must lie in the payload and the index
        // in the storage.
        const int64_t base = (c - p.channelOffset()) * p.payloadFrameCount() - p.frameOffset();
        const int64_t low = std::max<int64_t>(p.frameOffset(), -base);
        const int64_t high =
            std::min<int64_t>(p.frameOffset() + p.payloadFrameCount(), static_cast<int64_t>(samples.size()) - base);
        // `first` is the sample index of frame `from`; the pointer is formed
        // only for a run that is there, as a peer's packet can carry none.
        // The peak is kept in four locals: the captured one may alias `out`
        // for all the compiler knows (a load and a store of it per sample),
        // and one running maximum is a chain of dependent steps a sample
        // long. Maxima taken in another order are the same maximum, and a
        // NaN sample leaves each as it leaves the one.
        const auto put = [&](int64_t from, int64_t to, int64_t first, bool repeat) {
          if (to <= from) return;
          const float* src = samples.data() + first;
          if (repeat) {
            std::fill(out + from, out + to, *src);
            peak = std::max(peak, std::abs(*src));
          } else {
            std::array<float, 4> lanes{peak, peak, peak, peak};
            int64_t f = from;
            for (; f + 4 <= to; f += 4) {
              for (size_t k = 0; k < lanes.size(); ++k) {
                const float v = src[f - from + static_cast<int64_t>(k)];
                out[f + static_cast<int64_t>(k)] = v;
                lanes[k] = std::max(lanes[k], std::abs(v));
              }
            }
            for (; f < to; ++f) {
              const float v = src[f - from];
              out[f] = v;
              lanes[0] = std::max(lanes[0], std::abs(v));
            }
            peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
          }
          block.setFramesValid(c, from, to);
          coverage += to - from;
        };
        if (fc < 2) {
          if (low <= 0 && 0 < high) put(0, n, base, true);
        } else {
          const int64_t from = std::max<int64_t>(low, 0);
          put(from, std::min({high, fc, n}), base + from, false);
          if (n > fc && low <= fc - 1 && fc - 1 < high) put(fc, n, base + fc - 1, true);
        }
      }
      if (coverage > 0) block.channelValid()[c] = 1;
      return;
    }
    for (int64_t f = 0; f < n; ++f) {
      for (int16_t k = 0; k < listCount; ++k) {
        const auto& p = packets[static_cast<size_t>(list[static_cast<size_t>(k)])];
        int64_t s = 0;
        if (p.frameCount() >= 2) {
          if (p.sampleRate() >= 1 && rate >= 1) {
            s = static_cast<int64_t>(std::trunc(static_cast<double>(f) * static_cast<double>(p.sampleRate()) /
                                                static_cast<double>(rate)));
            s = std::clamp<int64_t>(s, 0, p.frameCount() - 1);
          } else {
            s = std::min<int64_t>(f, p.frameCount() - 1);
          }
        }
        if (s < p.frameOffset() || s >= p.frameOffset() + p.payloadFrameCount()) continue;
        const auto samples = p.audioSamples().samples();
        const int64_t idx = (c - p.channelOffset()) * p.payloadFrameCount() + (s - p.frameOffset());
        if (idx >= 0 && idx < static_cast<int64_t>(samples.size())) {
          float v = samples[static_cast<size_t>(idx)];
          if (p.codec() == Codec::voice) {
            // De-emphasis of the sender's pre-emphasis, per stream and channel.
            v = std::clamp(v + 0.97f * previous, -1.0f, 1.0f);
            previous = v;
          }
          out[f] = v;
          block.setFrameValid(c, f);
          coverage += 1;
          peak = std::max(peak, std::abs(v));
        }
        break;
      }
    }
    if (coverage > 0) block.channelValid()[c] = 1;
  });
  block.frameCount = n;
  block.sequenceNumber = key.sequenceNumber;
  block.streamID = key.streamID;
  block.timestampSeconds = timestamp;
  block.receiveTimestampSeconds = assembly.firstArrival;
  lastOutputPeak_ = std::max(lastOutputPeak_, peak);
  assembledFrameCount_ += n;

  int64_t minCoverage = n;
  bool overran = false;
  // A synchronised source's pending blocks do not move while its channels
  // are appended (its playout is written after); an unsynchronised one's
  // count the rings being appended to.
  const int64_t syncedDepth = source.syncEnabled ? totalPendingBlocks(key.streamID, &source) + 1 : 0;
  routed.forEach([&](int64_t c) {
    if (c >= source.channelCount) return;
    // The ring the unsynchronised render plays from overwrites its oldest
    // frames when the render has fallen this far behind.
    overran = overran || (!source.syncEnabled && source.receiveChannels[static_cast<size_t>(c)]->unsyncedBufferedFrames() + n >
                                                     ReceiveChannelRuntime::kAudioBufferFrames);
    const int64_t covered = std::min(playbackChannelCoverageScratch_[static_cast<size_t>(c)], n);
    if (required.contains(c)) minCoverage = std::min(minCoverage, covered);
    auto& channel = *source.receiveChannels[static_cast<size_t>(c)];
    // A synchronised source plays from its playout: its channel rings take
    // the history only, and the unplayed audio when a switch makes them
    // what plays (ReceiveSourceRuntime::flushQueuedBlocksToChannels). Kept
    // as long as the playout, they held as much memory again.
    if (source.syncEnabled) {
      channel.appendBlock(block, n, syncedDepth, false);
    } else {
      channel.appendBlock(block, n, totalPendingBlocks(key.streamID, &source) + 1);
    }
    if (covered > 0) {
      channel.playableFrames += covered;
      channel.lastAudio = timestamp;
    }
    if (required.contains(c) && n - covered > 0) channel.missingFrames += n - covered;
  });
  if (overran) rtPlaybackOverrunCount_.fetch_add(1, std::memory_order_relaxed);

  if (minCoverage >= 1 && minCoverage < n) {
    // A channel that received only its first frames shortens the block.
    block.frameCount = minCoverage;
  } else if (const int64_t missing = block.frameCount - minCoverage; missing > 0) {
    ReceiveStreamState* stream = receiveStream(key.streamID);
    ReceiveEventReport detail;
    detail.hasDetail = true;
    detail.detail = {n, minCoverage, missing, static_cast<int64_t>(packets.size()), 0};
    logReceiveEvent(ReceiveEvent::concealMissingFrames, key.streamID, key.sequenceNumber, key.sequenceNumber,
                    stream && stream->hasJitter ? std::optional<double>(stream->jitter.audioBufferSeconds)
                                                : std::nullopt,
                    &detail);
    if (stream && stream->hasJitter) {
      stream->jitter.concealments += 1;
      if (stream->jitter.phase == StreamJitterPhase::playing) stream->jitter.phase = StreamJitterPhase::conceal;
    }
    refreshReceiveRuntime(key.streamID, 0, true);
    concealedFrameCount_ += missing;
  }
  writeBlockToPlayout(block, source);
  refreshReceiveRuntime(key.streamID, 0, true);
  return true;
}

int64_t CoreAudioPCMBridge::playoutWritePosition(const native::RTFloatAudioBlock& block, ReceiveSourceRuntime& source) {
  const int64_t frontier = source.playout.writeFrame();
  const auto reanchor = [&] {
    source.playoutEpochActive = true;
    source.playoutEpochBaseSequence = block.sequenceNumber;
    source.playoutEpochBasePosition = frontier;
    source.playoutEpochBaseCarry = source.epochCandidateCarry;
    return frontier;
  };
  if (!source.playoutEpochActive) return reanchor();
  // A shortfall the render settled: this block and the later ones land
  // that much further on.
  if (source.pendingEpochShiftFrames.load(std::memory_order_relaxed) != 0) {
    source.playoutEpochBasePosition += source.pendingEpochShiftFrames.exchange(0, std::memory_order_acquire);
  }
  const uint32_t delta = block.sequenceNumber - source.playoutEpochBaseSequence;
  if (delta >= (1u << 30)) return reanchor();
  const int64_t sourceFrames = std::max<int64_t>(source.epochSourceFrames >= 1 ? source.epochSourceFrames : block.frameCount, 1);
  const int64_t ringRate = source.ringRate();
  const int64_t sourceRate = std::max<int64_t>(source.epochSourceRate >= 1 ? source.epochSourceRate : ringRate, 1);
  const auto d = static_cast<int64_t>(delta);
  int64_t offset = d * sourceFrames;
  if (d != 0 && ringRate >= 1 && sourceRate != ringRate) {
    offset = (d * sourceFrames * ringRate + std::max<int64_t>(source.playoutEpochBaseCarry, 0)) / sourceRate;
  }
  const int64_t position = source.playoutEpochBasePosition + offset;
  const int64_t guard =
      std::max<int64_t>(source.realtimePlaybackTargetBlocks, 8) * source.playoutBlockFrames();
  const int64_t readFloor = source.playout.readFrameWhole();
  if (position >= readFloor && position - frontier <= guard && frontier - position <= source.playout.capacityFrames() - 1) {
    return position;
  }
  ReceiveEventReport detail;
  detail.hasDetail = true;
  detail.detail = {d, position, frontier, readFloor, 0};
  logReceiveEvent(ReceiveEvent::tsRingEpochReanchor, block.streamID, source.playoutEpochBaseSequence,
                  block.sequenceNumber, std::nullopt, &detail);
  return reanchor();
}

void CoreAudioPCMBridge::writeBlockToPlayout(const native::RTFloatAudioBlock& block, ReceiveSourceRuntime& source) {
  // An unsynchronised source plays from its channel rings; nothing reads its
  // playout ring, which would fill, refuse every write and re-anchor the
  // epoch at each block (a logged bad-network event each time).
  if (block.frameCount < 1 || !source.syncEnabled) return;
  const int64_t position = playoutWritePosition(block, source);
  const PlayoutWriteResult r = source.playout.writePositioned(position, block.frameCount, source.channelCount, block);
  if (r.silenceFilled > 0 || r.lateDropped > 0) {
    rtSilenceFilledFrameCount_.fetch_add(static_cast<uint64_t>(r.silenceFilled + r.lateDropped),
                                         std::memory_order_relaxed);
    ReceiveEventReport detail;
    detail.hasDetail = true;
    detail.detail = {position, r.written, r.silenceFilled, r.lateDropped, 0};
    logReceiveEvent(ReceiveEvent::tsRingWriteGap, block.streamID, source.playoutEpochBaseSequence,
                    block.sequenceNumber, std::nullopt, &detail);
  }
}

void CoreAudioPCMBridge::servicePendingConverters() {
  struct Job {
    uint32_t streamID;
    int64_t rate;
    int64_t target;
    ReceiveChannelMask channels;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, stream] : receiveStreams_) {
      if (stream->wantedConverterRate <= 0) continue;
      jobs.push_back({id, stream->wantedConverterRate, playbackSampleRate_, routedReceiveChannels(id)});
      stream->wantedConverterRate = 0;
    }
  }
  for (const Job& job : jobs) {
    // Made and primed here, without the lock: priming allocates.
    std::array<std::unique_ptr<VResampler>, 128> made{};
    const int64_t input = kMaxReceiveFrames;
    const int64_t output = ResamplingMathPolicy::resamplerOutputCapacity(input, job.rate, job.target);
    bool ok = true;
    job.channels.forEach([&](int64_t c) {
      if (!ok) return;
      auto converter = VResampler::create(job.rate, job.target, input, output);
      if (!converter || !converter->prime()) {
        ok = false;
        return;
      }
      made[static_cast<size_t>(c)] = std::move(converter);
    });
    if (!ok) continue;
    std::lock_guard guard(lock_);
    ReceiveStreamState* stream = receiveStream(job.streamID);
    if (!stream || job.target != playbackSampleRate_) continue;
    // One converter per channel: the new rate replaces the old ones.
    for (size_t c = 0; c < made.size(); ++c) {
      if (stream->playoutConverters[c]) retiredConvertersUnderLock_.push_back(std::move(stream->playoutConverters[c]));
      stream->playoutConverters[c] = std::move(made[c]);
    }
    stream->playoutConverterRate = job.rate;
    stream->playoutConverterTarget = job.target;
  }
  std::vector<std::unique_ptr<VResampler>> retired;
  {
    std::lock_guard guard(lock_);
    retired.swap(retiredConvertersUnderLock_);
  }
  servicePendingReadFilters();
}

void CoreAudioPCMBridge::servicePendingReadFilters() {
  struct Job {
    uint32_t streamID;
    std::shared_ptr<ReceiveSourceRuntime> source;
    int64_t ringRate;
    int64_t target;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, stream] : receiveStreams_) {
      if (stream->wantedReadFilterRate <= 0) continue;
      const auto it = receiveSourcesByStreamID_.find(id);
      if (it != receiveSourcesByStreamID_.end()) jobs.push_back({id, it->second, stream->wantedReadFilterRate, playbackSampleRate_});
      stream->wantedReadFilterRate = 0;
    }
  }
  for (Job& job : jobs) {
    // Made here, without the lock: a filter's set-up allocates, and its
    // tear-down takes the library's table lock.
    job.source->playout.collectRetiredReadFilter();
    const double step = static_cast<double>(job.ringRate) / static_cast<double>(std::max<int64_t>(job.target, 1));
    auto filter = std::make_unique<native::BandLimitedReader>(
        std::min(job.source->playout.channelCount(), ContinuousPlayoutBuffer::kMaxReadChannels), step);
    std::lock_guard guard(lock_);
    if (job.target != playbackSampleRate_ || job.source->playout.offeredNominalStep() == step) continue;
    ReceiveStreamState* stream = receiveStream(job.streamID);
    if (!stream || receiveSource(job.streamID) != job.source.get()) continue;
    // An earlier offer the render has not taken up yet: asked for again at
    // the next pass. The offer frees the filter the render gave up last,
    // which is small (a few kilobytes a group).
    if (!job.source->playout.offerReadFilter(filter)) {
      stream->wantedReadFilterRate = job.ringRate;
      receiveGrowthRequested_.store(true, std::memory_order_release);
    }
  }
}

}  // namespace ardvex::engine

// The output render: the patched mix of the received streams, read through
// the playback snapshot with drift correction, concealment where a route has
// no sample. Render thread; no lock, no allocation, no logging.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"

namespace ardvex::engine {

void CoreAudioPCMBridge::silenceBufferList(audio::AudioBufferList* list) {
  if (!list || !list->buffers) return;
  for (auto& b : list->span()) {
    if (b.data) std::memset(b.data, 0, b.byteSize);
  }
}

int64_t CoreAudioPCMBridge::maximumPlaybackDepthBlocks(const ReceiveSourceRuntime& source) const {
  const int64_t m = std::max<int64_t>(minimumPlayoutBlocks(source.blockPlayoutSeconds), 1);
  const int64_t ringLimit = std::max<int64_t>(source.ring.capacity() - 1, m);
  if (source.syncEnabled) return std::min(std::max<int64_t>(source.realtimePlaybackTargetBlocks + 2, m), ringLimit);
  const int64_t headroom = std::clamp<int64_t>(source.actualLatencyBlocks, 4, 16);
  const int64_t cap = ReceiveChannelRuntime::kAudioBufferFrames / std::max<int64_t>(source.receiveBlockFrames, 1) - 1;
  return std::min(std::max(cap, m),
                  std::min(std::max<int64_t>(source.realtimePlaybackTargetBlocks + headroom, m), ringLimit));
}

void CoreAudioPCMBridge::trimPlaybackBacklogs(const PlaybackRouteSnapshot& snapshot) {
  for (const auto& source : snapshot.slots) {
    const int64_t limit = std::clamp<int64_t>(maximumPlaybackDepthBlocks(*source) * source->receiveBlockFrames, 0,
                                              ReceiveChannelRuntime::kAudioBufferFrames);
    int64_t skipped = 0;
    for (auto& channel : source->receiveChannels) skipped = std::max(skipped, channel->readerTrim(limit));
    // A correction of what plays: an unsynchronised source plays from these
    // rings (a synchronised one only keeps them short), and its channels
    // skip the same backlog together, so it counts once.
    if (skipped > 0 && !source->syncEnabled) {
      playbackCorrectionDropCount_.fetch_add(static_cast<uint64_t>(skipped), std::memory_order_relaxed);
    }
  }
}

std::optional<float> CoreAudioPCMBridge::concealSample(ReceiveSourceRuntime& source, int64_t c, bool counts) {
  if (c < 0 || c >= source.channelCount) return std::nullopt;
  const auto s = static_cast<size_t>(c);
  const int64_t k = source.concealFrames[s];
  if (k >= 2880) {
    // Given up: silent until real audio returns.
    source.lastSampleValid[s] = 0;
    return std::nullopt;
  }
  if (!source.lastSampleValid[s]) return std::nullopt;
  const float v = source.lastSamples[s] * 0.997f;
  source.lastSamples[s] = v;
  source.concealFrames[s] = k + 1;
  if (counts) {
    auto& channel = *source.receiveChannels[s];
    channel.concealedFrames.fetch_add(1, std::memory_order_relaxed);
    channel.adjustingFlag.store(1, std::memory_order_relaxed);
    channel.skewAdjustingFlag.store(1, std::memory_order_relaxed);
    rtJitterConcealCount_.fetch_add(1, std::memory_order_relaxed);
  }
  source.tailMergeFramesRemaining[s] = std::max<int64_t>(source.tailMergeFramesRemaining[s], 16);
  return v;
}

CoreAudioPCMBridge::RenderedSample CoreAudioPCMBridge::unsyncedPlayoutSample(ReceiveSourceRuntime& source, int64_t c) {
  if (c < 0 || c >= source.channelCount) return {};
  float v = 0;
  if (source.receiveChannels[static_cast<size_t>(c)]->readerPop(v)) {
    v = source.blendResumedSample(c, v);
    source.notePlayedSample(c, v);
    return {v, true, false};
  }
  if (const auto h = source.transitionHoldSample(c)) return {*h, true, false};
  if (const auto concealed = concealSample(source, c, true)) return {*concealed, true, true};
  return {};
}

CoreAudioPCMBridge::RenderedSample CoreAudioPCMBridge::syncedPlayoutSample(ReceiveSourceRuntime& source, int64_t c) {
  if (c < 0 || c >= source.channelCount) return {};
  ContinuousPlayoutBuffer& playout = source.playout;
  if (c < playout.channelCount()) {
    playout.readerSyncGeneration();
    playout.readerApplyPendingDrop();
    if (playout.readFrame() >= 0 && playout.readerCanRead()) {
      float v = playout.readerSample(c);
      v = source.blendResumedSample(c, v);
      source.notePlayedSample(c, v);
      return {v, true, false};
    }
  }
  if (const auto h = source.transitionHoldSample(c)) return {*h, true, false};
  // A gap while the playout still holds blocks is filled the same way but is
  // not counted as concealment.
  const int64_t limit = std::min<int64_t>(std::max<int64_t>(source.actualLatencyBlocks, 1), 4);
  const bool counts = source.bufferedPlayoutBlocks() < limit;
  if (const auto concealed = concealSample(source, c, counts)) return {*concealed, true, counts};
  return {};
}

void CoreAudioPCMBridge::renderPlaybackOutput(audio::AudioBufferList* list, int64_t frames) {
  silenceBufferList(list);
  const int64_t channels = std::min<int64_t>(bufferListChannelCount(list), kChannels);
  if (frames < 1 || channels < 1) return;
  RealtimeReclaimer::ReadSection section(reclaimer_, kRenderReader);
  const PlaybackRouteSnapshot* snapshot = acquirePlaybackSnapshot();
  if (!snapshot || snapshot->slots.empty()) return;
  for (const auto& source : snapshot->slots) source->applyRenderRequests();

  bool audible = false;
  for (const auto& source : snapshot->slots) {
    if (!source->isRenderable()) continue;
    const bool last = source->hasLastSamplesAtomic.load(std::memory_order_acquire);
    if (source->syncEnabled) {
      audible = audible || last || source->playout.writeFrame() - source->playout.readFrameWhole() >= 1;
    } else {
      audible = audible || last || source->unsyncedBufferedBlocks(source->receiveBlockFrames) >= 1;
    }
  }
  if (!audible) return;
  trimPlaybackBacklogs(*snapshot);
  for (const auto& source : snapshot->slots) {
    if (source->syncEnabled && source->isRenderable()) {
      source->updatePlaybackRatio(std::max<int64_t>(source->actualLatencyBlocks, 1), frames);
    }
  }

  // Where each output channel lands: (buffer data, stride, offset, frames).
  struct Target {
    float* data = nullptr;
    int64_t stride = 1;
    int64_t frames = 0;
  };
  std::array<Target, kChannels> targets{};
  {
    int64_t o = 0;
    for (const auto& b : list->span()) {
      const int64_t inBuffer = std::max<uint32_t>(b.channelCount, 1);
      const int64_t capacity = static_cast<int64_t>(b.byteSize / 4) / inBuffer;
      for (int64_t k = 0; k < inBuffer && o < channels; ++k, ++o) {
        if (b.data) targets[static_cast<size_t>(o)] = {static_cast<float*>(b.data) + k, inBuffer, capacity};
      }
      if (o >= channels) break;
    }
  }

  // Renderability is judged once per call; the playout state it reads moves
  // only with this thread and the drain's appends.
  std::array<bool, 256> renderable{};
  const size_t sourceCount = std::min<size_t>(snapshot->slots.size(), renderable.size());
  for (size_t i = 0; i < sourceCount; ++i) renderable[i] = snapshot->slots[i]->isRenderable();
  const auto isRenderable = [&](const ReceiveSourceRuntime* s) {
    for (size_t i = 0; i < sourceCount; ++i) {
      if (snapshot->slots[i].get() == s) return renderable[i];
    }
    return false;
  };

  float peak = 0;
  for (int64_t f = 0; f < frames; ++f) {
    bool produced = false;
    bool concealed = false;
    for (int64_t o = 0; o < channels; ++o) {
      const auto& slots = snapshot->routeSlots[static_cast<size_t>(o)];
      if (slots.empty()) continue;
      float sum = 0;
      for (const auto& slot : slots) {
        ReceiveSourceRuntime& source = *slot.slot;
        if (!isRenderable(&source)) continue;
        const RenderedSample r = slot.syncEnabled ? syncedPlayoutSample(source, slot.receiveChannel)
                                                  : unsyncedPlayoutSample(source, slot.receiveChannel);
        sum += slot.gain * r.value;
        produced = produced || r.produced;
        concealed = concealed || r.concealed;
      }
      const float x = std::clamp(sum, -1.0f, 1.0f);
      peak = std::max(peak, std::abs(x));
      const Target& t = targets[static_cast<size_t>(o)];
      if (t.data && f < t.frames) t.data[f * t.stride] = x;
    }
    bool holdsLast = false;
    for (size_t i = 0; i < sourceCount; ++i) {
      ReceiveSourceRuntime& source = *snapshot->slots[i];
      if (source.syncEnabled && renderable[i]) source.advancePlayoutFrame();
      holdsLast = holdsLast || source.hasLastSamplesAtomic.load(std::memory_order_relaxed);
    }
    if (produced || holdsLast) {
      rtPlayedFrameCount_.fetch_add(1, std::memory_order_relaxed);
    } else {
      rtUnderrunFrameCount_.fetch_add(1, std::memory_order_relaxed);
    }
    if (concealed) rtConcealedFrameCount_.fetch_add(1, std::memory_order_relaxed);
  }
  const float p = std::clamp(peak, 0.0f, 1.0f);
  uint32_t seen = rtOutputPeakBits_.load(std::memory_order_relaxed);
  while (std::bit_cast<float>(seen) < p &&
         !rtOutputPeakBits_.compare_exchange_weak(seen, std::bit_cast<uint32_t>(p), std::memory_order_relaxed)) {
  }
}

// ---- Drift-correction tier.

int64_t CoreAudioPCMBridge::selectASRCRegimeTier(std::optional<double> jitter, int64_t current) {
  if (!jitter) return 1;
  const double j = *jitter;
  if (current == 0) return j < 0.007 ? 0 : (j >= 0.015 ? 2 : 1);
  if (current == 2) return j < 0.002 ? 0 : (j >= 0.009999999999999998 ? 2 : 1);
  return j < 0.002 ? 0 : (j >= 0.015 ? 2 : 1);
}

void CoreAudioPCMBridge::updateASRCRegime(uint32_t streamID, std::string_view endpointKey) {
  ReceiveSourceRuntime* source = receiveSource(streamID);
  if (!source || endpointKey.empty()) return;
  const std::optional<double> j = peerRTTTracker_.jitter(endpointKey);
  const int64_t current = source->cachedASRCRegimeTier.load(std::memory_order_relaxed);
  const int64_t next = selectASRCRegimeTier(j, current);
  if (next == current) return;
  source->cachedASRCRegimeTier.store(next, std::memory_order_relaxed);
  // The binding runs on the receive thread: the line is a fixed-size record
  // here, formatted by the next tick after the lock.
  RealtimeReport r;
  r.kind = RealtimeReport::Kind::asrcRegimeChange;
  r.streamID = streamID;
  r.fromTier = static_cast<int32_t>(current);
  r.toTier = static_cast<int32_t>(next);
  r.jitterMs = j ? *j * 1000.0 : 0.0;
  realtimeReports_.push(r);
}

void CoreAudioPCMBridge::bindEndpointKey(uint32_t streamID, std::string_view endpointKey) {
  const auto it = lastEndpointKeyByStreamID_.find(streamID);
  if (it != lastEndpointKeyByStreamID_.end() && it->second.capacity() >= endpointKey.size()) {
    it->second.assign(endpointKey);  // within the reserved capacity
    return;
  }
  // A stream without a ready entry: the next tick files the key. Should more
  // than PendingEndpointKeys::kCapacity new streams bind within one tick,
  // the rest stay unbound until their endpoint changes again.
  pendingEndpointKeys_.record(streamID, endpointKey);
}

void CoreAudioPCMBridge::applyPendingEndpointKeys() {
  pendingEndpointKeys_.drain(
      [this](uint32_t streamID, std::string_view key) { lastEndpointKeyByStreamID_[streamID].assign(key); });
}

void CoreAudioPCMBridge::onAudioEndpointChangedForStream(uint32_t streamID, const std::string& endpointKey) {
  std::lock_guard guard(lock_);
  bindEndpointKey(streamID, endpointKey);
  updateASRCRegime(streamID, endpointKey);
}

}  // namespace ardvex::engine

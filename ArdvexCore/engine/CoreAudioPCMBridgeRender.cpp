// The output render: the patched mix of the received streams, read through
// the playback snapshot with drift correction, concealment where a route has
// no sample. Render thread; no lock, no allocation, no logging.

#include <algorithm>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstring>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ardvex::engine {

namespace {

// mix[f] = std::clamp(mix[f], -1, 1) for f below n, and the largest |x| of
// them, NaN passed over, raised from `peak`: bit for bit the scalar form,
// four lanes at a time. The compiler keeps the scalar loop scalar (a float
// compare may trap), and with one output channel's frames at a time this
// loop was most of the render.
float clampRun(float* mix, int64_t n, float peak) noexcept {
  int64_t f = 0;
#if defined(__SSE2__)
  const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 lanes = _mm_setzero_ps();
  for (; f + 4 <= n; f += 4) {
    const __m128 v = _mm_loadu_ps(mix + f);
    const __m128 below = _mm_cmplt_ps(v, low), above = _mm_cmplt_ps(high, v);
    __m128 x = _mm_or_ps(_mm_and_ps(above, high), _mm_andnot_ps(above, v));
    x = _mm_or_ps(_mm_and_ps(below, low), _mm_andnot_ps(below, x));
    _mm_storeu_ps(mix + f, x);
    // maxps keeps its second operand when either is NaN: a NaN sample
    // leaves the peak alone, as std::max(peak, NaN) does.
    lanes = _mm_max_ps(_mm_and_ps(x, magnitude), lanes);
  }
  alignas(16) float each[4];
  _mm_store_ps(each, lanes);
  for (const float e : each) peak = std::max(peak, e);
#endif
  for (; f < n; ++f) {
    mix[f] = std::clamp(mix[f], -1.0f, 1.0f);
    peak = std::max(peak, std::abs(mix[f]));
  }
  return peak;
}

}  // namespace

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
    if (const int64_t late = source->pendingStartSkipFrames.exchange(0, std::memory_order_acquire); late > 0) {
      for (auto& channel : source->receiveChannels) skipped = std::max(skipped, channel->readerSkip(late));
    }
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

void CoreAudioPCMBridge::renderSlotRun(ReceiveSourceRuntime& source, int64_t c, bool synchronised, bool advancing,
                                       bool countsHere, int64_t frames, float* out, RenderRunFlags& flags) {
  if (c < 0 || c >= source.channelCount) {
    std::fill(out, out + frames, 0.0f);
    return;
  }
  const auto s = static_cast<size_t>(c);
  int64_t got = 0;
  if (!synchronised) {
    got = source.receiveChannels[s]->readerPopRun(out, frames);
  } else if (c < source.playout.channelCount() && (!advancing || source.renderRun.advanced)) {
    // A stepping reader that could not move all run is held at the
    // writer's frontier: the stream stopped arriving. Its one position,
    // played for every frame, would put that sample out as a constant for
    // as long as the stream stays away; the run is concealed instead (a
    // decaying hold, then silence).
    source.playout.readerReadPlanned(c, source.renderRun, out);
    got = source.renderRun.readable;
  }
  int64_t& blendFrames = source.tailMergeFramesRemaining[s];
  if (got > 0) {
    // Only the first sample of a run can follow a concealment: playing it
    // ends the concealment, and the blend leaves every later one alone.
    out[0] = source.blendResumedSample(c, out[0]);
    source.notePlayedSample(c, out[got - 1]);
    flags.playedThrough = std::max(flags.playedThrough, got);
    if (advancing && countsHere) blendFrames = std::max<int64_t>(blendFrames - got, 0);
  }
  if (got == frames) return;

  // No sample from the stream for the rest of the run: the hold, then the
  // decaying repeat. A synchronised gap while the playout still holds
  // blocks is filled the same way but not counted as concealment.
  bool counts = true;
  if (synchronised) {
    const int64_t limit = std::min<int64_t>(std::max<int64_t>(source.actualLatencyBlocks, 1), 4);
    const int64_t buffered = std::max<int64_t>(source.renderRun.writeFrame - source.renderRun.restPublishedWhole, 0);
    counts = buffered / source.playoutBlockFrames() < limit;
  }
  for (int64_t f = got; f < frames; ++f) {
    const auto k = static_cast<size_t>(f);
    if (const auto h = source.transitionHoldSample(c)) {
      out[f] = *h;
      flags.produced[k] = 1;
    } else if (const auto concealed = concealSample(source, c, counts)) {
      out[f] = *concealed;
      flags.produced[k] = 1;
      flags.concealed[k] |= static_cast<uint8_t>(counts);
    } else {
      out[f] = 0.0f;
    }
    if (advancing && countsHere && blendFrames > 0) --blendFrames;
  }
}

void CoreAudioPCMBridge::renderPlaybackOutput(audio::AudioBufferList* list, int64_t frames) {
  noteRenderCycle(frames);
  observeOutputClock(frames);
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
      const int64_t target = std::max<int64_t>(source->actualLatencyBlocks, 1);
      source->sampleCushion(target, frames);
      source->updatePlaybackRatio(target, frames, outputClockRate_);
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

  // Renderability, whether a source's position moves on, and whether it
  // needs its positions planned, all judged once per call; the playout state
  // they read moves only with this thread and the drain's appends.
  constexpr size_t kMaxSources = 256;
  std::array<bool, kMaxSources> renderable{};
  std::array<bool, kMaxSources> advancing{};
  std::array<bool, kMaxSources> planned{};
  std::array<ContinuousPlayoutBuffer::ReadChannels, kMaxSources> readChannels{};
  const size_t sourceCount = std::min<size_t>(snapshot->slots.size(), kMaxSources);
  for (size_t i = 0; i < sourceCount; ++i) {
    ReceiveSourceRuntime& source = *snapshot->slots[i];
    renderable[i] = source.isRenderable();
    advancing[i] = renderable[i] && source.syncEnabled;
    planned[i] = advancing[i];
  }
  const auto indexOf = [&](const ReceiveSourceRuntime* s) -> std::optional<size_t> {
    for (size_t i = 0; i < sourceCount; ++i) {
      if (snapshot->slots[i].get() == s) return renderable[i] ? std::optional<size_t>(i) : std::nullopt;
    }
    return std::nullopt;
  };
  // Route slots are mixed a run of frames at a time, slot by slot. That
  // gives what a frame-by-frame mix gives as long as no two slots read the
  // same receive channel (each consumes and conceals on its own); when two
  // do, the runs are one frame long and the mix is frame by frame.
  bool shared = false;
  for (int64_t o = 0; o < channels; ++o) {
    for (const auto& slot : snapshot->routeSlots[static_cast<size_t>(o)]) {
      const auto i = indexOf(slot.slot.get());
      if (!i || slot.receiveChannel < 0 || slot.receiveChannel >= slot.slot->channelCount) continue;
      auto bit = readChannels[*i][static_cast<size_t>(slot.receiveChannel)];
      shared = shared || bit;
      bit = true;
      planned[*i] = planned[*i] || slot.syncEnabled;
    }
  }
  const int64_t runLength = shared ? 1 : RenderRunFlags::kFrames;

  float peak = 0;
  uint64_t playedFrames = 0, underrunFrames = 0, concealedFrames = 0;
  RenderRunFlags flags;
  std::array<float, RenderRunFlags::kFrames> slotSamples{};
  constexpr int64_t kOutputGroup = 16;
  std::array<std::array<float, RenderRunFlags::kFrames>, kOutputGroup> mixes;
  std::array<int64_t, kOutputGroup> mixedOutputs{};
  for (int64_t start = 0; start < frames; start += runLength) {
    const int64_t n = std::min(runLength, frames - start);
    bool holdsLast = false;
    for (size_t i = 0; i < sourceCount; ++i) {
      ReceiveSourceRuntime& source = *snapshot->slots[i];
      holdsLast = holdsLast || source.hasLastSamplesAtomic.load(std::memory_order_relaxed);
      if (!planned[i]) continue;
      const double ratio = source.smoothedPlaybackRatio.get();
      source.playout.readerPlanSteps(source.renderRun, n, !advancing[i] ? 0.0 : ratio > 0 ? ratio : 1.0,
                                     readChannels[i]);
    }
    flags.playedThrough = 0;
    std::fill_n(flags.produced.begin(), n, 0);
    std::fill_n(flags.concealed.begin(), n, 0);

    // Mixes are written out a group of channels at a time, frame by frame,
    // so a frame's group fills one cache line of an interleaved buffer at
    // once; written channel by channel, 128 channels took every line of it
    // 128 times at a 512-byte stride.
    int64_t pending = 0;
    const auto writeOut = [&] {
      for (int64_t g = 0; g < pending;) {
        const Target& first = targets[static_cast<size_t>(mixedOutputs[static_cast<size_t>(g)])];
        // The run of pending channels that sit side by side in one buffer.
        int64_t width = 1;
        while (first.data && g + width < pending) {
          const Target& t = targets[static_cast<size_t>(mixedOutputs[static_cast<size_t>(g + width)])];
          if (t.data != first.data + width || t.stride != first.stride || t.frames != first.frames) break;
          ++width;
        }
        const int64_t writable = first.data ? std::clamp<int64_t>(first.frames - start, 0, n) : 0;
        for (int64_t f = 0; f < writable; ++f) {
          float* frame = first.data + (start + f) * first.stride;
          for (int64_t j = 0; j < width; ++j) frame[j] = mixes[static_cast<size_t>(g + j)][static_cast<size_t>(f)];
        }
        g += width;
      }
      pending = 0;
    };
    for (int64_t o = 0; o < channels; ++o) {
      const auto& slots = snapshot->routeSlots[static_cast<size_t>(o)];
      if (slots.empty()) continue;
      auto& mix = mixes[static_cast<size_t>(pending)];
      std::fill_n(mix.begin(), n, 0.0f);
      for (const auto& slot : slots) {
        const auto i = indexOf(slot.slot.get());
        if (!i) continue;
        renderSlotRun(*slot.slot, slot.receiveChannel, slot.syncEnabled, advancing[*i], !shared, n,
                      slotSamples.data(), flags);
        const float gain = slot.gain;
        for (int64_t f = 0; f < n; ++f) mix[static_cast<size_t>(f)] += gain * slotSamples[static_cast<size_t>(f)];
      }
      peak = clampRun(mix.data(), n, peak);
      mixedOutputs[static_cast<size_t>(pending++)] = o;
      if (pending == kOutputGroup) writeOut();
    }
    writeOut();

    for (size_t i = 0; i < sourceCount; ++i) {
      if (!advancing[i]) continue;
      ReceiveSourceRuntime& source = *snapshot->slots[i];
      source.playout.readerFinishSteps(source.renderRun);
      if (!source.renderRun.advanced || source.renderRun.readable < source.renderRun.frames) {
        const int64_t lacking = source.renderRun.advanced ? source.renderRun.frames - source.renderRun.readable : n;
        source.noteRanDry(lacking, n);
      }
      // A copy that met the writer's frontier within the run played the
      // sample it stopped at for the rest of it: no audio of the stream's,
      // so counted as concealed as the frames a filtered read could not
      // give are. Uncounted, a late datagram on one clock was heard and
      // reported as nothing.
      if (const int64_t held = source.renderRun.heldFrames(); held > 0) {
        for (int64_t k = source.renderRun.copiedFrames; k < source.renderRun.readable; ++k) {
          flags.concealed[static_cast<size_t>(k)] = 1;
        }
        for (size_t c = 0; c < source.receiveChannels.size() && c < readChannels[i].size(); ++c) {
          if (!readChannels[i][c]) continue;
          source.receiveChannels[c]->concealedFrames.fetch_add(held, std::memory_order_relaxed);
          rtJitterConcealCount_.fetch_add(static_cast<uint64_t>(held), std::memory_order_relaxed);
        }
      }
      // The blend counters of channels no slot ran down above.
      for (size_t c = 0; c < source.tailMergeFramesRemaining.size(); ++c) {
        if (shared || c >= readChannels[i].size() || !readChannels[i][c]) {
          int64_t& r = source.tailMergeFramesRemaining[c];
          r = std::max<int64_t>(r - n, 0);
        }
      }
    }
    // A frame plays when a slot produced a sample or a source still holds a
    // last sample; a sample played from a stream leaves one from then on.
    holdsLast = holdsLast || flags.playedThrough > 0;
    for (int64_t f = 0; f < n; ++f) {
      const auto k = static_cast<size_t>(f);
      if (holdsLast || f < flags.playedThrough || flags.produced[k]) {
        ++playedFrames;
      } else {
        ++underrunFrames;
      }
      concealedFrames += flags.concealed[k];
    }
  }
  if (playedFrames) rtPlayedFrameCount_.fetch_add(playedFrames, std::memory_order_relaxed);
  if (underrunFrames) rtUnderrunFrameCount_.fetch_add(underrunFrames, std::memory_order_relaxed);
  if (concealedFrames) rtConcealedFrameCount_.fetch_add(concealedFrames, std::memory_order_relaxed);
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

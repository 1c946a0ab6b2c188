// The once-a-second diagnostics tick: per-stream receive figures, one step
// of every stream's latency controller, anomaly detectors, the record for
// the owner and the event lines.

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/PCMDatagramLayout.h"
#include "ArdvexCore/policies/ArdvexRXBudgetPolicy.h"
#include "ArdvexCore/policies/ArdvexTXBudgetPolicy.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::engine {

namespace {

// Growth of a running counter between two snapshots. A counter that has gone backwards is taken as
// restarted from zero, so the whole new value is the growth: 1000 before and 30 now gives 30.
int64_t saturatedDelta(uint64_t now, uint64_t before) {
  const uint64_t d = now >= before ? now - before : now;
  // Capped before the cast, since a larger unsigned value would come out negative and upset the
  // maxima and sums built on it.
  return d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(d);
}

// Formats a drift figure with its sign kept, so 3.5 reads "+3.50". NaN stands for no figure and
// prints as "--".
std::string driftText(double ppm) {
  if (std::isnan(ppm)) return "--";
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f", ppm);
  return text;
}

// One queued event line: formatted under the lock into fixed storage, written
// after it.
constexpr size_t kMaxQueuedLines = 256;
// Text past 399 characters is cut off by snprintf. The category is kept as a bare pointer and read
// only after the lock is released, so it has to be a string literal or something that lives as
// long.
struct QueuedLine {
  std::array<char, 400> text{};
  const char* category = "RuntimeAudit";
};

}  // namespace

// The rate a session should send at, which runDiagnosticsTick adds up over the sessions and
// compares with what was really sent. A session with no channels, no usable sample rate or no
// packet length adds 0, so it cannot raise an anomaly.
int64_t CoreAudioPCMBridge::expectedDatagramsPerSecond(const PCMTransmitSessionConfig& s) {
  const auto channels = static_cast<int64_t>(s.activeTransmitChannels.size());
  if (channels == 0 || s.sampleRate <= 0) return 0;
  const double packetMs = static_cast<double>(s.packetFrameCount) * 1000.0 / static_cast<double>(std::max<int64_t>(s.sampleRate, 1));
  if (!(packetMs > 0)) return 0;
  // The milliseconds turned back into whole frames, never below 1 because the count is a divisor
  // further down. 240 frames at 48000 Hz is 5 ms and comes back as 240.
  const int64_t frames = std::max<int64_t>(1, std::llround(packetMs * static_cast<double>(s.sampleRate) / 1000.0));
  // PCM: what the packetiser sends, datagram for datagram (its runs of
  // adjacent channels and frame chunks; the chunk policy's packed count is
  // not what goes out, and a correct sender was flagged every 3 s).
  const int64_t datagrams =
      s.codec == Codec::opus
          ? ArdvexTXBudgetPolicy::opusDatagramsPerFrame(channels, s.opusBitratePerChannel, frames, s.sampleRate)
          : PCMDatagramLayout::datagramsPerPacket(s.activeTransmitChannels, frames, s.codec);
  // Opus packets of up to 2.5 ms count twice; the limit sits a little higher so that rounding
  // cannot push a 2.5 ms packet over it. 120 frames at 48000 Hz is 400 packets a second, hence 800
  // times the datagrams per packet, while a 5 ms packet is not doubled.
  const double multiplier = s.codec == Codec::opus && packetMs <= 2.51 ? 2.0 : 1.0;
  return std::llround(multiplier * (static_cast<double>(s.sampleRate) / static_cast<double>(frames)) *
                      static_cast<double>(datagrams));
}

// Fraction lost since the stream's counts were last told, or 0 for an unknown stream. It only
// reads the marker. runDiagnosticsTick moves the marker near its end, so asking after that would
// find an empty interval.
double CoreAudioPCMBridge::streamIntervalLossFraction(uint32_t streamID) {
  const ReceiveStreamState* stream = receiveStream(streamID);
  return stream ? stream->lossCounts.untoldSince(stream->lossCountsTold).lostFraction() : 0.0;
}

// Builds the per-stream figures and their totals. It is not a plain read: it replaces the channel
// snapshots, uses up the stale flag and lets the displayed jitter fall, so it should run once a
// tick and with the lock held. A second call straight after would show channel growth of nearly
// nothing.
ReceiveDiagnostics CoreAudioPCMBridge::collectReceiveDiagnostics() {
  ReceiveDiagnostics rd;
  int64_t sumExpected = 0;
  int64_t sumLost = 0;
  for (const auto& [id, sourcePtr] : receiveSourcesByStreamID_) {
    ReceiveSourceRuntime& source = *sourcePtr;
    ReceiveStreamState* stream = receiveStream(id);
    const bool hasJitter = stream && stream->hasJitter;
    const int64_t pending = totalPendingBlocks(id, &source);
    const int64_t blockFrames = hasJitter ? stream->jitter.blockFrames : packetFrameCount_;
    const int64_t rate = hasJitter ? stream->jitter.sampleRate : playbackSampleRate_;
    // Starts from the stream's own packet count and is raised below to the largest buffer-head
    // growth of its channels, whichever is greater.
    int64_t received = stream ? stream->receivedPacketCount : 0;
    const int64_t released = stream ? stream->releasedPacketCount : 0;
    // Mean wait of the blocks released this tick; with none released there is nothing to divide by
    // and it reads 0.
    const double meanMs = released > 0 ? stream->cumulativeQueueWaitSeconds / static_cast<double>(released) * 1000.0 : 0;
    // The datagrams of the sequences played or skipped since the last tick,
    // and of those the ones that did not come as sent: what this second's
    // line tells.
    const ReceiveLossCounts tick = stream ? stream->lossCounts.untoldSince(stream->lossCountsTold) : ReceiveLossCounts{};
    // Floored at zero first, because std::clamp on the next line needs its upper bound to be no
    // less than its lower one.
    const int64_t expected = std::max<int64_t>(tick.expected, 0);
    const int64_t lost = std::clamp<int64_t>(tick.lost, 0, expected);
    const double lossPercent = tick.lostFraction() * 100.0;
    double jitterMs = 0;
    if (hasJitter) {
      auto& j = stream->jitter;
      // What the network added: the transit's jitter, held at its peak and
      // let down by a fifth a second. The arrival estimators count the
      // sender's pacing too (a datagram waits up to several packet times to
      // leave), and the relative delay's quantile is a 5 ms bucket's upper
      // edge, never below 5 ms: the buffer needs both, the figure neither.
      const double candidate = j.transit.takeIntervalPeakSeconds();
      // With a held peak of 10 ms and quiet ticks after it the figure goes 8, 6.4, 5.12 and so on,
      // until a new candidate is larger than the decayed value.
      j.displayedJitterPeakSeconds = std::max(0.8 * j.displayedJitterPeakSeconds, candidate);
      j.jitterEmaIntervalMaxSeconds = 0;
      jitterMs = std::max(0.0, j.displayedJitterPeakSeconds * 1000.0);
    }
    // Channels of one stream are combined by their maximum, not their sum, as they carry the same
    // stretch of time: eight channels that each played 48000 frames report 48000.
    int64_t played = 0, missing = 0, assembled = 0, concealed = 0;
    bool anyActive = false;
    // When the old snapshots no longer fit the stream, each channel is compared with itself and
    // reports no growth for this tick. The flag is cleared here, and the snapshots stored below
    // are the baseline for the next tick.
    const bool staleBaseline = stream && stream->previousDiagnosticsStale;
    if (stream) stream->previousDiagnosticsStale = false;
    const ReceiveChannelMask mask = source.receiveChannelMask();
    // The mask is two 64-bit words, so positions beyond 128 have no bit to test. Position 70 is
    // bit 6 of the high word.
    const int64_t positions = std::min<int64_t>(source.channelCount, 128);
    for (int64_t i = 0; i < positions; ++i) {
      const bool active = i < 64 ? ((mask.low >> i) & 1u) != 0 : ((mask.high >> (i - 64)) & 1u) != 0;
      if (!active) continue;
      anyActive = true;
      const auto snap = ReceiveChannelDiagnosticsSnapshot::capture(*source.receiveChannels[static_cast<size_t>(i)]);
      const ReceiveChannelDiagnosticsKey key{id, i};
      // A channel seen for the first time is entered with its current snapshot, so its first
      // growth is zero. Otherwise everything it had counted so far would show up as one second's
      // work.
      auto [it, fresh] = previousReceiveDiagnostics_.try_emplace(key, snap);
      // Taken as a copy because the next line overwrites the stored snapshot with the new one.
      const ReceiveChannelDiagnosticsSnapshot old = staleBaseline ? snap : it->second;
      it->second = snap;
      (void)fresh;
      const int64_t head = saturatedDelta(snap.audioBufferHead, old.audioBufferHead);
      const int64_t playable = saturatedDelta(snap.playableFrames, old.playableFrames);
      const int64_t miss = saturatedDelta(snap.missingFrames, old.missingFrames);
      const int64_t conc = saturatedDelta(snap.concealedFrames, old.concealedFrames);
      received = std::max(received, head);
      played = std::max(played, playable);
      missing = std::max(missing, miss);
      // Added within one channel before the maximum is taken, so the played and missing parts
      // always belong to the same channel.
      assembled = std::max(assembled, playable + miss);
      // Missing frames are counted as concealed too: 100 missing and 20 otherwise concealed give
      // 120. Adding the missing figure to this one would count those frames twice.
      concealed = std::max(concealed, miss + conc);
    }
    // A stream with no active channel and an empty queue gets no entry and adds nothing to the
    // totals. Code that looks a stream up in the result therefore has to cope with not finding it.
    if (!anyActive && pending <= 0) continue;
    PCMReceiveStreamDiagnostics s;
    s.streamID = id;
    s.receivedBlocksPerSecond = received;
    s.playedFramesPerSecond = played;
    s.missingFramesPerSecond = missing;
    s.concealedFramesPerSecond = concealed;
    s.queuedBlocks = pending;
    // Both factors are floored at 1 so that an unset rate cannot divide by zero. Four blocks of
    // 240 frames at 48000 Hz make 20 ms.
    s.queuedLatencyMs = static_cast<double>(blockFrames < 2 ? 1 : blockFrames) / static_cast<double>(rate < 2 ? 1 : rate) *
                        1000.0 * static_cast<double>(pending);
    s.queuedLatencyMeanMs = meanMs;
    s.lossPercent = lossPercent;
    // The same interval as lossPercent, kept as a fraction from 0 to 1; the latency controller
    // takes this one.
    s.fractionLostInterval = streamIntervalLossFraction(id);
    s.jitterMs = jitterMs;
    if (hasJitter) {
      s.senderIntervalJitterMs = stream->jitter.senderIntervalJitterEma * 1000.0;
      s.arrivalIntervalJitterMs = stream->jitter.arrivalIntervalJitterEma * 1000.0;
      s.relativeDelayP95Ms = stream->jitter.relativeDelayP95.quantileSeconds() * 1000.0;
    }
    s.channelCount = source.channelCount;
    s.ringBlockCount = source.ringBlockCount;
    s.playoutFrameCapacity = source.playoutFrameCapacity;
    // Worked out from the sizes, not asked of the allocator: 2 channels, 64 ring blocks and 96000
    // playout frames give 4454400 bytes.
    s.streamAllocBytes = 4 * source.channelCount * (source.ringBlockCount * 2880 + source.playoutFrameCapacity + 276480);
    rd.receivedBlocks += received;
    rd.assembledFrames += assembled;
    rd.playedFrames += played;
    rd.missingFrames += missing;
    rd.concealedFrames += concealed;
    rd.queuedBlocks += pending;
    sumExpected += expected;
    sumLost += lost;
    // Jitter is the worst stream's, unlike the counts above, which are summed.
    rd.jitterMs = std::max(rd.jitterMs, jitterMs);
    rd.streams.push_back(s);
  }
  // Weighted by datagrams, not a mean of the streams' percentages: 1 lost of 100 on one stream and
  // 0 of 900 on another is 0.1 percent. With nothing expected the figure stays at its initial
  // value.
  if (sumExpected > 0) {
    rd.packetLossPercent =
        std::clamp(static_cast<double>(sumLost) / static_cast<double>(sumExpected) * 100.0, 0.0, 100.0);
  }
  return rd;
}

// Returns the configured and the running bitrate per channel, from the first enabled Opus session
// alone. The running one comes from the first of its channels whose encoder answers, and is 0 if
// none does; without such a session both are 0.
std::pair<int64_t, int64_t> CoreAudioPCMBridge::opusBitrateDiagnostics() {
  for (const auto& s : activeTransmitSessions_) {
    if (s.codec != Codec::opus || !s.opusEnabled) continue;
    int64_t active = 0;
    const auto it = transmitSessionRuntimes_.find(s.sessionID);
    if (it != transmitSessionRuntimes_.end()) {
      for (const int ch : s.activeTransmitChannels) {
        // The channel number indexes the encoder array, so one outside it is passed over.
        if (ch < 0 || ch >= kChannels) continue;
        const auto& encoder = it->second->opusEncoders[static_cast<size_t>(ch)];
        if (!encoder) continue;
        if (const auto rate = encoder->bitrate(); rate.ok()) {
          active = rate.value();
          break;
        }
      }
    }
    return {s.opusBitratePerChannel, active};
  }
  return {0, 0};
}

// Turns the block targets into milliseconds, as configured and as in effect, each the largest over
// the streams. With no stream at all the bridge-wide targets are used.
std::pair<double, double> CoreAudioPCMBridge::receiveBufferTargetsMs(int64_t prebufferTargetBlocks) const {
  const double globalBlockMs = 1000.0 * static_cast<double>(packetFrameCount_ < 2 ? 1 : packetFrameCount_) /
                               static_cast<double>(std::max<int64_t>(playbackSampleRate_, 1));
  if (receiveSourcesByStreamID_.empty()) {
    return {globalBlockMs * static_cast<double>(playbackBaseTargetBlocks_),
            globalBlockMs * static_cast<double>(prebufferTargetBlocks)};
  }
  double configured = 0;
  double effective = 0;
  for (const auto& [id, source] : receiveSourcesByStreamID_) {
    const ReceiveStreamState* stream = receiveStream(id);
    double blockMs = globalBlockMs;
    // Each stream is converted with its own block length once that is known, because equal block
    // counts are not equal times: four blocks at 48000 Hz are 20 ms with 240 frames and 40 ms with
    // 480.
    if (stream && stream->hasJitter) {
      blockMs = 1000.0 * static_cast<double>(stream->jitter.blockFrames < 2 ? 1 : stream->jitter.blockFrames) /
                static_cast<double>(std::max<int64_t>(stream->jitter.sampleRate, 1));
    }
    configured = std::max(configured, blockMs * static_cast<double>(source->configuredReceiveTargetBlocks));
    effective = std::max(effective, blockMs * static_cast<double>(source->actualLatencyBlocks.get()));
  }
  // With automatic adjustment on, the effective figure is not allowed to read lower than the
  // shared prebuffer target.
  if (automaticLatencyAdjustmentEnabled_) {
    effective = std::max(effective, globalBlockMs * static_cast<double>(prebufferTargetBlocks));
  }
  return {configured, effective};
}

// Everything that touches shared state happens in one locked block: figures are taken, the
// controllers step, event lines are queued and the counters cleared. Logging and the owner's
// callbacks follow with the lock released, working on local copies.
void CoreAudioPCMBridge::runDiagnosticsTick() {
  const uint64_t t = ++diagnosticsTickCount_;
  std::vector<QueuedLine> lines;
  // Room for every line is taken before the lock, so queueing does not allocate while other
  // threads may be waiting. Lines past the limit are dropped for that tick.
  lines.reserve(kMaxQueuedLines);
  auto queue = [&](const char* category, auto... args) {
    if (lines.size() == lines.capacity()) return;  // never grows under the lock
    QueuedLine& l = lines.emplace_back();
    l.category = category;
    std::snprintf(l.text.data(), l.text.size(), args...);
  };
  PCMAudioDiagnostics record;
  ReceiveDiagnostics rd;
  int64_t underrun = 0, concealed = 0, overrunTotal = 0, correction = 0, duplicates = 0, played = 0;
  int64_t captureOverrun = 0, playbackOverrun = 0, encodeOverBudget = 0, overrunSequences = 0, outboundOverflow = 0;
  double maxEncodeMs = 0, configuredMs = 0, effectiveMs = 0, queuedLatency = 0;
  bool statusDue = false, summaryDue = false;
  std::string captureDrift, playbackDrift;
  {
    std::lock_guard guard(lock_);
    const double nowSeconds = now();
    applyPendingEndpointKeys();
    for (const auto& [id, key] : lastEndpointKeyByStreamID_) updateASRCRegime(id, key);
    rd = collectReceiveDiagnostics();
    // Each exchange reads and clears in a single step, so a count added by another thread falls
    // into this tick or the next. A load followed by a store would lose what arrived in between.
    // Relaxed order is enough, as no other data hangs on these numbers.
    const int64_t sent = static_cast<int64_t>(sentPacketCount_.exchange(0, std::memory_order_relaxed));
    played = static_cast<int64_t>(rtPlayedFrameCount_.exchange(0, std::memory_order_relaxed));
    underrun = static_cast<int64_t>(rtUnderrunFrameCount_.exchange(0, std::memory_order_relaxed));
    const auto c = static_cast<int64_t>(rtConcealedFrameCount_.exchange(0, std::memory_order_relaxed));
    const auto s = static_cast<int64_t>(rtSilenceFilledFrameCount_.exchange(0, std::memory_order_relaxed));
    // The larger of the two concealment counts is taken, not their sum, and silence fill is added
    // on top: 480 and 240 with 100 of silence give 580.
    concealed = std::max(c, rd.concealedFrames) + s;
    captureOverrun = static_cast<int64_t>(rtCaptureOverrunCount_.exchange(0, std::memory_order_relaxed));
    playbackOverrun = static_cast<int64_t>(rtPlaybackOverrunCount_.exchange(0, std::memory_order_relaxed));
    rtPlaybackDrainSkipCount_.exchange(0, std::memory_order_relaxed);
    const auto halIn = static_cast<int64_t>(rtHALInputIrregularCallbackCount_.exchange(0, std::memory_order_relaxed));
    const auto halOut = static_cast<int64_t>(rtHALOutputIrregularCallbackCount_.exchange(0, std::memory_order_relaxed));
    const auto halErr = static_cast<int64_t>(rtHALRenderErrorCount_.exchange(0, std::memory_order_relaxed));
    correction = static_cast<int64_t>(playbackCorrectionDropCount_.exchange(0, std::memory_order_relaxed));
    outboundOverflow = static_cast<int64_t>(outboundOverflowCount_.exchange(0, std::memory_order_relaxed));
    const auto retransmitted = static_cast<int64_t>(retransmittedWireCount_.exchange(0, std::memory_order_relaxed));
    const auto mismatches = static_cast<int64_t>(resamplerFrameMismatchCount_.exchange(0, std::memory_order_relaxed));
    double asrcPeak = 0;
    for (const auto& [id, source] : receiveSourcesByStreamID_) {
      // Distance from a ratio of 1 in parts per million, whichever direction: 1.00005 and 0.99995
      // both give 50.
      asrcPeak = std::max(asrcPeak, std::fabs(source->smoothedPlaybackRatio.get() - 1.0) * 1000000.0);
    }
    encodeOverBudget = static_cast<int64_t>(outboundEncodeOverBudgetCountAtomic_.exchange(0, std::memory_order_relaxed));
    // The maximum is kept as the bit pattern of a double in an integer atomic. All bits zero is
    // 0.0, so exchanging in 0 also restarts the maximum.
    maxEncodeMs = std::bit_cast<double>(outboundMaxEncodeMsBitsAtomic_.exchange(0, std::memory_order_relaxed));
    // Only read here; it is zeroed further down, still under the same lock, so nothing is counted
    // twice.
    overrunSequences = overrunSequenceCount_;
    const int64_t poolOverflow = captureOverrun + playbackOverrun;
    overrunTotal = overrunSequences + outboundOverflow + poolOverflow + encodeOverBudget;
    const float inputPeak =
        std::max(lastInputPeak_, std::bit_cast<float>(rtInputPeakBits_.exchange(0, std::memory_order_relaxed)));
    const float outputPeak =
        std::max(lastOutputPeak_, std::bit_cast<float>(rtOutputPeakBits_.exchange(0, std::memory_order_relaxed)));
    lastInputPeak_ = lastOutputPeak_ = 0;
    const auto [configuredOpus, activeOpus] = opusBitrateDiagnostics();
    double packetLatencyMs = 0;
    std::optional<Codec> codec;
    if (!activeTransmitSessions_.empty()) {
      // The record has room for one codec and one packet latency, and they are those of the first
      // session.
      const auto& first = activeTransmitSessions_.front();
      packetLatencyMs = static_cast<double>(first.packetFrameCount < 2 ? 1 : first.packetFrameCount) /
                        static_cast<double>(std::max<int64_t>(first.sampleRate, 1)) * 1000.0;
      codec = first.codec;
    }
    // In-band FEC as the encoders run it: every Opus session's encoders
    // have it on, in audio mode as in voice mode.
    const bool fec = std::any_of(
        activeTransmitDestinations_.begin(), activeTransmitDestinations_.end(), [](const auto& d) {
          return d->config.codec == Codec::opus &&
                 std::any_of(d->compressors.begin(), d->compressors.end(), [](const auto& c) { return c && c->fecEnabled; });
        });

    // Latency controller, one step per stream.
    for (const auto& [id, sourcePtr] : receiveSourcesByStreamID_) {
      ReceiveSourceRuntime& source = *sourcePtr;
      const ReceiveStreamState* stream = receiveStream(id);
      // Stays null for a stream that collectReceiveDiagnostics left out. Its loss is then taken as
      // 0, and only the underrun test can mark it stressed.
      const PCMReceiveStreamDiagnostics* diag = nullptr;
      for (const auto& d : rd.streams) {
        if (d.streamID == id) diag = &d;
      }
      const int64_t pending = totalPendingBlocks(id, &source);
      AdaptiveLatencyInputs in;
      // The underrun count is for the whole output, not for one stream. It is held against a
      // stream only when that one is past prebuffering and has played or queued something, so an
      // idle or filling stream is not stressed by another's underrun.
      in.stressed = (diag && (diag->missingFramesPerSecond > 0 || diag->concealedFramesPerSecond > 0)) ||
                    (underrun > 0 && source.prebufferingFlag.load(std::memory_order_acquire) == 0 &&
                     (source.hasLastSamplesAtomic.load(std::memory_order_relaxed) || pending > 0));
      const bool hasJitter = stream && stream->hasJitter;
      // The most pessimistic of three estimates; a stream without jitter state yet gives 0.
      in.jitterSeconds = hasJitter ? std::max({stream->jitter.relativeDelayPeak.contributionSeconds(),
                                               stream->jitter.relativeDelayP95.quantileSeconds(),
                                               stream->jitter.forgetJitter.quantileSeconds()})
                                   : 0;
      in.blockSeconds = static_cast<double>(hasJitter ? stream->jitter.blockFrames : packetFrameCount_) /
                        static_cast<double>(std::max<int64_t>(playbackSampleRate_, 1));
      in.lossFraction = diag ? std::clamp(diag->fractionLostInterval, 0.0, 1.0) : 0;
      // Not known yet, the round trip sets no repair allowance: counted at
      // 50 ms, a link whose replays came back in one set 260 ms at its
      // first losses and came down from it a block at a time, each fall heard.
      in.roundTripSeconds = -1;
      if (const auto key = lastEndpointKeyByStreamID_.find(id); key != lastEndpointKeyByStreamID_.end()) {
        in.roundTripSeconds = peerRTTTracker_.srtt(key->second).value_or(-1);
      }
      in.now = nowSeconds;
      fillLatenessInputs(id, nowSeconds, in);
      const auto a = receiveAutoLatencyByStreamID_.find(id);
      const auto cons = conservativeLatencyReleaseByStreamID_.find(id);
      // A stream with no entry in the map counts as manual, the same rule the undersized-buffer
      // check below uses.
      in.automatic = a != receiveAutoLatencyByStreamID_.end() && a->second;
      in.conservative = cons != conservativeLatencyReleaseByStreamID_.end() && cons->second;
      // True from the 50th packet after a retarget.
      in.settled = hasJitter && stream->jitter.packetsSinceRetarget > 49;
      in.probing = hasJitter && (stream->jitter.probePacketsRemaining > 0 || nowSeconds < stream->jitter.probeUntilSeconds);
      in.queueBlocks = pending;
      // Kept because the evaluation changes the source's latency itself; comparing afterwards lets
      // a line be queued only when the step really moved it.
      const int64_t before = source.actualLatencyBlocks;
      const AdaptiveLatencyDecision decision = source.evaluateAdaptiveLatency(in);
      if (source.actualLatencyBlocks.get() != before) {
        const double msPerBlock = receiveBlockSeconds(id) * 1000.0;
        char clean[32];
        // The largest double means no limit on the clean time and is shown as an infinity sign.
        // Printed as a number it would run to some 300 digits and be cut off by this buffer.
        if (decision.cleanSeconds >= std::numeric_limits<double>::max()) {
          std::snprintf(clean, sizeof clean, "\xE2\x88\x9E");
        } else {
          std::snprintf(clean, sizeof clean, "%.1fs", decision.cleanSeconds);
        }
        // Action and reason are passed with an explicit length, so the format does not depend on a
        // terminating zero.
        queue("Receive",
              "event=actual-latency-change stream=%u configured=%.1fms actual=%.1fms lower=%.1fms upper=%.1fms "
              "maxBuffer=%.1fms queueBlocks=%d stress=%s action=%.*s reason=%.*s baseline=%.1fms clean=%s",
              static_cast<unsigned>(id), msPerBlock * static_cast<double>(source.configuredReceiveTargetBlocks),
              msPerBlock * static_cast<double>(source.actualLatencyBlocks.get()),
              msPerBlock * static_cast<double>(source.lowerLatencyBlocks),
              msPerBlock * static_cast<double>(source.upperLatencyBlocks),
              msPerBlock * static_cast<double>(source.maxBufferLengthBlocks), static_cast<int>(pending),
              in.stressed ? "yes" : "no", static_cast<int>(decision.action.size()), decision.action.data(),
              static_cast<int>(decision.reason.size()), decision.reason.data(),
              msPerBlock * static_cast<double>(decision.baselineBlocks), clean);
      }
    }
    const int64_t target = alignedReceiveTargetBlocks();
    playbackPrebufferTargetBlocks_.store(target, std::memory_order_relaxed);
    refreshAllReceiveRuntimes();
    // Has to come after the controller loop, since it reads the block counts the loop may just
    // have changed; earlier it would report the previous tick's latency.
    std::tie(configuredMs, effectiveMs) = receiveBufferTargetsMs(target);
    if (rd.streams.empty()) {
      queuedLatency = static_cast<double>(rd.queuedBlocks) * static_cast<double>(packetFrameCount_ < 2 ? 1 : packetFrameCount_) /
                      static_cast<double>(playbackSampleRate_ < 2 ? 1 : playbackSampleRate_) * 1000.0;
    } else {
      // Streams queue side by side, so the deepest queue is the delay to show, not the sum.
      for (const auto& d : rd.streams) queuedLatency = std::max(queuedLatency, d.queuedLatencyMs);
    }

    // Send-rate check.
    int64_t expected = 0;
    for (const auto& session : activeTransmitSessions_) expected += expectedDatagramsPerSecond(session);
    // Nothing is due to be sent, so the warm-up is set again. Once sending starts, five ticks pass
    // unchecked and the sixth is the first to be compared, which keeps a partial first second from
    // counting as an anomaly.
    if (expected < 1) {
      txRateAnomalyConsecutiveTicks_ = 0;
      txRateAnomalyWarmupTicksRemaining_ = 5;
    } else if (txRateAnomalyWarmupTicksRemaining_ >= 1) {
      txRateAnomalyWarmupTicksRemaining_ -= 1;
      txRateAnomalyConsecutiveTicks_ = 0;
    } else {
      // Whole-number bounds that are themselves allowed: with 1000 expected, anything from 700 to
      // 1300 passes.
      const int64_t lower = expected * 70 / 100;
      const int64_t upper = expected * 130 / 100;
      if (sent < lower || sent > upper) {
        txRateAnomalyConsecutiveTicks_ += 1;
        // Told on the 3rd, 6th, 9th tick in a row and so on, so one odd second stays silent and a
        // lasting one does not fill the log.
        if (txRateAnomalyConsecutiveTicks_ >= 3 && txRateAnomalyConsecutiveTicks_ % 3 == 0) {
          queue("RuntimeAudit",
                "event=tx-rate-anomaly sent=%" PRId64 " expected=%" PRId64 " lowerBound=%" PRId64 " upperBound=%" PRId64
                " consecutiveTicks=%" PRId64 " activeSessions=%zu",
                sent, expected, lower, upper, txRateAnomalyConsecutiveTicks_, activeTransmitSessions_.size());
        }
      } else {
        txRateAnomalyConsecutiveTicks_ = 0;
      }
    }

    // Receive-buffer checks.
    for (const auto& [id, source] : receiveSourcesByStreamID_) {
      const ReceiveStreamState* stream = receiveStream(id);
      const bool hasJitter = stream && stream->hasJitter;
      const int64_t blockFrames = std::max<int64_t>(1, hasJitter ? stream->jitter.blockFrames : packetFrameCount_);
      const int64_t rate = std::max<int64_t>(1, playbackSampleRate_);
      const double actualMs = static_cast<double>(blockFrames) * 1000.0 / static_cast<double>(rate) *
                              static_cast<double>(source->actualLatencyBlocks.get());
      const double cfgMs = 1000.0 * (hasJitter ? stream->jitter.audioBufferSeconds : jitterBufferSeconds_);
      // The backstop is the configured buffer plus five seconds, so 40 ms allows 5040 ms. A
      // negative setting counts as zero.
      const double envelopeMs = cfgMs >= 0 ? cfgMs + 5000.0 : 5000.0;
      if (actualMs > envelopeMs) {
        const int64_t n = ++rxBufferAnomalyConsecutiveTicksByStreamID_[id];
        // A line on every fifth tick in a row above the backstop. One tick back below it erases
        // the count.
        if (n >= 5 && n % 5 == 0) {
          queue("RuntimeAudit",
                "event=rx-buffer-anomaly stream=%u reason=above-backstop actualLatencyMs=%" PRId64
                " configuredBufferMs=%" PRId64 " envelopeUpperMs=%" PRId64 " consecutiveTicks=%" PRId64,
                static_cast<unsigned>(id), static_cast<int64_t>(actualMs), static_cast<int64_t>(cfgMs),
                static_cast<int64_t>(envelopeMs), n);
        }
      } else {
        rxBufferAnomalyConsecutiveTicksByStreamID_.erase(id);
      }
      const auto a = receiveAutoLatencyByStreamID_.find(id);
      const bool manual = !(a != receiveAutoLatencyByStreamID_.end() && a->second);
      int64_t concealedNow = 0;
      for (const auto& d : rd.streams) {
        if (d.streamID == id) concealedNow = d.concealedFramesPerSecond;
      }
      const double p95Ms = hasJitter ? stream->jitter.jitterP95.estimate() * 1000.0 : 0;
      // One and a half times the observed jitter, but at least 40 ms: 20 ms of jitter gives 40, 60
      // ms gives 90. NaN fails the comparison and also ends at 40.
      const double recommendedMs = p95Ms >= 0 ? std::max(40.0, 1.5 * p95Ms) : 40.0;
      // Only for streams whose latency is set by hand, and only while concealment is actually
      // happening; a small buffer that plays cleanly is left alone.
      if (manual && concealedNow > 0 && cfgMs < recommendedMs) {
        const int64_t m = ++manualBufferUndersizedConsecutiveTicksByStreamID_[id];
        // Told on the third tick in a row and then once every 60 ticks: 3, 63, 123.
        if (m >= 3 && m % 60 == 3) {
          queue("RuntimeAudit",
                "event=manual-buffer-undersized stream=%u configuredMs=%" PRId64 " observedJitterP95Ms=%" PRId64
                " recommendedMs=%" PRId64 " suggestedPresetMs=%" PRId64 " concealedFramesPerSecond=%" PRId64
                " consecutiveTicks=%" PRId64,
                static_cast<unsigned>(id), static_cast<int64_t>(cfgMs), static_cast<int64_t>(p95Ms),
                static_cast<int64_t>(recommendedMs),
                static_cast<int64_t>(ArdvexRXBudgetPolicy::recommendedBufferMs(p95Ms)), concealedNow, m);
        }
      } else {
        manualBufferUndersizedConsecutiveTicksByStreamID_.erase(id);
      }
    }
    // Counts of streams that are gone are dropped, so an ID that comes back starts from zero and
    // the maps do not keep growing.
    std::erase_if(rxBufferAnomalyConsecutiveTicksByStreamID_,
                  [&](const auto& e) { return !receiveSourcesByStreamID_.contains(e.first); });
    std::erase_if(manualBufferUndersizedConsecutiveTicksByStreamID_,
                  [&](const auto& e) { return !receiveSourcesByStreamID_.contains(e.first); });

    // Packets the loss bookkeeping had no room for: their losses are never
    // asked for, so it is said every second that it happens.
    const uint64_t untracked = rxGapTracker_.untrackedPacketCount();
    // The tracker's total keeps running, so the last total told is remembered and the line gives
    // the growth along with the sum.
    if (untracked != reportedUntrackedPackets_) {
      queue("RuntimeAudit", "event=rx-gap-tracker-full untrackedPackets=%" PRIu64 " total=%" PRIu64 " shards=%zu",
            untracked - reportedUntrackedPackets_, untracked, rxGapTracker_.maxShards());
      reportedUntrackedPackets_ = untracked;
    }
    if (const uint64_t conceals = rtJitterConcealCount_.exchange(0, std::memory_order_relaxed); conceals > 0) {
      queue("RuntimeAudit", "event=rx-render-conceal jitterConcealFrames=%" PRIu64, conceals);
    }
    if (t % 10 == 0) {
      // Written every tenth tick, but the counts are zeroed on every tick just below, so each
      // figure covers one tick and not ten.
      for (const auto& [id, count] : txSequencesEmittedByStreamID_) {
        if (count > 0) queue("RuntimeAudit", "event=tx-sequence-rate stream=%u emitted=%" PRId64, static_cast<unsigned>(id), count);
      }
    }
    // Per-tick counters: zeroed in place (the outbound thread adds to the
    // emitted map without allocating for a known stream).
    for (auto& [id, count] : txSequencesEmittedByStreamID_) count = 0;
    for (auto& [id, stream] : receiveStreams_) {
      // Cleared only now because collectReceiveDiagnostics read them earlier under this same lock;
      // clearing sooner would make the means and block counts zero.
      stream->receivedPacketCount = stream->releasedPacketCount = 0;
      stream->rxRawPackets = stream->rxNewSequences = 0;
      stream->cumulativeQueueWaitSeconds = 0;
      // What became of its datagrams this second, when any was lost; what
      // only came late (a jittery link, every second) every tenth second.
      // Repaired or unrepaired alone, without lost, is a second whose new
      // losses of one kind met one of another taken back: told too, or
      // the seconds would not add up to the counts.
      const ReceiveLossCounts c = stream->lossCounts.untoldSince(stream->lossCountsTold);
      if (c.lost != 0 || c.repaired != 0 || c.unrepaired != 0 || c.lateRepaired != 0 || (c.late != 0 && t % 10 == 0)) {
        queue("Receive",
              "event=receive-loss stream=%u expected=%" PRId64 " lost=%" PRId64 " repaired=%" PRId64
              " unrepaired=%" PRId64 " lateRepaired=%" PRId64 " late=%" PRId64,
              static_cast<unsigned>(id), c.expected, c.lost, c.repaired, c.unrepaired, c.lateRepaired, c.late);
      }
      // Moves the marker by exactly the difference just taken, whether or not a line was queued,
      // so the next tick starts on its own interval. From here streamIntervalLossFraction starts
      // from zero again.
      stream->lossCountsTold += c;
    }
    overrunSequenceCount_ = 0;
    receivedPacketCount_ = droppedFragmentCount_ = 0;
    assembledFrameCount_ = concealedFrameCount_ = 0;
    fanoutChunksProduced_.store(0, std::memory_order_relaxed);
    drainChunksProcessed_.store(0, std::memory_order_relaxed);
    for (auto& [id, runtime] : transmitSessionRuntimes_) runtime->nackReplayPacketsThisTick = 0;

    bufferDepthHistory_.append(rd.queuedBlocks);
    const bool drift = bufferDepthHistory_.hasDrift(4.0);
    // A changing queue depth alone is not reported. Something must also have gone missing, run
    // dry, overrun or been concealed, and the owner hears of it at most once in ten seconds.
    statusDue = drift && (rd.missingFrames > 0 || underrun > 0 || overrunTotal > 0 || concealed > 0) &&
                nowSeconds - lastDriftStatusAt_ >= 10.0;
    if (statusDue) lastDriftStatusAt_ = nowSeconds;
    // Every tenth tick, and at once on any tick with missing, underrun or concealed frames.
    summaryDue = t % 10 == 0 || rd.missingFrames > 0 || underrun > 0 || concealed > 0;
    if (summaryDue) {
      // Taken and cleared only when a summary will be written, so duplicates from the quiet ticks
      // before it are carried into the next summary.
      duplicates = recoveryDuplicatePacketCount_;
      recoveryDuplicatePacketCount_ = 0;
    }

    // Nothing is divided by elapsed time: the per-second fields are counts since the previous tick
    // and are rates only as long as the tick runs once a second.
    record.sentPacketsPerSecond = sent;
    record.receivedFragmentsPerSecond = rd.receivedBlocks;
    record.assembledFramesPerSecond = rd.assembledFrames;
    // From rtPlayedFrameCount_, not from the per-stream sum in rd.playedFrames, which grows with
    // the number of streams playing at once.
    record.playedFramesPerSecond = played;
    // Carries missing frames, not a number of fragments.
    record.droppedFragmentsPerSecond = rd.missingFrames;
    record.jitterQueueDepth = rd.queuedBlocks;
    record.underrunFramesPerSecond = underrun;
    // Adds up unlike things: receive sequences, outbound overflows, both pools and encodes over
    // budget. The overrun-breakdown line below gives the parts.
    record.overrunSequencesPerSecond = overrunTotal;
    record.concealedFramesPerSecond = concealed;
    record.correctionSlipsPerSecond = correction;
    record.inputPeak = inputPeak;
    record.outputPeak = outputPeak;
    record.effectiveJitterTargetMs = effectiveMs;
    record.jitterTargetMs = configuredMs;
    record.receiveLossPercent = rd.packetLossPercent;
    record.receiveJitterMs = rd.jitterMs;
    record.receiveStreams = rd.streams;
    record.configuredOpusBitratePerChannel = configuredOpus;
    record.activeOpusBitratePerChannel = activeOpus;
    record.effectiveFECEnabled = fec;
    record.effectivePacketLatencyMs = packetLatencyMs;
    record.activeCodec = codec;
    record.automaticLatencyAdjustmentEnabled = automaticLatencyAdjustmentEnabled_;
    record.allocationOverflowCount = outboundOverflow;
    record.poolOverflowCount = poolOverflow;
    record.halInputIrregularCallbacksPerSecond = halIn;
    record.halOutputIrregularCallbacksPerSecond = halOut;
    record.halRenderErrorsPerSecond = halErr;
    record.retransmittedWiresPerSecond = retransmitted;
    record.resamplerFrameMismatchesPerSecond = mismatches;
    record.asrcAppliedRatioPeakPpm = asrcPeak;
    record.retainedPlaybackSnapshotCount = static_cast<int64_t>(retainedPlaybackSnapshots_.size());
    for (const auto& d : rd.streams) record.receiveRuntimeAllocBytes += d.streamAllocBytes;
  }
  // The clock loops belong to the device thread; the tick reads the figures
  // it publishes.
  captureDrift = driftText(publishedCaptureDriftPpm_.load(std::memory_order_relaxed));
  playbackDrift = driftText(publishedPlaybackDriftPpm_.load(std::memory_order_relaxed));

  // Written only after the lock is released, so slow file output does not hold up threads that
  // need it.
  for (const QueuedLine& l : lines) FileLogger::shared().log(l.text.data(), l.category);
  // The owner gets a finished local record with the lock free, so a slow callback delays this tick
  // but not the threads that share the bridge state.
  if (onDiagnostics) onDiagnostics(record);
  char line[640];
  if (overrunTotal > 0) {
    std::snprintf(line, sizeof line,
                  "event=overrun-breakdown total=%d receiveQueue=%d outboundQueue=%d capturePool=%d playbackPool=%d "
                  "encodeBudget=%d maxEncodeMs=%.1f",
                  static_cast<int>(overrunTotal), static_cast<int>(overrunSequences), static_cast<int>(outboundOverflow),
                  static_cast<int>(captureOverrun), static_cast<int>(playbackOverrun), static_cast<int>(encodeOverBudget),
                  maxEncodeMs);
    FileLogger::shared().log(line, "PCM");
  }
  // Without a handler set both counts are zero and no line is written.
  const auto [inJoins, outJoins] = takeWorkgroupJoinCounts ? takeWorkgroupJoinCounts() : std::pair<int64_t, int64_t>{};
  if (inJoins > 0 || outJoins > 0) {
    std::snprintf(line, sizeof line, "event=workgroup-joins input=%d output=%d", static_cast<int>(inJoins),
                  static_cast<int>(outJoins));
    FileLogger::shared().log(line, "PCM");
  }
  if (statusDue && onStatus) {
    onStatus("Sample-clock drift detected \xE2\x80\x94 receive queue depth is changing (target " +
             std::to_string(static_cast<int64_t>(configuredMs)) + " ms, effective " +
             std::to_string(static_cast<int64_t>(effectiveMs)) + " ms). Increase Audio Buffer if you hear under/overruns.");
  }
  // Quiet ticks end here; their event lines and the record have already gone out.
  if (!summaryDue) return;
  // Worst single stream for both, so they can stand well above the aggregate loss printed beside
  // them, which is weighted over all streams.
  double meanMax = 0;
  double lossIntervalMax = 0;
  for (const auto& d : rd.streams) {
    meanMax = std::max(meanMax, d.queuedLatencyMeanMs);
    lossIntervalMax = std::max(lossIntervalMax, d.fractionLostInterval * 100.0);
  }
  std::snprintf(line, sizeof line,
                "event=receive-stress-summary scope=aggregate receivedBlocks=%d assembledFrames=%d playedFrames=%d "
                "dropped=%d underruns=%d concealed=%d correction=%d queueBlocks=%d queuedLatency=%.1fms "
                "queuedLatencyMean=%.1fms arrivalJitter=%.1fms configuredBuffer=%.1fms effectiveBuffer=%.1fms "
                "lossPercent=%.2f%% lossIntervalPercent=%.2f%% outputPeak=%.3f captureDriftPpm=%s playbackDriftPpm=%s "
                "recoveryDuplicates=%d",
                static_cast<int>(rd.receivedBlocks), static_cast<int>(rd.assembledFrames), static_cast<int>(played),
                static_cast<int>(rd.missingFrames), static_cast<int>(underrun), static_cast<int>(concealed),
                static_cast<int>(correction), static_cast<int>(rd.queuedBlocks), queuedLatency, meanMax, rd.jitterMs,
                configuredMs, effectiveMs, rd.packetLossPercent, lossIntervalMax, static_cast<double>(record.outputPeak),
                captureDrift.c_str(), playbackDrift.c_str(), static_cast<int>(duplicates));
  FileLogger::shared().log(line, "Receive");
  // One line per stream follows the aggregate, reusing the same buffer, so each must be logged
  // before the next is formatted.
  for (const auto& d : rd.streams) {
    std::snprintf(line, sizeof line,
                  "event=receive-stress-summary scope=stream stream=%u receivedBlocks=%d playedFrames=%d missing=%d "
                  "concealed=%d queueBlocks=%d queuedLatency=%.1fms queuedLatencyMean=%.1fms arrivalJitter=%.1fms "
                  "senderIntervalJitter=%.2fms arrivalIntervalJitter=%.2fms relativeDelayP95=%.1fms lossPercent=%.2f%% "
                  "lossIntervalPercent=%.2f%%",
                  static_cast<unsigned>(d.streamID), static_cast<int>(d.receivedBlocksPerSecond),
                  static_cast<int>(d.playedFramesPerSecond), static_cast<int>(d.missingFramesPerSecond),
                  static_cast<int>(d.concealedFramesPerSecond), static_cast<int>(d.queuedBlocks), d.queuedLatencyMs,
                  d.queuedLatencyMeanMs, d.jitterMs, d.senderIntervalJitterMs, d.arrivalIntervalJitterMs,
                  d.relativeDelayP95Ms, d.lossPercent, d.fractionLostInterval * 100.0);
    FileLogger::shared().log(line, "Receive");
  }
}

}  // namespace ardvex::engine

/*
 * Tracks how regularly one stream's packets arrive, when its playout has filled enough to play,
 * and which channels still carry audio. Each packet's arrival and sender times feed delay and
 * jitter estimators; each sequence is logged at its first arrival, and may turn the phase from
 * filling to playing. Resets share one clearing step, and their callers decide what happens to
 * phase and counters. Sequence numbers are compared by unsigned difference, so order survives the
 * 32-bit wrap.
 */
#include "ArdvexCore/engine/ReceiveStreamState.h"

#include <algorithm>
#include <cmath>

namespace ardvex::engine {

StreamJitterRuntimeState::StreamJitterRuntimeState()
    : forgetJitter(0.005 * 400, 0.005, 0.95, 1.0),
      relativeDelay(1.0, 8),
      relativeDelayP95(0.005 * 400, 0.005, 0.95, 1.0),
      relativeDelayPeak(12.0, 1.6, 0.05, 2, 20.0) {}

void StreamJitterRuntimeState::begin(uint32_t stream, int64_t frames, int64_t rate, double bufferSeconds, double now) {
  streamID = stream;
  audioBufferSeconds = bufferSeconds > 0 ? bufferSeconds : 0;
  blockFrames = std::max<int64_t>(frames, 1);
  sampleRate = std::max<int64_t>(rate, 1);
  phase = StreamJitterPhase::filling;
  targetSequenceDepth = PCMReceiveBufferPolicy::blocksForDuration(blockFrames, sampleRate, audioBufferSeconds);
  jitterEmaIntervalMaxSeconds = displayedJitterPeakSeconds = 0;
  senderIntervalJitterEma = arrivalIntervalJitterEma = 0;
  probePacketsRemaining = 0;
  probeUntilSeconds = 0;
  lateFragments = droppedFragments = underruns = concealments = 0;
  clearStatistics(now);
}

// Leaves phase, target depth, loss counters and the interval maximum alone, so each caller must
// set those itself.
void StreamJitterRuntimeState::clearStatistics(double now) {
  lastSequence.reset();
  lastArrivalTime = now;
  jitterSecondsEma = 0;
  jitterP95.reset();
  forgetJitter.reset();
  relativeDelayP95.reset();
  relativeDelay.reset();
  relativeDelayPeak.reset();
  transit.reset();
  smoothedJitterP95Seconds = 0;
  packetsSinceRetarget = 0;
  arrivalHead_ = arrivalCount_ = 0;
  previousChannelArrival.fill(std::nullopt);
}

void StreamJitterRuntimeState::resetStatistics(double now) { clearStatistics(now); }

void StreamJitterRuntimeState::applyBlockShape(int64_t frames, int64_t rate, double now) {
  const int64_t b = std::max<int64_t>(frames, 1);
  const int64_t r = std::max<int64_t>(rate, 1);
  // An unchanged shape must return here, or every repeat call would wipe the statistics gathered
  // so far.
  if (b == blockFrames && r == sampleRate) return;
  blockFrames = b;
  sampleRate = r;
  targetSequenceDepth = PCMReceiveBufferPolicy::blocksForDuration(b, r, audioBufferSeconds);
  clearStatistics(now);
  // A playing stream plays on through the change; one in conceal or resync goes back to filling
  // against the new depth.
  if (phase != StreamJitterPhase::playing) phase = StreamJitterPhase::filling;
}

void StreamJitterRuntimeState::resetForSequenceEpoch(bool preservePlayback, double now) {
  phase = preservePlayback ? StreamJitterPhase::playing : StreamJitterPhase::filling;
  clearStatistics(now);
  lateFragments = droppedFragments = underruns = concealments = 0;
}

void StreamJitterRuntimeState::observeArrival(const wire::NativeAudioPacket& packet, double now) {
  const int64_t c0 = std::min<int64_t>(std::max<int64_t>(packet.channelOffset(), 0), 128);
  const int64_t c1 = std::min<int64_t>(c0 + packet.payloadChannelCount(), 128);
  if (c0 == 128 || c1 <= c0) return;
  const double ts = packet.timestamp();
  const double rd = relativeDelay.observe(now, ts);
  // Fed before the peak tracker, so the quantile passed there already includes this packet's
  // delay.
  relativeDelayP95.observe(rd, now);
  relativeDelayPeak.observe(rd, relativeDelayP95.quantileSeconds(), now);
  const double blockSeconds =
      static_cast<double>(blockFrames < 2 ? 1 : blockFrames) / static_cast<double>(std::max<int64_t>(sampleRate, 1));
  // The first sample seeds an average that is still zero; later ones weigh a sixteenth: 4 ms
  // followed by a 20 ms sample gives 5 ms.
  auto smooth = [](double& ema, double v) { ema = ema == 0 ? v : 0.9375 * ema + 0.0625 * v; };
  for (int64_t k = c0; k < c1; ++k) {
    auto& prev = previousChannelArrival[static_cast<size_t>(k)];
    if (!prev) {
      prev = ChannelArrivalSample{now, ts, packet.sequenceNumber()};
      continue;
    }
    // Further fragments of the same sequence are skipped, so intervals run from the first one that
    // arrived.
    if (prev->sequence == packet.sequenceNumber()) continue;
    // Change in transit time: packets sent 10 ms apart that arrive 12 ms apart give 2 ms.
    const double d = (now - prev->arrivalTime) - (ts - prev->senderTime);
    const double a = std::fabs(d);
    smooth(jitterSecondsEma, a);
    jitterEmaIntervalMaxSeconds = std::max(jitterEmaIntervalMaxSeconds, jitterSecondsEma);
    const double sample = std::isnan(d) ? 0.0 : a;
    jitterP95.add(sample);
    forgetJitter.observe(sample, now);
    const double e = jitterP95.estimate();
    // Counted per channel, not per packet: a stereo packet with history on both channels adds two,
    // and uses up two probe packets.
    packetsSinceRetarget += 1;
    smoothedJitterP95Seconds = smoothedJitterP95Seconds == 0 ? e : 0.95 * smoothedJitterP95Seconds + 0.05 * e;
    if (probePacketsRemaining >= 1) probePacketsRemaining -= 1;
    // Measured against a single block, so a skipped sequence shows as jitter: a 20 ms gap at 10 ms
    // blocks adds a 10 ms sample.
    smooth(senderIntervalJitterEma, std::fabs((ts - prev->senderTime) - blockSeconds));
    smooth(arrivalIntervalJitterEma, std::fabs((now - prev->arrivalTime) - blockSeconds));
    *prev = ChannelArrivalSample{now, ts, packet.sequenceNumber()};
  }
}

void StreamJitterRuntimeState::recordFirstArrival(uint32_t sequence, double now) {
  // A repeat keeps its original time and takes no second slot.
  if (firstArrival(sequence)) return;
  const size_t slot = (arrivalHead_ + arrivalCount_) % kArrivalMemory;
  arrivals_[slot] = {sequence, now};
  if (arrivalCount_ < kArrivalMemory) {
    ++arrivalCount_;
  } else {
    // When the ring is full the slot written was the head itself (head 5, count 256 gives slot 5),
    // so the head must move on.
    arrivalHead_ = (arrivalHead_ + 1) % kArrivalMemory;  // the oldest goes
  }
}

std::optional<double> StreamJitterRuntimeState::firstArrival(uint32_t sequence) const {
  for (size_t i = 0; i < arrivalCount_; ++i) {
    const auto& [s, t] = arrivals_[(arrivalHead_ + i) % kArrivalMemory];
    if (s == sequence) return t;
  }
  return std::nullopt;
}

void StreamJitterRuntimeState::observeSequence(uint32_t sequence, int64_t pending, double now) {
  recordFirstArrival(sequence, now);
  // True for 1 to 0x7FFFFFFE steps ahead, so duplicates and late sequences never move the newest
  // one back; 2 after 0xFFFFFFFF is three ahead.
  if (!lastSequence || static_cast<uint32_t>(sequence - *lastSequence) - 1u < 0x7FFFFFFEu) {
    lastSequence = sequence;
    lastArrivalTime = now;
  }
  if (phase == StreamJitterPhase::filling && pending >= targetSequenceDepth) phase = StreamJitterPhase::playing;
}

ReceiveChannelMask ReceiveStreamState::presentChannels(uint32_t sequence) const {
  ReceiveChannelMask present;
  presenceSeen.forEach([&](int64_t c) {
    // A channel last heard at 10 is present for 14 but not 15. The second test keeps it present
    // for earlier sequences such as 7.
    if (static_cast<uint32_t>(sequence - presenceLastSequence[static_cast<size_t>(c)]) <= kPresenceWindow ||
        static_cast<uint32_t>(presenceLastSequence[static_cast<size_t>(c)] - sequence) <= 0x7FFFFFFEu) {
      present.set(c);
    }
  });
  return present;
}

void ReceiveStreamState::observePresence(int64_t first, int64_t end, uint32_t sequence) {
  for (int64_t c = std::max<int64_t>(first, 0); c < std::min<int64_t>(end, 128); ++c) {
    const auto s = static_cast<size_t>(c);
    // The stored sequence means nothing until the channel's seen bit is set, so that bit is tested
    // first and set last.
    if (!presenceSeen.contains(c) ||
        static_cast<uint32_t>(sequence - presenceLastSequence[s]) - 1u < 0x7FFFFFFEu) {
      presenceLastSequence[s] = sequence;
    }
    presenceSeen.set(c);
  }
}

}  // namespace ardvex::engine

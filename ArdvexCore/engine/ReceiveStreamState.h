#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ArdvexCore/engine/PCMReceiveBufferPolicy.h"
#include "ArdvexCore/engine/ReceiveLossCounts.h"
#include "ArdvexCore/engine/TransitJitterTracker.h"
#include "ArdvexCore/engine/VResampler.h"
#include "ArdvexCore/policies/ForgetFactorJitterEstimator.h"
#include "ArdvexCore/policies/LatenessDistribution.h"
#include "ArdvexCore/policies/LostSequenceTally.h"
#include "ArdvexCore/policies/PSquareQuantileEstimator.h"
#include "ArdvexCore/policies/RelativeArrivalDelayTracker.h"
#include "ArdvexCore/policies/RelativeDelayPeakTracker.h"
#include "ArdvexCore/policies/TimelineRateEstimator.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"

namespace ardvex::engine {

// One sequence of one received stream.
struct StreamSequenceKey {
  uint32_t streamID = 0;
  uint32_t sequenceNumber = 0;
  friend bool operator==(const StreamSequenceKey&, const StreamSequenceKey&) = default;
};

enum class StreamJitterPhase : uint8_t { filling, playing, conceal, resync };

// The previous packet seen on one receive channel.
struct ChannelArrivalSample {
  double arrivalTime = 0;
  double senderTime = 0;
  uint32_t sequence = 0;
};

// Timing and jitter statistics of one received stream. Every member has
// fixed storage made by the constructor: the receive thread updates and
// resets it without allocating.
class StreamJitterRuntimeState {
 public:
  static constexpr size_t kArrivalMemory = 256;

  StreamJitterRuntimeState();
  // (Re)starts the state as a new stream's: the creation values.
  void begin(uint32_t stream, int64_t blockFrames, int64_t sampleRate, double bufferSeconds, double now);

  void observeArrival(const wire::NativeAudioPacket& packet, double now);
  // `pending`: blocks queued or held in the playout, which end the fill.
  void observeSequence(uint32_t sequence, int64_t pending, double now);
  void applyBlockShape(int64_t blockFrames, int64_t sampleRate, double now);
  void resetStatistics(double now);
  void recordFirstArrival(uint32_t sequence, double now);
  void resetForSequenceEpoch(bool preservePlayback, double now);
  // The phase after a release, with `queued` sequences still waiting and
  // `pending` blocks queued or held in the playout (the fill counts both:
  // a first fill goes into the playout as it comes).
  void updatePhaseAfterRelease(int64_t queued, int64_t pending) {
    const int64_t depth = targetSequenceDepth;
    switch (phase) {
      case StreamJitterPhase::conceal:
      case StreamJitterPhase::resync:
        if (depth <= 1) {
          phase = queued > 0 ? StreamJitterPhase::playing : StreamJitterPhase::filling;
        } else {
          phase = queued >= depth / 2 ? StreamJitterPhase::playing : StreamJitterPhase::filling;
        }
        break;
      case StreamJitterPhase::filling:
        if (pending + 1 >= depth) phase = StreamJitterPhase::playing;
        break;
      case StreamJitterPhase::playing:
        break;
    }
  }
  // First arrival of a remembered sequence.
  std::optional<double> firstArrival(uint32_t sequence) const;
  size_t rememberedArrivals() const { return arrivalCount_; }

  uint32_t streamID = 0;
  double audioBufferSeconds = 0;
  int64_t blockFrames = 1;
  int64_t sampleRate = 1;
  StreamJitterPhase phase = StreamJitterPhase::filling;
  int64_t targetSequenceDepth = 1;
  std::optional<uint32_t> lastSequence;
  double lastArrivalTime = 0;
  double jitterSecondsEma = 0;
  double jitterEmaIntervalMaxSeconds = 0;
  // The jitter the diagnostics show: the transit jitter's peak, decaying.
  double displayedJitterPeakSeconds = 0;
  double senderIntervalJitterEma = 0;
  double arrivalIntervalJitterEma = 0;
  PSquareQuantileEstimator jitterP95{0.95};
  ForgetFactorJitterEstimator forgetJitter;
  RelativeArrivalDelayTracker relativeDelay;
  ForgetFactorJitterEstimator relativeDelayP95;
  RelativeDelayPeakTracker relativeDelayPeak;
  // What the network adds, apart from the sender's pacing (shown; fed by
  // the ingress beside observeArrival); the estimators above size the
  // buffer, which must cover both.
  TransitJitterTracker transit;
  double smoothedJitterP95Seconds = 0;
  int64_t packetsSinceRetarget = 0;
  int64_t probePacketsRemaining = 0;
  double probeUntilSeconds = 0;
  std::array<std::optional<ChannelArrivalSample>, 128> previousChannelArrival{};
  int64_t lateFragments = 0;
  int64_t droppedFragments = 0;
  int64_t underruns = 0;
  int64_t concealments = 0;

 private:
  void clearStatistics(double now);
  // First arrivals, oldest first, in a ring of kArrivalMemory.
  std::array<std::pair<uint32_t, double>, kArrivalMemory> arrivals_{};
  size_t arrivalHead_ = 0;
  size_t arrivalCount_ = 0;
};

// One queued sequence: its fragments until the drain releases them. Pooled
// by the bridge's ReceiveSequenceQueue, which also links it into its
// stream's arrival order; the packet list keeps its capacity between uses.
struct PacketAssembly {
  static constexpr size_t kReservedPackets = 32;
  explicit PacketAssembly(size_t reservedPackets = kReservedPackets) { packets.reserve(reservedPackets); }
  double firstArrival = 0;
  std::vector<wire::NativeAudioPacket> packets;
  ReceiveChannelMask requiredChannelsAtFirstFragment;
  bool drainScheduled = false;
  // Loss requests made for what this sequence still lacks: when the last
  // one went (seconds, 0 = never) and how many.
  double lastRequested = 0;
  int64_t requestAttempts = 0;
  // When the first datagram of it came after the last request (seconds,
  // below 0 = none yet): the replay answering it, unless the original was
  // only late.
  double answeredAt = -1;
  // Opened by a replay: the rest of it that comes answers a request too.
  bool answersRequest = false;
  // Owned by the queue: the key it is filed under and its neighbours in
  // its stream's arrival order.
  StreamSequenceKey key;
  PacketAssembly* older = nullptr;
  PacketAssembly* newer = nullptr;
  bool queued = false;
  void reset(double now) {
    firstArrival = now;
    packets.clear();
    requiredChannelsAtFirstFragment = {};
    drainScheduled = false;
    lastRequested = 0;
    requestAttempts = 0;
    answeredAt = -1;
    answersRequest = false;
  }
};

// Everything the receive path keeps per active stream besides its playout
// runtime, made on a control thread when the stream becomes active so that
// the receive thread never allocates for a new stream.
struct ReceiveStreamState {
  static constexpr uint32_t kPlayedMemory = 1024;     // played sequences remembered
  // Sequences a channel stays present after its last packet: a channel
  // the sender stopped sending is no longer waited for after this many.
  static constexpr uint32_t kPresenceWindow = 4;

  explicit ReceiveStreamState(uint32_t id) : streamID(id) {}
  void clearPlayed() {
    playedValid.fill(0);
  }
  // Forgets a played sequence (the bridge's history of the last played keys
  // moved past it).
  void unmarkPlayed(uint32_t sequence) {
    const auto slot = sequence % kPlayedMemory;
    if (playedValid[slot] != 0 && played[slot] == sequence) playedValid[slot] = 0;
  }
  bool wasPlayed(uint32_t sequence) const {
    const auto slot = sequence % kPlayedMemory;
    return playedValid[slot] != 0 && played[slot] == sequence;
  }
  void markPlayed(uint32_t sequence) {
    const auto slot = sequence % kPlayedMemory;
    played[slot] = sequence;
    playedValid[slot] = 1;
  }
  // A restarted sender's numbers mean other datagrams: what the loss
  // counting remembers by sequence goes (its counts stay). Clears in place.
  void forgetLossMemory() {
    heardValid.fill(0);
    owed.fill(Owed{});
    repairedMemory.fill(Repaired{});
    requested.fill(Requested{});
    firstSeals.fill(FirstSeal{});
  }
  // Sequences of which some datagram was queued: a sequence the drain skips
  // was lost on the way only when none of it ever came (one the receiver
  // itself dropped is counted as dropped).
  void markHeard(uint32_t sequence) {
    const auto slot = sequence % kPlayedMemory;
    heard[slot] = sequence;
    heardValid[slot] = 1;
  }
  bool wasHeard(uint32_t sequence) const {
    const auto slot = sequence % kPlayedMemory;
    return heardValid[slot] != 0 && heard[slot] == sequence;
  }
  // Datagrams of a played or skipped sequence that were missing when it
  // played, and whether a loss request had asked for them: what may still
  // come late is settled against it.
  struct Owed {
    uint32_t sequence = 0;
    int32_t datagrams = 0;
    bool requested = false;
  };
  void owe(uint32_t sequence, int64_t datagrams, bool requested) {
    owed[sequence % kPlayedMemory] =
        Owed{sequence, static_cast<int32_t>(std::min<int64_t>(datagrams, INT32_MAX)), requested};
  }
  // The record of a sequence still owed something, or null.
  Owed* owedFor(uint32_t sequence) {
    Owed& o = owed[sequence % kPlayedMemory];
    return o.datagrams > 0 && o.sequence == sequence ? &o : nullptr;
  }
  // Datagrams counted repaired (rebuilt from parity or taken for a replay),
  // before their sequence played or after: a copy that comes after shows
  // that the original was only late. The newest kRepairedMemory are kept.
  struct Repaired {
    uint32_t sequence = 0;
    int64_t channelOffset = -1;  // -1: a free place
    int64_t frameOffset = 0;
    int64_t copies = 0;  // copies of it that came over the network
    bool afterPlay = false;  // counted late-repaired, not repaired
    bool replayed = false;   // a loss request's replay, not rebuilt from parity
  };
  static constexpr size_t kRepairedMemory = 1024;
  void rememberRepaired(uint32_t sequence, int64_t channelOffset, int64_t frameOffset, int64_t copies,
                        bool afterPlay = false, bool replayed = false) {
    repairedMemory[repairedHead] = Repaired{sequence, channelOffset, frameOffset, copies, afterPlay, replayed};
    repairedHead = (repairedHead + 1) % kRepairedMemory;
  }
  // The record of a datagram counted repaired, or null.
  Repaired* repairedFor(uint32_t sequence, int64_t channelOffset, int64_t frameOffset) {
    for (Repaired& r : repairedMemory) {
      if (r.channelOffset == channelOffset && r.sequence == sequence && r.frameOffset == frameOffset) return &r;
    }
    return nullptr;
  }
  // Channels that carried audio within kPresenceWindow sequences before
  // `sequence`; empty when none ever did.
  ReceiveChannelMask presentChannels(uint32_t sequence) const;
  void observePresence(int64_t first, int64_t end, uint32_t sequence);
  void forgetPresence() { presenceSeen = {}; }

  const uint32_t streamID;
  bool hasJitter = false;
  StreamJitterRuntimeState jitter;
  std::optional<uint32_t> lastPlayedSequence;
  // Whether a queued sequence may lie at or behind the last played one
  // (filed so, or left so when the first sequence after a reset played):
  // the drain looks for stale sequences only then.
  bool mayHoldStale = false;
  // The most advanced sequence any packet carried since the last epoch
  // reset; loss requests for incomplete sequences count from it.
  std::optional<uint32_t> newestSequence;
  // The sequence the drain is releasing, from the moment it leaves the
  // queue until it is marked played: the cushion counts from it, so that
  // its block, written meanwhile, is never counted twice.
  std::optional<uint32_t> releasingSequence;
  // The channels' stored diagnostics belong to an earlier epoch: the next
  // tick reports no change for them.
  bool previousDiagnosticsStale = false;
  // The most datagrams one of its sequences came in: what the assemblies
  // made for it hold without growing.
  size_t mostFragments = 0;
  // The last sequence dropped for want of a free assembly (counted once).
  std::optional<uint32_t> lastUnqueuedSequence;
  std::array<uint32_t, kPlayedMemory> played{};
  std::array<uint8_t, kPlayedMemory> playedValid{};
  std::array<uint32_t, kPlayedMemory> heard{};
  std::array<uint8_t, kPlayedMemory> heardValid{};
  std::array<Owed, kPlayedMemory> owed{};
  // How often loss requests named each sequence: each brings one replay of
  // every datagram of it, so more copies than that means the original came.
  void noteRequested(uint32_t sequence) {
    Requested& r = requested[sequence % kPlayedMemory];
    if (r.sequence != sequence) r = Requested{sequence, 0};
    r.count += 1;
  }
  int64_t requestsOf(uint32_t sequence) const {
    const Requested& r = requested[sequence % kPlayedMemory];
    return r.sequence == sequence ? r.count : 0;
  }
  struct Requested {
    uint32_t sequence = 0;
    int64_t count = 0;
  };
  // The first frame sequence each sequence's datagrams came sealed in: a
  // datagram sealed after datagrams of later sequences was sent again, a
  // replay; one sealed before them is the original, however late. None
  // when no later sequence came sealed yet.
  static constexpr uint32_t kSealLookahead = 8;
  void noteSeal(uint32_t sequence, uint64_t seal) {
    FirstSeal& f = firstSeals[sequence % kPlayedMemory];
    if (!f.known || f.sequence != sequence) {
      f = FirstSeal{sequence, seal, true};
    } else {
      f.seal = std::min(f.seal, seal);
    }
  }
  std::optional<bool> sealedAfterLaterSequences(uint32_t sequence, uint64_t seal) const {
    std::optional<bool> after;
    for (uint32_t d = 1; d <= kSealLookahead; ++d) {
      const FirstSeal& f = firstSeals[(sequence + d) % kPlayedMemory];
      if (!f.known || f.sequence != sequence + d) continue;
      if (f.seal < seal) return true;
      after = false;
    }
    return after;
  }
  // Whether another copy of a datagram taken for a repair, `copies` of
  // which came before, is its original: by where it was sealed when that
  // tells; else when more copies came than replays were asked for.
  bool isOriginalCopy(const wire::NativeAudioPacket& copy, int64_t copies) const {
    if (copy.receiveOrigin() == wire::ReceiveOrigin::rebuilt) return false;
    if (const std::optional<uint64_t>& seal = copy.sealSequence()) {
      if (const std::optional<bool> replay = sealedAfterLaterSequences(copy.sequenceNumber(), *seal)) return !*replay;
    }
    return copies + 1 > requestsOf(copy.sequenceNumber());
  }
  struct FirstSeal {
    uint32_t sequence = 0;
    uint64_t seal = 0;
    bool known = false;
  };
  std::array<FirstSeal, kPlayedMemory> firstSeals{};
  std::array<Requested, kPlayedMemory> requested{};
  std::array<Repaired, kRepairedMemory> repairedMemory{};
  size_t repairedHead = 0;
  // What became of its datagrams since the stream became active (never
  // reset, so that no reset can hide a loss).
  ReceiveLossCounts lossCounts;
  // What the seconds' reports have told of them: each second tells what the
  // counts gained over this, and this gains only what was told. A late
  // original takes a loss counted in an earlier second back, so the counts
  // fall below what was told in that field; this stays where it was, and
  // the field's next gains pay the taken-back loss off before any is told,
  // so no second reads negative and the seconds never add up to more than
  // the stream had. Field by field: a second whose new loss of one kind
  // meets a taken-back one of another tells the new one alone (its line's
  // lost is then not its repaired plus unrepaired), where the kinds paid
  // off together would leave a field short until the other kind lost
  // again. Rejected: the counts at the last tick (the baseline
  // followed them down and a second read "lost=-1"), and that difference
  // clamped at zero (the next loss of the kind was told again, the seconds
  // adding up to more than was ever lost).
  ReceiveLossCounts lossCountsTold;
  // The datagrams its last sequence counted was sent in, and how its packets
  // were last shaped: what a sequence skipped whole is taken to have had.
  int64_t datagramsPerSequence = 0;
  Codec lastCodec = Codec::pcm;
  int64_t lastFrameCount = 0;
  ReceiveChannelMask presenceSeen;
  std::array<uint32_t, 128> presenceLastSequence{};
  // Per-second counters (the diagnostics tick reads and clears them).
  int64_t rxRawPackets = 0;
  int64_t rxNewSequences = 0;
  int64_t receivedPacketCount = 0;
  // Opus decoding memory: per stream (timestamp estimate) and per network
  // channel (which sequence each channel decoded last).
  std::optional<uint32_t> lastOpusDecodedSequence;
  std::optional<double> lastOpusDecodedTimestamp;
  std::array<uint32_t, 128> lastOpusDecodedByChannel{};
  ReceiveChannelMask opusDecodedChannels;
  // Released sequences and their summed queue wait since the last tick.
  int64_t releasedPacketCount = 0;
  double cumulativeQueueWaitSeconds = 0;
  // Conversion to the playback rate (drain, bridge lock): one converter per
  // receive channel and one carried remainder, for one source rate. A new
  // rate replaces them; the converters are made off the realtime threads
  // (wantedConverterRate asks for them) and the packets pass through at
  // their own rate meanwhile.
  std::array<std::unique_ptr<VResampler>, 128> playoutConverters{};
  int64_t playoutConverterRate = 0;
  int64_t playoutConverterTarget = 0;
  int64_t wantedConverterRate = 0;
  int64_t playoutCarry = 0;
  int64_t playoutCarryRate = 0;
  int64_t playoutCarryTarget = 0;
  // A synchronised source whose ring holds the stream at its own rate is
  // read through one filter made for the ratio to the playback rate
  // instead (ReceiveSourceRuntime::ringSampleRate); the ring rate whose
  // filter the source's playout waits for, made off the realtime threads.
  int64_t wantedReadFilterRate = 0;
  // The sender's audio clock against the local clock: each datagram's place
  // on the sender's timeline (its sequence times the sequence's frames)
  // against its arrival (receive path, bridge lock). Positions count from
  // the first sequence since the last epoch reset; a new block shape or
  // rate starts them again. What it estimates goes to the stream's source
  // for the render (publishSenderClock).
  TimelineRateEstimator senderClock{48000, false};
  // The same clock in two legs, from the time each datagram says it was
  // built on the sender's clock: its audio against its host clock (no
  // network in it: a sender's bursts only, whose phases come round), and
  // its host clock against ours (every datagram a fair sighting of the
  // network, where the first leg's bursts left one in sixteen of them near
  // the envelope and jitter of 10 ms hid a drift for 20 s).
  TimelineRateEstimator senderAudioAgainstHost;
  // The second leg's windows are of a second: the times its sightings
  // carry (a sender's device cycle, our receive) are late by what the load
  // does to the threads on both sides, and a dozen sightings a window
  // often met none that was not (TimelineRateEstimator). Its line is the
  // averaged one: the departures it is told are whole milliseconds, and
  // under jitter each window's earliest sighting lies above the envelope
  // by chance (TimelineRateEstimator::Line::averaged).
  TimelineRateEstimator senderHostAgainstOurs{1.0, false, kHostLegWindowSeconds,
                                              TimelineRateEstimator::Line::averaged};
  static constexpr double kHostLegWindowSeconds = 1.0;
  std::optional<uint32_t> clockNewestSequence;
  double clockNewestPosition = 0;
  // How late each datagram came against the earliest the sender's timeline
  // allows (the arrivals' envelope; before it is fitted, the earliest seen
  // since the timeline started): what an automatic buffer must cover. It
  // outlives an epoch reset (the network is the same one); the earliest
  // seen does not.
  LatenessDistribution lateness;
  // How long after a sequence's first datagram the rest of it comes, of
  // the originals alone (datagrams that came as sent, of sequences not yet
  // asked for): how long a sequence still in part may be on its way before
  // a loss request goes. Its datagrams leave together, so only the network
  // spreads them; the stream's lateness also holds how late whole sequences
  // come (a sender's device period) and the repairs, a round trip late:
  // timed by it, each request went later than the last, the repairs later
  // still, and the automatic buffer rose after them for the whole run.
  LatenessDistribution partSpread;
  // How long each sequence was a hole in the cushion: from when a later
  // sequence's datagram came while it was not whole (the cushion counts
  // every sequence up to the most advanced one, whole or not) until its
  // last datagram came; nothing for one whole before that. Overtaking
  // datagrams carry the count past holes still on their way; the render's
  // floor holds this beyond the range its calls saw. Timed by the kernel's
  // receipt. `holesOpened` keeps, per slot of the last kHoleSlots
  // sequences, when a later one passed each.
  LatenessDistribution holeSpan;
  static constexpr uint32_t kHoleSlots = 64;
  struct HoleOpened {
    uint32_t sequence = 0;
    double at = -1;
  };
  std::array<HoleOpened, kHoleSlots> holesOpened{};
  // Sequences the playout gave up on that never came (drain, receive path).
  LostSequenceTally lostSequences;
  // Sequences played with a replay in them (a datagram sealed after later
  // sequences, drain), fading as lostSequences does: while they recur,
  // repairs are what the buffer must hold room for. Once the repairs came
  // in time nothing was given up any more, the room went, and the next
  // losses raised the buffer again: a gap and a skip heard every few
  // seconds. Datagrams rebuilt from parity need no room, and a late
  // original asked for is no loss.
  double repairedByRequest = 0;
  // The moments those two came in, fading as they do: a loss within
  // kLossMomentSeconds of the first of its moment is that moment. One
  // outage of the link is one, however many sequences it took: counted by
  // sequences alone, a single outage of 60 ms (six 10 ms sequences) read
  // as losses that recur, and an automatic buffer held a repair's room,
  // twice its target, for the minute their count took to fade. Losses that
  // go on make one a second.
  static constexpr double kLossMomentSeconds = 1.0;
  double lossMoments = 0;
  double lossMomentStart = -1e300;
  void noteLoss(double t) {
    if (t - lossMomentStart <= kLossMomentSeconds) return;
    lossMoments += 1;
    lossMomentStart = t;
  }
  // Since when those have stayed over the count a repair's room is held
  // for (fillLatenessInputs); unset while they are not.
  std::optional<double> lossRecurringSince;
  std::optional<double> earliestArrivalOffset;
  double arrivalLateness = 0;  // the datagram being received
  double latenessFadedAt = 0;
  int64_t clockBlockFrames = 0;
  int64_t clockRate = 0;
  // Growth asked for on a realtime thread: the capacity (target blocks,
  // block frames) a non-realtime pass builds.
  int64_t wantedGrowthBlocks = 0;
  int64_t wantedGrowthFrames = 0;
  int64_t wantedGrowthBlockCapacity = 0;
};

}  // namespace ardvex::engine

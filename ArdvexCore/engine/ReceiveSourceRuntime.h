#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ArdvexCore/engine/AdaptiveLatencyDecision.h"
#include "ArdvexCore/engine/PCMReceiveBufferPolicy.h"
#include "ArdvexCore/native/RTFloatAudioRing.h"
#include "ArdvexCore/native/SamplePageTable.h"
#include "ArdvexCore/native/ZeroPageStorage.h"
#include "ArdvexCore/policies/ContinuousPlayoutBuffer.h"

namespace ardvex::engine {

// A value that the locked writers change and the lock-free render reads:
// relaxed loads and stores, so a torn or stale read is impossible and a
// momentarily old one harmless.
template <typename T>
class RelaxedCell {
 public:
  RelaxedCell(T v = T{}) noexcept : value_(v) {}  // NOLINT: implicit on purpose
  T get() const noexcept { return value_.load(std::memory_order_relaxed); }
  void set(T v) noexcept { value_.store(v, std::memory_order_relaxed); }
  operator T() const noexcept { return get(); }  // NOLINT
  RelaxedCell& operator=(T v) noexcept {
    set(v);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

// The last queue lengths of a source, a ring of fixed length.
struct BufferLengthHistory {
  std::vector<int64_t> values = std::vector<int64_t>(PCMReceiveBufferPolicy::kHistoryEntries, 0);
  int64_t nextIndex = 0;
  int64_t count = 0;

  void append(int64_t v);
  // Whether the newer half's mean differs from the older half's by at
  // least `threshold`; false below 6 entries.
  bool hasDrift(double threshold) const;
  // Zeroes in place (no allocation).
  void clear();
};

// One clock's rate as estimated (TimelineRateEstimator): ppm against the
// local clock, the estimate's error, whether it has one yet.
struct ClockRate {
  double ppm = 0;
  double errorPpm = 0;
  bool valid = false;
};

// One channel slot's per-channel (unsynchronised) playout storage: a
// single-producer, single-consumer ring. The drain (bridge lock held) is the
// only writer and the render the only reader. Both ends are absolute frame
// counters; what the writer would otherwise do to the read side (an overflow
// that overwrites the oldest frames, a reset that empties the ring) is
// expressed as a floor the reader skips to, so the render never waits.
//
// The ring's 276480 frames are pages (native::SamplePageTable) taken as the
// writer reaches them and given back once the reader has passed them: a
// synchronised source's rings, trimmed to a few blocks by the render, hold
// a few pages each instead of 1.1 MB, and an unsynchronised one's what its
// render keeps.
class ReceiveChannelRuntime {
 public:
  static constexpr int64_t kAudioBufferFrames = 276480;
  static constexpr int64_t kHistoryEntries = 1200;

  explicit ReceiveChannelRuntime(int64_t channel);
  // Writer side. Back to the creation state; the ring's samples stay (the
  // reader may be reading them) but are skipped.
  void reset();
  // Appends `frames` frames of the block's channel (zeros for frames the
  // block marks invalid) and records the history with `depth`; with
  // `samples` false only the history and the block's sizes.
  int64_t appendBlock(const native::RTFloatAudioBlock& block, int64_t frames, int64_t depth, bool samples = true);
  // Writer side: appends `count` samples.
  void appendSamples(const float* samples, int64_t count) noexcept;
  int64_t recordBlockHistory(int64_t depth, double timestamp, double receiveTimestamp);
  // Writer side: the reader skips everything written so far.
  void discardBuffered() noexcept { discardBefore_.store(writtenFrames_.load(std::memory_order_relaxed), std::memory_order_release); }
  // Unread frames (any thread; momentary).
  int64_t unsyncedBufferedFrames() const noexcept;
  int64_t audioBufferWriteFrame() const noexcept { return writtenFrames_.load(std::memory_order_acquire) % kAudioBufferFrames; }
  int64_t audioBufferReadFrame() const noexcept { return readerPosition(writtenFrames_.load(std::memory_order_acquire)) % kAudioBufferFrames; }
  // Pages of the ring in use now and at most so far (writer side).
  int64_t ringPagesInUse() const noexcept { return audioBuffer_.mappedPages(); }
  int64_t ringPagesHighWater() const noexcept { return audioBuffer_.highWaterPages(); }

  // Reader side (render): up to `count` of the oldest unread samples into
  // out, oldest first; returns how many.
  int64_t readerPopRun(float* out, int64_t count) noexcept;
  // Reader side: skips the oldest frames beyond `limit`; returns how many.
  int64_t readerTrim(int64_t limit) noexcept;
  // Reader side: skips up to `frames` of the oldest unread frames; returns
  // how many.
  int64_t readerSkip(int64_t frames) noexcept;

  const int64_t channel;

 private:
  // Zero pages behind the five staging buffers below: nothing stages into
  // them any more (the ring takes each block directly), so they stay the
  // untouched zeros they were made as and cost no memory.
  native::ZeroPageStorage staging_;

 public:
  std::vector<double> audioBufferTimeStamps;
  std::vector<double> receiveTimeStamps;
  std::vector<int64_t> bufferLengthArray;
  std::span<float> output;
  std::span<float> resampleBuffer;
  std::span<float> adjustedFloats;
  std::span<float> variableResamplerOutput;
  std::span<float> variableResamplerStage;
  int64_t historyHead = 0, historyCount = 0;
  // The sum and the sum of squares of bufferLengthArray, kept as entries
  // are written: the diagnostics tick reads the spread of every channel's
  // history under the bridge lock, and summing 1200 entries for each of a
  // thousand channels there would hold the receive thread off for a
  // millisecond.
  int64_t bufferLengthSum = 0, bufferLengthSquares = 0;
  uint64_t audioBufferHead = 0, audioBufferTail = 0;
  int64_t maxBufferLength = 0, actualLatency = 0, originalLatency = 0, lowerLatency = 0, upperLatency = 0;
  bool adjustLatency = false, preBufferActive = true, resyncAfterCorrection = false, delayedStart = false,
       hasResampledAudioForPlayback = false;
  int64_t resampleBufferLeftover = 0, resampleBufferCopyIndex = 0, thisFrameSize = 0, lastFrameSize = 0;
  // Set by the render's concealment, read by diagnostics.
  std::atomic<int64_t> adjustingFlag{0}, skewAdjustingFlag{0};
  int64_t runningAverage = 0, skewReference = 0;
  uint32_t mergeTimeStamp = 0, lastMergeTimeStamp = 0;
  double lastAudio = 0, lastReceive = 0;
  int64_t playableFrames = 0, missingFrames = 0;
  std::atomic<int64_t> concealedFrames{0};  // render

 private:
  int64_t readerPosition(int64_t written) const noexcept {
    return std::max({readFrames_.load(std::memory_order_acquire), discardBefore_.load(std::memory_order_acquire),
                     written - kAudioBufferFrames});
  }
  native::SamplePageTable audioBuffer_;
  std::atomic<int64_t> writtenFrames_{0};   // writer
  std::atomic<int64_t> readFrames_{0};      // reader
  std::atomic<int64_t> discardBefore_{0};   // writer's skip floor
};

// The playout state of one received stream. Created and replaced on control
// or non-realtime threads (the constructor allocates tens of megabytes);
// locked writers (receive thread, drain, control) change it under the bridge
// lock; the render reads it lock-free through a playback snapshot.
//
// Fields the render reads that locked code changes are RelaxedCells. Fields
// only the render should write (drift state, concealment arrays, read
// positions) are never written by locked code: a reset or sync switch posts
// a request (renderResetGeneration with the kinds in renderResetRequests)
// that the render applies at its next call (applyRenderRequests).
class ReceiveSourceRuntime {
 public:
  static constexpr int64_t kTailFrames = PCMReceiveBufferPolicy::kTailFrames;
  // The drift correction's cushion is the mean of the highest cushions of
  // the render calls in each of the last kCushionWindows windows of
  // kCushionWindowSeconds (see sampleCushion).
  static constexpr double kCushionWindowSeconds = 0.25;
  static constexpr int kCushionWindows = 8;
  // A shortfall of the steered mean is steered only once no window of the
  // last kRecentWindows has held the cushion inside the deadband (late
  // audio, not a smaller cushion; sampleCushion).
  static constexpr int kRecentWindows = 16;
  // The floor's arrival spread (floorArrivalSpreadFrames) follows the
  // second widest range of the last kSpreadWindows closed windows: up at
  // once, down once that lies a quarter block under it (nextArrivalSpread).
  static constexpr int64_t kSpreadWindows = 128;
  // Errors of the cushion within this much of the target (in blocks, at
  // least kCushionDeadbandMinimumSeconds) trim nothing; beyond it they count
  // from its edge (updatePlaybackRatio).
  static constexpr double kCushionDeadbandBlocks = 0.5;
  static constexpr double kCushionDeadbandMinimumSeconds = 0.002;
  // The fastest drift a cushion step is told from (settleStep): clocks
  // apart by more move the cushion that much between windows.
  static constexpr double kStepDriftPpm = 500;
  // The trim that keeps the cushion at its target: kTrimPpmPerBlock for
  // each block of error beyond the deadband, at most kMaxTrimPpm either
  // way. A step of the cushion is settled (skipped, or waited for), not
  // trimmed; the trim only keeps what the clocks' estimate leaves over.
  // The measure itself wanders by a tenth of a block or two under 10 ms of
  // jitter, and a level resting at the deadband's edge turned that into
  // the pitch: at 20 ppm a block, over 5 ppm now and then for the whole of
  // a run. A ppm of the estimate's error is held a tenth of a block out.
  static constexpr double kTrimPpmPerBlock = 8;
  static constexpr double kMaxTrimPpm = 20;
  // A lowered target the playout cannot splice (channel rings, a buffer
  // set by hand) is played out at this rate beyond the level's tolerance:
  // a few blocks a minute, under kStepDriftPpm, so that no settling takes
  // the cushion's fall for a step.
  static constexpr double kRetargetTrimPpm = 250;
  // The crossfade a target change is made with (followTarget): 5 ms keeps
  // the splice's spread within a few hundred hertz of the audio around it
  // (a millisecond or less is a broadband tick), and short enough that the
  // two overlapping courses are not heard as one doubled or combed.
  static constexpr double kSpliceFadeSeconds = 0.005;
  // kSpliceFadeSeconds in ring frames. Render thread.
  int64_t spliceFadeFrames() const noexcept;
  // How the drift the reader follows moves to a new estimate of the clocks:
  // onto the first at once where it is good to kDriftTakePpm; otherwise,
  // until one is taken, where the estimate rules one clock out, at once to
  // the nearest its error allows and then with a time constant of
  // kDriftApproachSeconds (and back to one clock at that pace where the
  // estimate no longer rules it out); after, kDriftFollowSeconds; never faster than
  // kDriftSlewPpmPerSecond, and onto it once within kDriftSnapPpm.
  static constexpr double kDriftTakePpm = 2;
  static constexpr double kDriftFollowSeconds = 4;
  static constexpr double kDriftApproachSeconds = 1;
  static constexpr double kDriftSlewPpmPerSecond = 50;
  static constexpr double kDriftSnapPpm = 0.05;
  // Clocks estimated to agree within this, and within twice their estimates'
  // errors, are one clock: the reader reads at exactly their rate.
  static constexpr double kOneClockPpm = 2;
  // How far a loaded host's timing may move the lowest delay of a sender's
  // arrivals over the span of an estimate: on one host at a load of 10 to
  // 15 on 8 cores it moved by about 90 us over six seconds. Until a drift is
  // taken, an estimate that moves the sender's clock by less than this over
  // its span leaves one clock alone.
  static constexpr double kOneClockWanderSeconds = 250e-6;
  // How long a loaded start-up may keep lowering the least delay of a
  // sender's datagrams: under four busy loops on the two cores of two
  // programs on one graph it fell by 120 to 300 us over their first three
  // to seven seconds, then stayed. Until a drift is taken, an estimate
  // spanning less leaves one clock alone.
  static constexpr double kOneClockSpanSeconds = 12;
  // How long an estimate must read one clock, the pitch at one, before the
  // floor holds one clock's cushion untaken. Shorter than a loaded start-up:
  // what such a start moves reads as a drift, never as one clock, and a
  // floor that comes later edits audio a listener already hears.
  static constexpr double kOneClockReadSeconds = 6;
  // Whether an estimate of two clocks' difference (ppm, its newer half's,
  // its error) says they are apart: both beyond twice the error, on one
  // side. Enough for one from exact sightings alone.
  static bool readsApart(double ppm, double recentPpm, double errorPpm) noexcept {
    return std::abs(ppm) > 2 * errorPpm && std::abs(recentPpm) > 2 * errorPpm && (recentPpm > 0) == (ppm > 0);
  }
  // Whether one read through the network rules one clock out: apart, over
  // a span longer than a loaded start-up, by more than a loaded host's
  // timing wanders over it.
  static bool rulesOutOneClock(double ppm, double recentPpm, double errorPpm, double spanSeconds) noexcept {
    return readsApart(ppm, recentPpm, errorPpm) && spanSeconds >= kOneClockSpanSeconds &&
           std::abs(ppm) * 1e-6 * spanSeconds > kOneClockWanderSeconds;
  }

  // What a pending render request asks for (bits of renderResetRequests).
  enum RenderRequest : uint32_t {
    kResetPlayoutState = 1u << 0,  // read position, epoch, concealment, tail, drift
    kResetDrift = 1u << 1,         // drift correction only
    kSyncSwitched = 1u << 2,       // hold last samples after a sync switch
    kZeroTails = 1u << 3,          // tail samples zeroed (full reset)
    kSoftRetarget = 1u << 4,       // drift, tails and concealment (playout kept)
    kRestartCushion = 1u << 5,     // the cushion's windows only (drift kept)
  };

  // `blockFrames`: frames per ring block, the most one released packet
  // holds at the playback rate (clamped to 1 ... kRingBlockFrames); a
  // stream whose packets grow gets a source with larger blocks.
  ReceiveSourceRuntime(uint32_t streamID, int64_t channelCount, int64_t ringBlockCount, int64_t playoutFrameCapacity,
                       double now, int64_t blockFrames = PCMReceiveBufferPolicy::kRingBlockFrames);
  ReceiveSourceRuntime(const ReceiveSourceRuntime&) = delete;
  ReceiveSourceRuntime& operator=(const ReceiveSourceRuntime&) = delete;

  // ---- Locked operations (bridge lock held).
  void resetPlayout(double now);
  void resetAll(double now);
  void setSyncEnabled(bool enabled);
  // The render paused and plays on from the playout it kept: the cushion is
  // measured anew, the drift learnt stays (an output restart that keeps the
  // queued audio).
  void restartCushion();
  void setReceiveChannels(const ReceiveChannelMask& slots);
  void flushQueuedBlocksToChannels(int64_t maxBlocks);
  void recordBufferLength(int64_t blocks);
  void accruePlaybackDrainCredit(double now, double blockSeconds);
  void grantDrainCredit(int64_t blocks, double now);
  // Resamples the buffered playout audio to `rate`; allocates (control
  // thread, output paused).
  void convertPlayoutRate(int64_t rate, double now);
  int64_t setRealtimePlaybackTarget(int64_t blocks, int64_t blockFrames);
  int64_t playoutBlockFrames() const;
  int64_t bufferedPlayoutBlocks() const;
  int64_t unsyncedBufferedBlocks(int64_t blockFrames) const;
  void updatePrebuffering(bool externalFilling, int64_t pendingBlocks, double now);
  void carryOverLatencyState(const ReceiveSourceRuntime& old);
  // At the exit of an unsynchronised fill (from `entry` to `exit` blocks)
  // that ended later than its first block's arrival says: the blocks it
  // came late by, for the render to skip (pendingStartSkipFrames).
  void skipLateFillExcess(int64_t entry, int64_t exit, int64_t pending, double now);
  // `setByDevice`: the target is the least the playout holds for the
  // device's period, above what the settings ask (a graph that lengthened
  // its period): a rise for it refills nothing.
  void applyLatencyTarget(int64_t target, int64_t blockFrames, bool adaptive, bool setByDevice = false);
  void noteBadNetworkEvent(double now);
  // Adaptive latency (ReceiveSourceRuntimeAdaptiveLatency.cpp): one
  // controller step; a retarget that keeps the playout buffer.
  AdaptiveLatencyDecision evaluateAdaptiveLatency(const AdaptiveLatencyInputs& inputs);
  // What an automatic buffer is at beyond the latest recurring arrival, the
  // block it lands as, a render call and the level's tolerance.
  static constexpr double kLatenessMarginSeconds = 0.001;
  void softRetarget(double now);
  void clearLatencyController();
  // The automatic buffer's step: the target the arrivals' lateness asks
  // for (evaluateAdaptiveLatency).
  AdaptiveLatencyDecision followArrivals(const AdaptiveLatencyInputs& inputs, double quiet);
  ReceiveChannelMask receiveChannelMask() const { return {receiveChannels_1_64.get(), receiveChannels_65_128.get()}; }

  // ---- Render side (render thread; never with the bridge lock).
  bool isRenderable() noexcept;
  // What the drift correction steers, taken at the start of a render call
  // of `frames` frames: the mean of the highest of the reader's cushions in
  // each of the last windows (see the .cpp), stored into
  // cachedPendingDepthBlocks; `targetBlocks` until a first window has closed.
  void sampleCushion(int64_t targetBlocks, int64_t frames) noexcept;
  // The deadband of the drift correction, in blocks.
  double cushionDeadbandBlocks() const noexcept;
  // What the level may stray from its target, in blocks, before it is
  // trimmed or a step of it settled: the deadband, or half the longest
  // call where that is wider.
  double levelToleranceBlocks() const noexcept;
  // The reader reached the written frontier within a call of `callFrames`,
  // `lackingFrames` short: what the window held no longer tells the
  // cushion, which starts over (and settles).
  void noteRanDry(int64_t lackingFrames, int64_t callFrames) noexcept;
  // A moved target, met at a block boundary. An automatic buffer's on a
  // synchronised source: at once by a crossfaded splice of the playout (the
  // excess skipped, or the rise played again). Otherwise (a buffer set by
  // hand whose device period changed, channel rings): a rise for the
  // period waited for while the cushion can, else the later blocks placed
  // further on; a fall played out by the retarget trim. Called from
  // sampleCushion.
  void followTarget(int64_t targetBlocks) noexcept;
  // One step of the drift correction for a render call of `frames` output
  // frames (0: as if a call played a whole block): the reader's rate is
  // the sender's clock against `output` (the device's clock), both against
  // the local clock, times a trim that keeps the cushion at its target.
  void updatePlaybackRatio(int64_t targetBlocks, int64_t frames = 0, const ClockRate& output = {}) noexcept;
  std::optional<float> transitionHoldSample(int64_t channel) noexcept;
  float blendResumedSample(int64_t channel, float sample) noexcept;
  // Notes a real sample played on `channel`.
  void notePlayedSample(int64_t channel, float sample) noexcept;

  // Render side: applies what locked code requested. Render thread
  // (or a test standing in for it); never with the bridge lock.
  void applyRenderRequests();
  uint64_t renderRequestsApplied() const { return renderAppliedGeneration_; }

  const uint32_t streamID;
  const int64_t channelCount;
  const int64_t ringBlockCount;
  const int64_t playoutFrameCapacity;
  const int64_t ringBlockFrames;
  native::RTFloatAudioRing ring;
  ContinuousPlayoutBuffer playout;
  std::vector<std::unique_ptr<ReceiveChannelRuntime>> receiveChannels;
  RelaxedCell<uint64_t> receiveChannels_1_64{0};
  RelaxedCell<uint64_t> receiveChannels_65_128{0};
  const int64_t tailFrameCapacity = kTailFrames;

  // Render-owned.
  native::RTFloatAudioBlock* currentBlock = nullptr;
  int64_t currentFrame = 0;
  double readPosition = 0;
  std::vector<float> lastSamples;
  std::vector<uint8_t> lastSampleValid;
  std::vector<float> tailSamples;
  std::vector<uint8_t> tailValid;
  std::vector<int64_t> concealFrames;
  std::vector<int64_t> transitionHoldFrames;
  std::vector<int64_t> tailMergeFramesRemaining;
  int64_t tailFrameCount = 0;
  // The playout positions of the render's current run of frames.
  ContinuousPlayoutBuffer::SteppedRun renderRun;
  // Of the target's frames at the smallest setting or an automatic one,
  // those the cushion is measured as holding without them (the render
  // writes it; a grown source takes it over).
  RelaxedCell<int64_t> appliedFloorSlackFrames{0};
  // How widely the frames ahead of the reader range at the starts of one
  // window's calls (-1: no window closed since the playout last started):
  // how finely the audio arrives against the render's calls. The ranges of
  // the last kSpreadWindows windows it is read from, the newest at
  // (floorWindowsSeen - 1) % kSpreadWindows. And the longest call since the
  // start. Render-written; a grown source takes them over.
  RelaxedCell<int64_t> floorArrivalSpreadFrames{-1};
  std::array<RelaxedCell<int64_t>, kSpreadWindows> floorWindowRanges{};
  RelaxedCell<int64_t> floorWindowsSeen{0};
  RelaxedCell<int64_t> floorLongestCallFrames{0};
  // The floor held one clock's cushion at the last call (applyFloorSlack).
  // Render-written, read by the latency tick; a grown source takes it over.
  RelaxedCell<bool> floorHeldOneClock{false};
  // What the floor asked the cushion to hold at the last call, in the ring's
  // frames: whether it gives back part of an automatic target is read from
  // it (followArrivals). Render-written, read by the latency tick.
  RelaxedCell<int64_t> floorHeldFrames{0};
  // How long a sequence stays a hole once a later one came, as that
  // recurs, in the ring's frames (ReceiveStreamState::holeSpan): the
  // frames ahead at the calls reach that far past what the reader could
  // play. Written by the latency tick under the bridge lock, read by the
  // render.
  RelaxedCell<int64_t> arrivalHoleFrames{0};
  RelaxedCell<double> smoothedPlaybackRatio{1.0};  // the render writes it; ticks read it
  // The drift the reader follows (ppm; the clocks' estimate, followed as
  // kDriftFollowSeconds says once taken) and the trim on top of it. Written
  // by the render; a grown source takes them over from the one it replaces
  // while that one still renders (carryOverLatencyState).
  RelaxedCell<double> asrcIntegralPpm{0.0};
  RelaxedCell<double> asrcDriftEma{0.0};
  RelaxedCell<double> playbackTrimPpm{0.0};
  // The render has taken an estimate of the clocks since the last reset.
  bool driftLocked = false;
  // Before one is taken: the estimate has read one clock over a span of
  // kOneClockReadSeconds, and the pitch has stayed at exactly one since.
  // Render thread, as driftLocked.
  bool oneClockRead = false;
  // The sender's clock against the local clock, from when its packets
  // arrive: written under the bridge lock by the receive path
  // (ReceiveStreamState::senderClock), read by the render.
  RelaxedCell<double> senderClockPpm{0.0};
  RelaxedCell<double> senderClockErrorPpm{0.0};
  // How far what the network's load did to the sightings may lean it
  // (TimelineRateEstimator::Estimate::leanPpm): a first estimate is taken at
  // once only within it as well.
  RelaxedCell<double> senderClockLeanPpm{0.0};
  // The same clock from the newer half of the sightings alone
  // (TimelineRateEstimator::Estimate::recentPpm): until a drift is taken,
  // the pitch leaves one clock only where it rules one clock out too.
  RelaxedCell<double> senderClockRecentPpm{0.0};
  RelaxedCell<double> senderClockSpanSeconds{0.0};
  RelaxedCell<bool> senderClockValid{false};
  // The estimate's rate rests on exact sightings alone (the sender's audio
  // against its own host clock): the host-to-host leg, whose sightings
  // cross the network, has not yet ruled out that the two hosts' clocks
  // agree, and counts for nothing in it. What a loaded start-up does to the
  // network's sightings cannot have moved it, so until a drift is taken it
  // may leave one clock before its span is long (kOneClockSpanSeconds).
  RelaxedCell<bool> senderClockExact{false};
  // The highest cushion of the render calls in the current window and in
  // each of the last kCushionWindows closed ones, since the last start,
  // reset or dry run (sampleCushion).
  struct CushionWindow {
    double high = 0;
    int64_t frames = 0;
    // The frames ahead of the reader at the starts of this window's calls,
    // lowest and highest.
    double aheadLow = 0;
    double aheadHigh = 0;
    double aheadNow = 0;  // at the last call's start
    std::array<double, kCushionWindows> closedHigh{};
    int64_t closed = 0;  // windows closed since the start (the ring holds the last ones)
    // The highest of the last kRecentWindows closed windows, moved as
    // closedHigh is by a settling.
    std::array<double, kRecentWindows> recentHigh{};
    // Blocks of a shortfall that was waited for rather than filled with
    // silence, counted into every cushion sampled since (settleStep): the
    // audio is late, not fewer, until the cushion shows it back.
    double waitedBlocks = 0;
    // The longest render call since the start, reset or dry run: what the
    // cushion must still hold while a shortfall is waited for.
    int64_t longestCallFrames = 0;
    // The measure restarted because the render ran dry: the first window
    // settles what the cushion came back short by (settleDryRunShortfall).
    bool afterDryRun = false;
    // `closed` when a settling last moved the closed windows' highest: the
    // windows before that and after it are not one measure.
    int64_t settledAtClose = 0;
    // A lowered target is being played out by the retarget trim
    // (followTarget; not an automatic buffer's on a synchronised source).
    bool falling = false;
    // The measure restarted and the audio was placed for it already (for a
    // floor's change: a splice or a gap before the later blocks; after a dry
    // run: the wait skipped once the late audio came): the first window
    // settles only past the deadband.
    bool placed = false;
    // The lowest frames ahead at the calls of the last window closed.
    double closedAheadLow = 0;
    // After a dry run: the frames the reader waited at the frontier (the
    // runs in a row), and the lowest frames ahead of the last window closed
    // before them, when one had.
    int64_t dryWaitedFrames = 0;
    std::optional<double> aheadLowBeforeDry;
    // Of the closed windows' highest, each at most `spread` above their median.
    double mean(double spread) const noexcept;
    // The current window and the last `lastClosed` closed ones.
    void lower(double blocks, int64_t lastClosed) noexcept;
  };
  CushionWindow cushionWindow;
  // The target the render last met (followTarget); 0 after a start or reset.
  int64_t followedTargetBlocks = 0;
  // The target is the device period's least (applyLatencyTarget), read by
  // the render when the target rises.
  RelaxedCell<bool> targetSetByDevice{false};
  // The target is an automatic buffer's (applyLatencyTarget), read by the
  // render when it changes.
  RelaxedCell<bool> targetAutomatic{false};

  RelaxedCell<bool> syncEnabled{true};
  std::atomic<int64_t> cachedASRCRegimeTier{1};
  std::atomic<bool> hasLastSamplesAtomic{false};

  // Playout epoch (drain, bridge lock held).
  // Frames the render asks the writer to place the stream's later blocks
  // further on (a cushion that lost a step); the writer moves its epoch by
  // them at its next block.
  std::atomic<int64_t> pendingEpochShiftFrames{0};
  bool playoutEpochActive = false;
  uint32_t playoutEpochBaseSequence = 0;
  int64_t playoutEpochBasePosition = 0;
  int64_t epochSourceRate = 0;
  int64_t epochSourceFrames = 0;
  int64_t epochCandidateCarry = 0;
  int64_t playoutEpochBaseCarry = 0;

  // Voice de-emphasis memory per channel (drain); zeroed by the playout
  // reset so that streams and restarts never feed each other.
  std::vector<float> voiceReceivePreviousSamples;

  // Locked latency bookkeeping.
  int64_t configuredReceiveTargetBlocks = 2;
  int64_t originalLatencyBlocks = 2;
  RelaxedCell<int64_t> actualLatencyBlocks{2};
  int64_t lowerLatencyBlocks = 2;
  int64_t upperLatencyBlocks = 2;
  int64_t maxBufferLengthBlocks = 0;
  RelaxedCell<int64_t> realtimePlaybackTargetBlocks{2};
  RelaxedCell<int64_t> receiveBlockFrames{1};
  RelaxedCell<double> blockPlayoutSeconds{0.0};
  RelaxedCell<int64_t> playoutSampleRate{PCMReceiveBufferPolicy::kDefaultPlayoutRate};
  // The rate of the audio in the playout ring (0 until first written, then
  // read as playoutSampleRate): the stream's own rate where one filter
  // converts it and follows the drift at once (the drain decides,
  // CoreAudioPCMBridge::playoutRingRate), else the playback rate. Positions,
  // blocks and the cushion of the playout count its frames. Written under
  // the bridge lock; the render reads it.
  RelaxedCell<int64_t> ringSampleRate{0};
  int64_t ringRate() const noexcept {
    return ringSampleRate.get() >= 1 ? ringSampleRate.get() : playoutSampleRate.get();
  }
  // Ring frames per output frame at a step of one: what the playout's
  // filter must be made for before the source is read.
  double ringReadStep() const noexcept {
    return static_cast<double>(ringRate()) / static_cast<double>(std::max<int64_t>(playoutSampleRate.get(), 1));
  }
  RelaxedCell<int64_t> cachedTotalPendingBlocks{0};
  // Frames of the sequences after the last played one up to the most
  // advanced any packet carried, whole or not (arrivingQueuedSequences):
  // with the playout, the audio the reader has when everything is on time.
  RelaxedCell<int64_t> cachedArrivingQueuedFrames{0};
  // What the drift correction steers, in fractional blocks (sampleCushion).
  RelaxedCell<double> cachedPendingDepthBlocks{0.0};
  // At the smallest buffer setting: the configured target's frames and the
  // setting's own, at the playback rate, of which the render holds what a
  // clean link needs (applyFloorSlack); with an automatic buffer, its
  // target's frames and no setting; 0 at any other setting. Written by the
  // refresh under the bridge lock, read by the render.
  RelaxedCell<int64_t> floorTargetFrames{0};
  RelaxedCell<int64_t> floorSettingFrames{0};
  // An automatic buffer's target is held the same way, but only at exactly
  // one clock, where the frames ahead at the calls are measured: between
  // two, its whole blocks (the arrivals' lateness, a call, the level's
  // tolerance) stay as the controller set them.
  RelaxedCell<bool> floorOnOneClockOnly{false};
  bool latencyAdjustmentEnabled = false;
  int64_t adaptiveLatencyBlocks = 0;
  int64_t latencyCleanTicks = 0;
  int64_t autoLatencyBaselineBlocks = 0;
  int64_t adaptiveLatencyBackstopBlocks = 0;
  std::optional<double> lastBadNetworkEventAt;
  std::optional<double> lastLatencyIncreaseAt;
  std::optional<double> lastLatencyDecreaseAt;
  // Since when the arrivals have wanted less than the target, without a
  // break (followArrivals): a fall waits for that to last a clean window.
  std::optional<double> wantedLessSince;
  bool lastLatencyDecreaseWasTestPoint = false;
  int64_t pendingBadNetworkEvents = 0;
  bool latencyPrebufferRequested = true;
  // When the first block of the fill under way arrived (updatePrebuffering).
  std::optional<double> fillFirstArrivalAt;
  // Frames an unsynchronised source's channels skip at the render's next
  // call: what a fill that ended late holds beyond its exit (the render
  // takes it with an exchange).
  std::atomic<int64_t> pendingStartSkipFrames{0};
  bool externalPrebuffering = true;
  bool deepRetargetPending = false;
  double playbackDrainCreditBlocks = 0;
  double lastPlaybackDrainCreditTime = 0;
  BufferLengthHistory bufferLengthHistory;
  std::atomic<int64_t> prebufferingFlag{1};
  // 1 from creation and each playout reset until the first fill reaches the
  // target: a synchronised source's drain moves the complete sequences that
  // come in order into the playout as they come (held once, as audio, not
  // as datagrams waiting in the queue), and the render leaves them there
  // until the fill is whole.
  std::atomic<int64_t> fillHoldFlag{1};

  // Render requests: locked code ORs kinds into renderResetRequests and then
  // bumps renderResetGeneration (release); the render takes both.
  std::atomic<uint32_t> renderResetRequests{0};
  std::atomic<uint64_t> renderResetGeneration{0};
  // The hold a sync switch asks for (frames), read with the request.
  RelaxedCell<int64_t> requestedTransitionHoldFrames{0};

 private:
  void postRenderRequest(uint32_t kinds);
  // At the close of the first window after a start, reset or dry run, and
  // when the last kCushionWindows have all closed since: skips the cushion
  // above `targetBlocks` (render thread).
  void settleCushion(int64_t targetBlocks) noexcept;
  // At every close from the second on: settles a step the cushion took and
  // kept for two windows, past the deadband either way and further from
  // the windows before them than those lay apart: an excess is skipped
  // (what of it a shortfall waited for came back first), a shortfall
  // waited for while the cushion left covers the render's calls, else left
  // as a gap before the later blocks (render thread). True when it settled.
  bool settleStep(int64_t targetBlocks) noexcept;
  // Where settleStep did not, once eight windows have closed since the
  // start and since the last settling: settles a step up the highest of
  // the last four windows took from that of the three before the window it
  // came in, shown by both halves of the four, beyond what a drift moves,
  // that leaves the cushion within a quarter of the deadband of its edge or
  // past it (render thread). True when it settled.
  bool settleEnvelopeStep(int64_t targetBlocks) noexcept;
  void settleDryRunShortfall(int64_t targetBlocks) noexcept;
  // Takes up the floor slack that fits how the reader reads now (at exactly
  // one, or not): the cushion is measured anew, and what it must hold more
  // is written in as a gap before the later blocks (render thread).
  void applyFloorSlack(int64_t frames) noexcept;
  // The arrival spread once a window that ranged over `range` frames has
  // closed (render thread).
  int64_t nextArrivalSpread(int64_t range) noexcept;
  // The widest range of the windows nextArrivalSpread keeps.
  int64_t widestArrivalRange() const noexcept;
  // Drops `blocks` of cushion (adds them, below zero), held by the last
  // `windowsHoldingIt` closed windows, and the trim that answered them. An
  // excess first gives back what a shortfall waited for; a shortfall is
  // waited for while `targetBlocks` less all waited for still covers the
  // longest render call (settleStep).
  void skipCushion(double blocks, int64_t windowsHoldingIt, int64_t targetBlocks) noexcept;
  // Counts `blocks` less into every cushion sampled from now on (more,
  // below zero), and into the last `windowsHoldingIt` closed windows:
  // waiting for late audio and taking it back. Nothing is steered.
  void countInCushion(double blocks, int64_t windowsHoldingIt) noexcept;
  // How many more blocks of shortfall may be waited for under `targetBlocks`.
  double waitableBlocks(int64_t targetBlocks) const noexcept;
  // How far a drift of kStepDriftPpm moves the cushion over `windows`.
  double stepDriftBlocks(int64_t windows) const noexcept;
  void resetPlayoutLocked(double now);
  uint64_t renderAppliedGeneration_ = 0;
};

}  // namespace ardvex::engine

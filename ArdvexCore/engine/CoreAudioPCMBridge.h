#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ArdvexCore/engine/ActiveStreamIDSnapshot.h"
#include "ArdvexCore/engine/ActiveTransmitBucketsSnapshot.h"
#include "ArdvexCore/engine/EngineLock.h"
#include "ArdvexCore/engine/NACKReplayReport.h"
#include "ArdvexCore/engine/OpusTransmitScratch.h"
#include "ArdvexCore/engine/OutboundBucketRingsSnapshot.h"
#include "ArdvexCore/engine/OpusDREDState.h"
#include "ArdvexCore/engine/OpusDecoder.h"
#include "ArdvexCore/engine/PCMReceiveRoute.h"
#include "ArdvexCore/engine/PendingEndpointKeys.h"
#include "ArdvexCore/engine/PCMAudioDiagnostics.h"
#include "ArdvexCore/engine/PCMTransmitRuntimeDebugState.h"
#include "ArdvexCore/engine/ReceiveDiagnostics.h"
#include "ArdvexCore/engine/PlaybackRouteSnapshot.h"
#include "ArdvexCore/engine/ReceiveEventReport.h"
#include "ArdvexCore/engine/ReceiveLossCounts.h"
#include "ArdvexCore/engine/ReceiveSequenceQueue.h"
#include "ArdvexCore/engine/ReceiveSourceRuntime.h"
#include "ArdvexCore/engine/ReceiveStreamState.h"
#include "ArdvexCore/engine/ResamplerCache.h"
#include "ArdvexCore/engine/PendingSends.h"
#include "ArdvexCore/engine/RealtimeReclaimer.h"
#include "ArdvexCore/engine/RealtimeReportQueue.h"
#include "ArdvexCore/engine/SendBufferPool.h"
#include "ArdvexCore/engine/TransmitDestinationRuntime.h"
#include "ArdvexCore/engine/TransmitSessionRuntime.h"
#include "ArdvexCore/native/ParallelFor.h"
#include "ArdvexCore/native/RTFloatAudioRing.h"
#include "ArdvexCore/native/ParallelFor.h"
#include "ArdvexCore/native/RealtimeWorkerThread.h"
#include "ArdvexCore/native/WakeableThread.h"
#include "ArdvexCore/policies/ClockDLL.h"
#include "ArdvexCore/policies/PeerRTTTracker.h"
#include "ArdvexCore/policies/RXGapTracker.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "ArdvexCore/wire/NativeLevelMessage.h"
#include "ArdvexCore/wire/NativeNACKMessage.h"
#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioTimeStamp.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"

namespace ardvex::engine {

class CoreAudioPCMBridgeTestPeer;

// The audio engine: captures from the input device, cuts the capture into
// send buckets, packetises each transmit session and hands finished
// datagrams to its owner's send callbacks, paced. One per process, owned by
// the device engine; always held in a std::shared_ptr (create), because its
// timers and workers hold it weakly.
//
// Threads and locks: see README.md beside this file. In short, control
// operations (start, stop, attach, setters) run on the owner's thread; the
// capture path runs on the device's I/O thread and takes no lock; the
// outbound realtime worker takes the bridge lock one block at a time; the
// owner's callbacks are never called with the bridge lock held.
//
// The owner installs the callbacks before the first start and leaves them
// alone while the engine runs (they are read without a lock).
class CoreAudioPCMBridge : public std::enable_shared_from_this<CoreAudioPCMBridge> {
 public:
  struct Options {
    // Monotonic seconds for egress pacing and datagram time stamps; tests
    // step it together with a stepped device.
    std::function<double()> clock;
    // False leaves the diagnostics (1 s) and loss-request (10 ms) ticks to
    // the caller: tests that step time run them on the time they step, so
    // a slow machine never fires more ticks than the audio they played.
    bool runTicks = true;
  };

  // The most frames one capture or render call takes (a capture block's
  // size); an owner with more hands them over in pieces.
  static constexpr int64_t kMaxFrames = 2880;

  // ---- Outward callbacks (set by the owner before the first start).
  std::function<void(const std::string&)> onStatus;
  // 128 levels, 0...1, one per local input channel. Meters queue.
  std::function<void(std::span<const float>)> onLocalLevels;
  std::function<void(const wire::NativeAudioPacket&, const std::optional<std::string>&)> sendPacket;
  // One finished datagram. Outbound realtime thread.
  std::function<void(std::span<const uint8_t>, const std::optional<std::string>&)> sendPreparedAudio;
  // Every datagram one flush releases, in order, so that the transport can
  // send them with one system call. When unset, sendPreparedAudio is called
  // once per datagram instead. Outbound realtime thread.
  std::function<void(std::span<const PreparedAudioSend>)> sendPreparedAudioBatch;
  std::function<void(const wire::NativeLevelMessage&, const std::optional<std::string>&)> sendLevels;
  // Every datagram and level message one flush releases, audio first, in
  // one call, so that the transport sends the levels in the system calls of
  // their audio: sent apart, each packet time's level woke the peer's
  // receive thread a second time. When set, it takes the place of the three
  // above. Outbound realtime thread.
  std::function<void(std::span<const PreparedAudioSend>, std::span<const PreparedLevelSend>)> sendPreparedAudioAndLevels;
  std::function<void(const wire::NativeNACKMessage&, const std::optional<std::string>&)> sendNACK;
  // The once-a-second record (diagnostics queue, no lock held).
  std::function<void(const PCMAudioDiagnostics&)> onDiagnostics;
  // The workgroup joins (input, output) since the last call, taken by the
  // diagnostics tick; the device owner keeps the counters.
  std::function<std::pair<int64_t, int64_t>()> takeWorkgroupJoinCounts;

  static std::shared_ptr<CoreAudioPCMBridge> create();
  static std::shared_ptr<CoreAudioPCMBridge> create(Options options);
  ~CoreAudioPCMBridge();
  CoreAudioPCMBridge(const CoreAudioPCMBridge&) = delete;
  CoreAudioPCMBridge& operator=(const CoreAudioPCMBridge&) = delete;

  // ---- Lifecycle. Owner's thread.

  // Stops, then registers and starts one I/O proc on the input device and,
  // when it differs, one on the output device; then the timers and workers.
  // Throws PCMBridgeError (nothing left running) when a proc fails.
  void start(uint32_t inputDeviceID, uint32_t outputDeviceID);
  void start(uint32_t deviceID) { start(deviceID, deviceID); }
  // Stops, then runs the timers and workers without I/O procs: the owner's
  // own callbacks deliver capture (handleCaptureInput). Never fails.
  void attachToAudioUnit(uint32_t inputDeviceID, uint32_t outputDeviceID);
  // Stops everything start created and resets the runtime; keeps the
  // configuration. Safe when nothing runs.
  void stop();
  void setDeviceIDs(uint32_t input, uint32_t output);
  void setCaptureSampleRate(int64_t rate);
  void restartOutbound();
  // Switches the receive playback output on (packets admitted, the mix
  // rendered) or off; a switch to the value in force does nothing. A switch
  // resets the active streams' queued receive state (kept when
  // `preserveQueued`) and writes its lines. Owner's thread.
  void setPlaybackOutputActive(bool active, const std::string& reason, bool preserveQueued);
  bool playbackOutputActive() const { return playbackOutputActiveAtomic_.load(std::memory_order_acquire); }
  // The device's buffer frame size (global 'fsiz'), or nothing when it lacks
  // the property or the read fails. Not for realtime threads.
  static std::optional<int64_t> deviceBufferFrameSize(uint32_t deviceID);

  // ---- Device configuration (CoreAudioPCMBridgeDeviceConfiguration.cpp).
  // Global-scope properties of one device; no engine state, any thread but
  // a realtime one. Failures throw PCMBridgeError (coreAudio).
  static std::vector<audio::AudioValueRange> availableSampleRates(uint32_t deviceID);
  // Nothing when the offered rates cannot be read.
  static std::optional<bool> deviceSupportsSampleRate(uint32_t deviceID, double rate);
  static bool supportsSampleRate(uint32_t deviceID, double rate);
  static void setDeviceSampleRate(uint32_t deviceID, double rate);
  static int64_t clampedBufferFrameSize(uint32_t deviceID, int64_t requested);
  // Returns the size the device reports afterwards.
  static int64_t setDeviceBufferFrameSize(uint32_t deviceID, int64_t frames);
  static void setHogMode(uint32_t deviceID, bool exclusive);
  // The packet frame count configure set; the device callbacks compare each
  // callback's frame count with it. Any thread.
  int64_t packetFrameCount() const { return packetFrameCountAtomic_.load(std::memory_order_relaxed); }
  // The rates in force for capture and playback. Any thread.
  int64_t captureSampleRate() const { return captureSampleRateAtomic_.load(std::memory_order_relaxed); }
  int64_t playbackSampleRate() const { return playbackSampleRateAtomic_.load(std::memory_order_relaxed); }

  uint32_t streamID() const noexcept { return streamID_; }
  uint32_t inputDeviceID() const;
  uint32_t outputDeviceID() const;
  std::optional<audio::AudioDeviceIOProcID> inputIOProcID() const;
  std::optional<audio::AudioDeviceIOProcID> outputIOProcID() const;
  bool isRunning() const;

  // ---- Device I/O (4.103). Device I/O thread; no lock, no allocation.

  static audio::AudioStatus deviceIOProc(audio::AudioDeviceID device, const audio::AudioTimeStamp* now,
                              const audio::AudioBufferList* input, const audio::AudioTimeStamp* inputTime,
                              audio::AudioBufferList* output, const audio::AudioTimeStamp* outputTime,
                              void* clientData);
  void processIOCycle(const audio::AudioBufferList* input, std::optional<double> inputTime,
                      audio::AudioBufferList* output, std::optional<double> outputTime);
  void handleCaptureInput(const audio::AudioBufferList* list, int64_t frames);
  // The receive mix into the output buffers (CoreAudioPCMBridgeRender.cpp).
  // Output render thread; no lock, no allocation.
  void renderPlaybackOutput(audio::AudioBufferList* list, int64_t frames);
  static void silenceBufferList(audio::AudioBufferList* list);
  static std::optional<int64_t> bufferListFrameCount(const audio::AudioBufferList* list);
  static int64_t bufferListChannelCount(const audio::AudioBufferList* list);
  void updateCaptureClock(int64_t frames, double time);
  // Called on the capture thread before the cycle's frames are handed
  // over (handleCaptureInput): `frames` captured from `hostSeconds` on the
  // host clock, the device's time stamp of the first. The datagrams built
  // from them carry the moment the newest captured frame was complete
  // (packetBuildTime).
  void noteCapturedCycle(int64_t frames, double hostSeconds);
  // How far ahead of the clock such a stamp may lie (rounding), and how
  // long it stands for the audio being built.
  static constexpr double kCapturedStampLeadSeconds = 0.001;
  static constexpr double kCapturedStampStaleSeconds = 0.5;
  void updatePlaybackClock(int64_t frames, double time);
  void recordHALInputCallback(uint32_t frames, int32_t status);
  void recordHALOutputCallback(uint32_t frames, int32_t status);
  // Device I/O thread only (the loops are touched only there).
  std::optional<double> measuredCaptureSampleRate() const;
  std::optional<double> measuredPlaybackSampleRate() const;
  std::optional<double> captureClockDriftPPM() const;
  std::optional<double> playbackClockDriftPPM() const;
  // Meters tick: hands the 128 peak-hold levels to onLocalLevels.
  void publishLocalLevels();
  // Synthetic input through handleCaptureInput (allocates: not realtime).
  void injectTestTone(int64_t frames, int64_t channels, float amplitude);
  void injectChannelRamp(int64_t frames, int64_t channels, float amplitude);

  // ---- Transmit runtime.

  void setTransmitSequences(const std::string& sessionID, uint32_t sequence, uint32_t levelSequence);
  PCMTransmitRuntimeDebugState transmitRuntimeDebugState() const;
  std::vector<PCMRetainEntry> retainedPackets(const std::string& sessionID, uint32_t sequence) const;
  void updatePeerRTT(const std::string& endpointKey, double seconds);
  std::optional<double> peerRTT(const std::string& endpointKey) const;

  // ---- Counters (relaxed reads; the diagnostics tick takes them).
  struct TransmitCounters {
    uint64_t outboundOverflowCount = 0;
    uint64_t sentPacketCount = 0;
    uint64_t fanoutChunksProduced = 0;
    uint64_t drainChunksProcessed = 0;
    uint64_t txInstrumentationPacketCount = 0;
    uint64_t resamplerFrameMismatchCount = 0;
    uint64_t sendPoolFallbackCount = 0;
    uint64_t captureOverrunCount = 0;
    uint64_t encodeOverBudgetCount = 0;
  };
  TransmitCounters transmitCounters() const;
  // What the device owner's unit callbacks added (recordHAL*Callback).
  struct HALCallbackCounters {
    uint64_t inputIrregularCallbackCount = 0;
    uint64_t outputIrregularCallbackCount = 0;
    uint64_t renderErrorCount = 0;
    uint64_t outputCallbackCount = 0;
    uint64_t outputFrameCount = 0;
    uint64_t outputLatestFrameCount = 0;
  };
  HALCallbackCounters halCallbackCounters() const;
  float takeInputPeak();
  uint64_t outboundBackstopPeriodNs() const;
  uint64_t playbackDrainSkipCount() const { return rtPlaybackDrainSkipCount_.load(std::memory_order_relaxed); }
  int64_t outboundBucketChannelWidth() const;

  // ---- Route application (CoreAudioPCMBridgeRouteApplication.cpp).
  // Owner's thread, never a realtime thread. Nothing fails: input out of
  // range is clamped or dropped.
  using ReceiveRouteTable = std::vector<std::vector<PCMReceiveRoute>>;
  void applyAudioRouteUpdate(std::vector<PCMTransmitSessionConfig> sessions, const ReceiveRouteTable& routes);
  void applyReceiveRouteUpdate(const ReceiveRouteTable& routes);
  void applyLegacyChannelMapUpdate(const std::vector<int>& sendMap, const std::vector<int>& receiveMap);
  void applyLegacyRouteUpdate(const std::vector<int>& sendMap, const ReceiveRouteTable& routes);
  static std::vector<int> normalizedChannelMap(const std::vector<int>& map);
  static PCMTransmitSessionConfig normalizedSession(PCMTransmitSessionConfig session);
  static std::array<std::vector<PCMReceiveRoute>, 128> normalizedReceiveRoutes(const ReceiveRouteTable& routes);
  static std::vector<uint32_t> routedStreamIDs(const std::array<std::vector<PCMReceiveRoute>, 128>& routes);
  struct RouteUpdateCounts {
    int64_t deferredRecycledAssemblies = 0;
    int64_t deferredReleasedSources = 0;
    int64_t reactivatedSources = 0;
  };
  RouteUpdateCounts lastRouteUpdateCounts() const;
  // What the route and buffer updates left in force, as normalised (bridge
  // lock taken inside): for tests and diagnostics.
  std::vector<PCMTransmitSessionConfig> appliedTransmitSessions() const;
  std::array<std::vector<PCMReceiveRoute>, 128> appliedReceiveRoutes() const;
  std::map<uint32_t, double> receiveBufferSecondsByStreamID() const;
  bool automaticLatencyAdjustmentEnabled() const;

  // ---- Drift-correction tier (bridge lock taken inside).
  static int64_t selectASRCRegimeTier(std::optional<double> jitterSeconds, int64_t current);
  // Stores the stream's endpoint key; re-evaluates the tier when it changed
  // (any thread but a realtime one).
  void onAudioEndpointChangedForStream(uint32_t streamID, const std::string& endpointKey);

  // ---- Receive (CoreAudioPCMBridgeReceive*.cpp, CoreAudioPCMBridgeOpusDecode.cpp).

  // The ingress: one received packet, on the transport's receive thread.
  // Takes the decode lock, then the bridge lock; allocates nothing once the
  // stream's assemblies are warm.
  void receivePacket(wire::NativeAudioPacket packet);
  // The receive thread's drain of its socket is over: every datagram it
  // read went through receivePacket. Wakes a drain worker that sleeps while
  // nothing is queued when this burst left something queued. An engine
  // that is never told keeps its worker on the device period. Receive
  // thread; two atomic operations, a semaphore post at most.
  void receiveBurstEnded() noexcept;
  // Reconfigures rates, packet size, automatic latency and the jitter
  // buffer (ms) before start. Owner's thread.
  void configure(int64_t packetFrameCount, int64_t captureRate, int64_t playbackRate, bool automaticLatency,
                 double jitterBufferMs);
  // Owner's thread; converts buffered playout audio while output is paused.
  void setPlaybackSampleRate(int64_t rate);
  // Decodes one Opus packet of a released assembly into float packets
  // appended to `out` (restored sequences first). Called with the bridge lock
  // held by the drain; tests call it directly.
  void decodeOpusPacket(const wire::NativeAudioPacket& packet, std::vector<wire::NativeAudioPacket>& out);

  // Queries (bridge lock taken inside), for tests and diagnostics.
  int64_t queuedSequenceCount(std::optional<uint32_t> streamID = std::nullopt) const;
  int64_t playoutBufferedFrames(uint32_t streamID) const;
  int64_t receivePlayoutSampleRate(uint32_t streamID) const;
  int64_t receivePlayoutFrameCapacity(uint32_t streamID) const;
  int64_t receiveRingBlockCount(uint32_t streamID) const;
  int64_t receiveChannelCount(uint32_t streamID) const;
  int64_t resamplerCount() const;
  struct ReceiveCounters {
    int64_t receivedPacketCount = 0;
    int64_t droppedFragmentCount = 0;
    int64_t overrunSequenceCount = 0;
    int64_t recoveryDuplicatePacketCount = 0;
    int64_t assemblyExhaustedDropCount = 0;
  };
  ReceiveCounters receiveCounters() const;
  struct PlayoutCounters {
    uint64_t playedFrames = 0;
    uint64_t underrunFrames = 0;
    uint64_t concealedFrames = 0;
    uint64_t jitterConceals = 0;
    uint64_t silenceFilledFrames = 0;
    uint64_t partialAssemblyLatePlayouts = 0;
    int64_t concealedFrameTotal = 0;  // frames of missing coverage
    int64_t assembledFrames = 0;
  };
  PlayoutCounters playoutCounters() const;
  std::optional<uint32_t> lastPlayedSequence(uint32_t streamID) const;
  double playbackRatio(uint32_t streamID) const;  // render-owned; momentary

  // ---- Receive buffers, adaptive latency, output activation
  // (CoreAudioPCMBridgeReceiveLatency.cpp). Owner's thread, bridge lock
  // taken inside.
  void updateReceiveBuffers(const std::map<uint32_t, double>& bufferMsByStreamID,
                            const std::map<uint32_t, bool>& automaticByStreamID,
                            const std::map<uint32_t, bool>& conservativeByStreamID);
  void setAutomaticLatencyAdjustmentEnabled(bool enabled);
  void evaluateAdaptiveLatency(uint32_t streamID, bool stressed, double now, double jitterSeconds,
                               double blockSeconds);
  // A sequence less than kNACKReorderSeconds of packets behind the newest
  // may still be on its way, reordered (at least one sequence, at most
  // kNACKMostReorderSequences); a request goes only while a replay has its
  // round trip and kNACKSafetySeconds left before its playout.
  static constexpr double kNACKReorderSeconds = 0.0075;
  static constexpr uint32_t kNACKMostReorderSequences = 3;
  static constexpr double kNACKSafetySeconds = 0.01;
  static constexpr double kNACKLeastCooldownSeconds = 0.03;
  // The loss-request tick's period.
  static constexpr double kNACKTickSeconds = 0.01;
  static uint32_t nackReorderWindow(double blockSeconds);
  // How long a loss request waits before asking again for the same sequence.
  static double nackCooldownSeconds(double roundTripSeconds);
  void noteBadNetworkEvent(uint32_t streamID, double now);
  std::vector<uint32_t> jitterStreamIDs() const;
  std::vector<uint32_t> activeReceiveStreamIDs() const;
  std::optional<PCMReceiveDebugState> receiveDebugState(uint32_t streamID) const;
  // What became of the stream's datagrams since it became active; none
  // without such a stream. Takes the bridge lock.
  std::optional<ReceiveLossCounts> receiveLossCounts(uint32_t streamID) const;
  int64_t debugLastDeferredReceiveRouteRecycleCount() const {
    return debugLastDeferredReceiveRouteRecycleCountAtomic_.load(std::memory_order_relaxed);
  }
  int64_t debugLastReceiveRouteReactivationClearCount() const {
    return debugLastReceiveRouteReactivationClearCountAtomic_.load(std::memory_order_relaxed);
  }
  int64_t debugLastDeferredReceiveSourceReleaseCount() const {
    return debugLastDeferredReceiveSourceReleaseCountAtomic_.load(std::memory_order_relaxed);
  }

  // ---- Loss requests and replay (CoreAudioPCMBridgeNACK.cpp).
  // A peer's request for `sequences` of `streamID`, from `endpointKey`:
  // queues the retained datagrams again, within the session's budget and
  // the send-pool slots live audio's next capture block leaves free. Only
  // the session that sends that stream to that endpoint answers; replays go
  // to the session's own endpoint. Called on the transport's receive thread
  // (any thread may call it): takes the bridge lock, allocates nothing, and
  // leaves its "nack-replay" line to the next loss-request or diagnostics
  // tick.
  void handleNACK(uint32_t streamID, std::span<const uint32_t> sequences,
                  std::optional<std::string_view> endpointKey);
  // Datagrams per second a session sends (0 when it sends nothing).
  static int64_t expectedDatagramsPerSecond(const PCMTransmitSessionConfig& session);
  // The send-pool slots these sessions can hold at once, capturing at
  // `captureRate` (at least the pool's first 256).
  static int64_t sendPoolSlotsFor(const std::vector<PCMTransmitSessionConfig>& sessions, int64_t captureRate);
  // Of those, the slots the sessions' live audio takes for one capture
  // block: what replays leave free in the pool.
  static int64_t sendPoolBlockSlotsFor(const std::vector<PCMTransmitSessionConfig>& sessions, int64_t captureRate);
  int64_t sendPoolSlotCount() const { return outboundSendPool_.slotCount(); }

 private:
  friend class CoreAudioPCMBridgeTestPeer;

  // Reader slots of the realtime threads in reclaimer_.
  static constexpr size_t kCaptureReader = 0;
  static constexpr size_t kOutboundReader = 1;
  static constexpr size_t kReceiveReader = 2;
  static constexpr size_t kRenderReader = 3;
  static constexpr size_t kDrainReader = 4;

  static constexpr int64_t kChannels = 128;
  static constexpr int64_t kMaxPendingOutboundItems = 4096;
  static constexpr int64_t kMaxPendingLevelItems = 256;
  static constexpr int64_t kCaptureBacklogLimitBlocks = 8;
  static constexpr double kEgressMaxScheduleAheadPackets = 8.0;
  // How much of a capture block one bucket cycle's packet times are spread
  // over at most (egressSpacingSeconds): clear of the block's last quarter,
  // which the outbound worker leaves to the next capture's pump, with room
  // for the wire and a late wake-up before the receiver's next call. Pressed
  // into half a block, a burst read as lateness to a receiver at another
  // period (1088 frames against 1024, 10 ms packets), whose automatic buffer
  // then held a block more.
  static constexpr double kEgressBurstSpanBlocks = 0.7;
  // One session's part of the send pool: its datagrams a packet time and
  // the packet times one capture block brings it (zeros when it sends
  // nothing).
  struct SendPoolShare {
    int64_t datagrams = 0;
    int64_t packetsPerBlock = 0;
    int64_t replayBudget = 0;  // replayBudgetOf
  };
  // The most datagrams a session replays in one diagnostics tick: half of
  // what it sends in a second, at least 10. A loss request names whole
  // sequences, so a replay sends every datagram of each one named, and a
  // loss of a few datagrams in a row leaves many sequences in part: 5 % in
  // runs of up to four at 10 ms (16 datagrams a packet time at 8 channels of
  // PCM 24) asked for up to 37 % of the datagrams again, and a quarter left
  // 2 to 3 % of the frames concealed.
  static int64_t replayBudgetOf(const PCMTransmitSessionConfig& session);
  static SendPoolShare sendPoolShareOf(const PCMTransmitSessionConfig& session, int64_t captureRate);
  // Counts bucket cycles (bridge lock): a session's egress burst starts anew
  // in each.
  uint64_t egressBurstSerial_ = 1;
  static constexpr int64_t kPacketBufferBytes = 8213;
  static constexpr int32_t kTransitionFrames = 96;
  static constexpr float kGainChangeEpsilon = 0.0001f;

  // What the fan-out needs per bucket, computed on the control thread when
  // buckets are published and read by the outbound thread under the lock.
  struct FanoutPlan {
    std::array<std::array<uint64_t, 2>, kSendBucketCount> captureChannels{};
    std::array<int64_t, kSendBucketCount> chunkFrames{};
    int64_t width = 16;
    int64_t captureRate = 48000;
    bool hasChannels(size_t b) const { return captureChannels[b][0] != 0 || captureChannels[b][1] != 0; }
  };

  explicit CoreAudioPCMBridge(Options options);

  double now() const { return clock_(); }

  // Lifecycle pieces (CoreAudioPCMBridge.cpp).
  void startRuntime();
  void startDiagnosticsTimer();
  void startMetersTimer();
  void startNACKEmissionTimer();
  void rescheduleNACKEmission(bool active);
  void startPlaybackDrainWorker();
  void playbackDrainTick();
  // `parked`: the turn left nothing queued and the receive thread says when
  // a burst leaves something, so the worker waits for that.
  void scheduleNextDrainWake(bool parked);
  // Device I/O thread: when the render of the current period began and how
  // long a period lasts, for the drain worker's schedule.
  void noteRenderCycle(int64_t frames);
  void diagnosticsTick();
  void performOnOutboundQueue(const std::function<void()>& work);
  void tearDownOutbound();
  void reportRealtimeEvents();

  // Device I/O (CoreAudioPCMBridgeCapture.cpp).
  audio::AudioDeviceIOProcID createAndStartIOProc(uint32_t device);
  void stopAndDestroyIOProc(uint32_t device, audio::AudioDeviceIOProcID proc);
  void resetCaptureRing();

  // Send buckets and the encode cycle (CoreAudioPCMBridgeOutbound.cpp).
  void resetOutboundRuntime();
  static FanoutPlan planFanout(const std::vector<std::shared_ptr<TransmitDestinationRuntime>>& destinations,
                               int64_t captureRate);
  // Bridge lock held. `preparedRings` replaces the rings when given.
  void publishActiveTransmitBuckets(std::unique_ptr<OutboundBucketRingsSnapshot> preparedRings = nullptr);
  static uint64_t outboundBackstopNanos(ActiveTransmitBucketsSnapshot buckets);
  void installBucketRings(std::unique_ptr<OutboundBucketRingsSnapshot> rings);
  // Hands what installBucketRings parked to the reclaimer; bridge lock not held.
  void retireParkedObjects();
  void outboundWorkerTick(uint64_t generation);
  void pumpOutbound();
  void fanOutCaptureBlocks();
  void runBucketCycle(TransmitSendBucket bucket, const OutboundBucketRingsSnapshot& rings);
  void encodeBucketBlock(const native::RTFloatAudioBlock& block, TransmitSendBucket bucket);
  void flushPendingSends();
  // Writes when the datagrams leave into their outer headers.
  void stampDepartures(std::vector<PendingPreparedAudioSend>& sends);
  void scheduleNextOutboundWake(bool captured);
  double nextEgressReleaseTime(TransmitSessionRuntime& session, double packetDurationSeconds);
  // How far apart one bucket cycle's packet times of `packetDurationSeconds`
  // are released when the capture brings blocks of `captureBlockSeconds`
  // (0: none yet): a packet duration, or less so that the packet times one
  // block brings all go within kEgressBurstSpanBlocks of it.
  static double egressSpacingSeconds(double packetDurationSeconds, double captureBlockSeconds);
  void enqueuePreparedAudio(PreparedDatagram datagram, int copies, const TransmitSessionRuntime& session,
                            double releaseAtSeconds);
  void queueLevelSend(const TransmitSessionRuntime& session, uint32_t streamID, uint32_t levelSequence,
                      int64_t sampleRate, std::span<const float> levels);

  // Installing transmit sessions (CoreAudioPCMBridgeTransmitSessions.cpp):
  // what route application does for transmit, split so that everything that
  // allocates much (session runtimes with their primed converters, bucket
  // rings) is built before the bridge lock is taken.
  struct PreparedTransmitSessions {
    std::vector<PCMTransmitSessionConfig> sessions;  // normalised, in order
    std::map<std::string, std::unique_ptr<TransmitSessionRuntime>> runtimes;  // fresh ones only
    std::map<std::string, const TransmitSessionRuntime*> reused;  // kept runtimes, as seen
    std::unique_ptr<OutboundBucketRingsSnapshot> rings;  // when the width changes
    std::unique_ptr<native::ParallelFor> opusPool;  // the first time Opus is needed
    int64_t captureRate = 0;
  };
  // No lock held. `sessions` are already normalised.
  PreparedTransmitSessions prepareTransmitSessions(std::vector<PCMTransmitSessionConfig> sessions);
  // Bridge lock held: compares the new sessions with the installed ones,
  // starts crossfades for re-patched channels, resets the outbound backlog
  // of changed sessions, installs the runtimes (carrying over what each
  // change keeps) and prunes what is gone. The caller then runs
  // rebuildTransmitDestinations under the same lock, and after unlocking
  // retires what this returned (retireTransmitObjects).
  std::vector<std::unique_ptr<TransmitSessionRuntime>> applyPreparedTransmitSessions(PreparedTransmitSessions& prepared);
  // Bridge lock held. For every new session whose stream, destination and
  // endpoint are unchanged: a 96-frame crossfade on each active channel
  // whose source or gain changed, in the old runtime's transition arrays.
  void prepareTransmitPatchTransitions(const std::vector<PCMTransmitSessionConfig>& next);
  // Bridge lock held. R: sessions whose backlog goes; S: sessions whose
  // destination is unchanged; E: sessions whose encoders go.
  void resetOutboundSessionRuntime(const std::set<std::string>& backlogReset, const std::set<std::string>& stable,
                                   const std::set<std::string>& encoderReset);
  // Bridge lock held: makes or updates each session's destination runtime
  // (keeping the compressors that still fit), lists the active ones and
  // publishes the buckets (with `preparedRings` when given). What it drops
  // is parked until retireTransmitObjects.
  void rebuildTransmitDestinations(std::unique_ptr<OutboundBucketRingsSnapshot> preparedRings = nullptr);
  void retireTransmitObjects(std::vector<std::unique_ptr<TransmitSessionRuntime>> runtimes);

  // PCM packetising (CoreAudioPCMBridgePCMPacketizer.cpp). Bridge lock held.
  void processTransmitBlock(const native::RTFloatAudioBlock& block, TransmitDestinationRuntime& destination);
  bool resampleCaptureForSession(TransmitDestinationRuntime& destination);
  void emitTransmitPackets(TransmitDestinationRuntime& destination, uint32_t sequence);
  void buildPCMPackets(TransmitDestinationRuntime& destination, uint32_t sequence, double releaseAt);
  // Retains the datagram once, then queues it `copies` times.
  void enqueueRetainedDatagram(PreparedDatagram datagram, int copies, TransmitSessionRuntime& session,
                               double releaseAt);
  // Both headers of an audio datagram (PCM or packed Opus) into the first 68
  // bytes of `buffer`, whose size is the whole datagram's.
  struct AudioDatagramShape {
    wire::PacketStatus status;
    Codec codec = Codec::pcm;
    uint32_t sequence = 0;
    double time = 0;  // monotonic seconds
    int64_t frames = 0;
    int64_t frameOffset = 0;
    int64_t payloadFrames = 0;
    int firstChannel = 0;
    int64_t channels = 0;
  };
  static void writeAudioDatagramHeaders(std::span<uint8_t> buffer, const PCMTransmitSessionConfig& config,
                                        const AudioDatagramShape& shape);
  struct RetainKey {
    uint32_t sequence = 0;
    uint16_t channelOffset = 0;
    uint16_t frameOffset = 0;
  };
  static std::optional<RetainKey> retainKeyFromDatagram(std::span<const uint8_t> datagram);

  // Opus transmit (CoreAudioPCMBridgeOpusTransmit.cpp). Outbound thread,
  // bridge lock held.
  static bool isValidOpusFrameCount(int64_t frames);
  static int32_t opusComplexity(const PCMTransmitSessionConfig& config);
  static int64_t opusMaxEncodedBytes(const PCMTransmitSessionConfig& config, int64_t capacity);
  void encodeOpusForDestination(TransmitDestinationRuntime& destination, int64_t frames, uint32_t sequence,
                                int copies, double releaseAt);
  void precreateOpusEncoders(TransmitDestinationRuntime& destination, int32_t complexity);
  std::optional<PreparedOpusChannel> prepareOpusChannel(TransmitDestinationRuntime& destination, int channel,
                                                        int64_t frames, int32_t complexity);
  // Encodes the prepared channels into opusScratch_.encoded; false (every
  // failure reported) when any channel failed.
  bool encodeOpusChannelsInParallel(TransmitDestinationRuntime& destination, int64_t frames);
  // Groups opusScratch_.encoded into datagrams, in channel order.
  void packOpusChannels(TransmitDestinationRuntime& destination, uint32_t sequence, int copies, double releaseAt);
  void flushOpusPackedPacket(TransmitDestinationRuntime& destination, size_t first, size_t count,
                             int64_t expectedBytes, uint32_t sequence, int copies, double releaseAt);
  void dropOversizedOpusChannel(const EncodedOpusChannel& channel, int64_t entryBytes);
  // channel -1: the whole route ("route"), else "ch" + channel + 1.
  void reportOpusEncodeError(const TransmitSessionRuntime& session, int channel, std::string_view message);
  // Diagnostics queue: says what one Opus report records.
  void reportOpusTransmitEvent(const RealtimeReport& report);

  // ---- Configuration and wiring.
  const std::function<double()> clock_;
  const bool runTicks_;
  const uint32_t streamID_;

  // ---- Locks. The bridge lock guards every non-atomic field below unless a
  // comment says otherwise; decodeLock_ the receive decode state (later).
  mutable EngineMutex lock_;
  mutable EngineMutex decodeLock_;

  // Frees what the realtime threads may still read. Declared before every
  // object it frees so that it is destroyed after them.
  RealtimeReclaimer reclaimer_;

  // ---- Send pool, before everything that holds its datagrams. Grown (never
  // shrunk) by prepareTransmitSessions for the sessions it installs.
  static constexpr int64_t kSendPoolMinimumSlots = 256;
  static constexpr int64_t kSendPoolSlotBytes = 2048;
  SendBufferPool outboundSendPool_{kSendPoolMinimumSlots, kSendPoolSlotBytes};

  // ---- Queues, timers, drain worker (owner's thread).
  platform::DispatchQueue outboundQueue_{"Ardvex.PCMCore.Outbound"};
  platform::DispatchQueue diagnosticsQueue_{"Ardvex.PCMCore.Diagnostics"};
  platform::DispatchQueue metersQueue_{"Ardvex.PCMCore.Meters"};
  std::unique_ptr<platform::DispatchTimer> diagnosticsTimer_;
  std::unique_ptr<platform::DispatchTimer> metersTimer_;
  std::unique_ptr<platform::DispatchTimer> nackEmissionTimer_;
  // Made on the first start and kept until the bridge goes: a stop only
  // stops it, because the receive thread wakes it through the pointer at
  // any time, a stop included (wake on a stopped worker does nothing).
  std::unique_ptr<native::RealtimeWorkerThread> playbackDrainWorker_;
  std::atomic<native::RealtimeWorkerThread*> playbackDrainWorkerAtomic_{nullptr};
  // Builds the assembly store ahead of the queues (serviceAssemblyReserve)
  // as soon as the receive thread finds it running low, not at the next
  // tick. Runs between start and stop; the destructor stops it before any
  // field it reads goes.
  native::WakeableThread receiveStoreWorker_{"Ardvex.PCMCore.ReceiveStore", [this] { serviceAssemblyReserve(); }};
  std::atomic<uint64_t> rtRenderStartNanos_{0};   // CLOCK_MONOTONIC; 0: no render yet
  std::atomic<uint64_t> rtRenderPeriodNanos_{0};
  // Streams the drain serves, as last published (the drain worker idles
  // without them).
  std::atomic<size_t> activeStreamCountAtomic_{0};
  // receiveBurstEnded has been called: the receive thread tells the worker
  // when a burst leaves sequences queued.
  std::atomic<bool> receiveBurstEndsKnown_{false};
  // The worker's last turn left the queue empty and it waits for the
  // receive thread (written by the worker under the bridge lock; cleared by
  // whoever wakes it).
  std::atomic<bool> drainWorkerParked_{false};
  // The queue held sequences when the last ingest or drain turn left it
  // (written under the bridge lock, read by receiveBurstEnded without it).
  std::atomic<bool> receiveQueueHoldsSequences_{false};
  // Turns in a row that left the queue empty (under the bridge lock).
  int64_t emptyDrainTurns_ = 0;
  static constexpr int64_t kEmptyTurnsBeforeParking = 4;

  // ---- Devices and I/O procs (owner's thread, under the bridge lock).
  uint32_t inputDeviceID_ = 0;
  uint32_t outputDeviceID_ = 0;
  std::optional<audio::AudioDeviceIOProcID> inputIOProcID_;
  std::optional<audio::AudioDeviceIOProcID> outputIOProcID_;
  bool running_ = false;

  // ---- Capture (device I/O thread; the ring is shared with the outbound
  // worker through its indices).
  native::RTFloatAudioRing captureRing_{32, kChannels, kMaxFrames};
  std::optional<ClockDLL> captureClockDLL_;
  std::optional<ClockDLL> playbackClockDLL_;
  // The output device's clock against the local clock (render thread): the
  // frames rendered so far against when each call's period began, from the
  // device's time stamp where its caller passes one (updatePlaybackClock),
  // else the call's own moment. The drift correction sets every sender's
  // clock against it.
  TimelineRateEstimator outputClock_;
  double outputClockFrames_ = 0;
  int64_t outputClockNominalRate_ = 0;
  std::optional<double> pendingRenderStamp_;
  ClockRate outputClockRate_;
  // When the newest captured frame was complete on the host clock, by the
  // device's time stamp (noteCapturedCycle; 0 before one).
  std::atomic<double> capturedAudioEndSeconds_{0};
  // The build time a datagram carries (outbound worker): the moment the
  // newest captured audio was complete where the device stamps its
  // cycles, else the moment of building.
  double packetBuildTime() const;
  // One sighting of the output clock per render call (render thread).
  void observeOutputClock(int64_t frames);
  int64_t halInputFramesCount_ = 0;
  std::atomic<uint64_t> rtCaptureOverrunCount_{0};
  std::atomic<uint64_t> rtPlaybackDrainSkipCount_{0};
  std::atomic<uint64_t> rtHALInputIrregularCallbackCount_{0};
  std::atomic<uint64_t> rtHALOutputIrregularCallbackCount_{0};
  std::atomic<uint64_t> rtHALRenderErrorCount_{0};
  std::atomic<uint64_t> rtHALOutputCallbackCount_{0};
  std::atomic<uint64_t> rtHALOutputFrameCount_{0};
  std::atomic<uint64_t> rtHALOutputLatestFrameCount_{0};
  std::atomic<uint32_t> rtInputPeakBits_{0};
  std::atomic<uint32_t> rtOutputPeakBits_{0};
  std::array<std::atomic<uint32_t>, kChannels> rtLocalLevelBits_{};
  // Read by the capture and render paths without the lock.
  std::atomic<int64_t> captureSampleRateAtomic_{48000};
  std::atomic<uint32_t> ioInputDeviceID_{0};
  std::atomic<uint32_t> ioOutputDeviceID_{0};
  std::atomic<int64_t> playbackSampleRateAtomic_{48000};
  std::atomic<int64_t> packetFrameCountAtomic_{0};

  // ---- Rates and receive-side placeholders read by this paths.
  int64_t captureSampleRate_ = 48000;
  int64_t playbackSampleRate_ = 48000;
  int64_t packetFrameCount_ = 0;
  double jitterBufferSeconds_ = 0.02;
  int64_t playbackBaseTargetBlocks_ = 2;
  std::atomic<int64_t> playbackPrebufferTargetBlocks_{2};
  std::atomic<bool> playbackOutputActiveAtomic_{true};

  // ---- Transmit sessions (route application writes them).
  std::vector<int> sendMap_;
  std::vector<PCMTransmitSessionConfig> transmitSessions_;
  std::vector<PCMTransmitSessionConfig> activeTransmitSessions_;
  std::map<std::string, std::shared_ptr<TransmitDestinationRuntime>> transmitDestinationsBySessionID_;
  std::vector<std::shared_ptr<TransmitDestinationRuntime>> activeTransmitDestinations_;
  std::map<std::string, std::unique_ptr<TransmitSessionRuntime>> transmitSessionRuntimes_;
  // Sequences the owner set for sessions not applied yet: (audio, level).
  std::map<std::string, std::pair<uint32_t, uint32_t>> presetSequencesBySessionID_;
  std::atomic<const ActiveStreamIDSnapshot*> activeStreamIDsAtomic_{nullptr};

  // ---- Send buckets and the outbound worker.
  std::atomic<uint8_t> activeTransmitBucketsAtomic_{0};  // ActiveTransmitBucketsSnapshot bits
  std::unique_ptr<OutboundBucketRingsSnapshot> outboundBucketRings_;  // master copy
  std::atomic<const OutboundBucketRingsSnapshot*> outboundBucketRingsAtomic_{nullptr};
  FanoutPlan fanoutPlan_;
  std::vector<std::unique_ptr<OutboundBucketRingsSnapshot>> retiredUnderLock_;
  std::unique_ptr<native::RealtimeWorkerThread> outboundDrainWorker_;  // outbound queue
  std::atomic<native::RealtimeWorkerThread*> outboundDrainWorkerPointer_{nullptr};
  std::atomic<uint64_t> outboundTimerGeneration_{0};
  std::atomic<uint64_t> preparedSendGeneration_{0};
  std::vector<PendingPreparedAudioSend> pendingPreparedAudioSends_;
  std::vector<PendingPreparedAudioSend> pendingPreparedAudioFlushScratch_;
  std::vector<PendingPreparedAudioSend> pendingPreparedKeptScratch_;
  std::vector<PendingLevelSend> pendingLevelSends_;
  std::vector<PendingLevelSend> pendingLevelFlushScratch_;
  std::vector<PreparedAudioSend> batchScratch_;  // outbound thread only
  std::vector<PreparedLevelSend> levelBatchScratch_;  // outbound thread only
  // Outbound thread only: when its next wake is due (scheduleNextOutboundWake).
  double earliestPendingReleaseSeconds_ = 0;  // of what the last flush kept; 0: none
  double captureBlockSeconds_ = 0;            // the last captured block's length
  double lastCaptureSeconds_ = 0;             // when the last pump found captured blocks
  std::atomic<uint64_t> outboundOverflowCount_{0};
  std::atomic<uint64_t> sentPacketCount_{0};
  std::atomic<uint64_t> fanoutChunksProduced_{0};
  std::atomic<uint64_t> drainChunksProcessed_{0};
  int64_t drainMaxChunksPerCall_ = 0;
  std::atomic<uint64_t> txInstrumentationPacketCount_{0};
  int64_t txMaxPacketsPerDrainProbe_ = 0;
  std::atomic<uint64_t> outboundEncodeOverBudgetCountAtomic_{0};
  std::atomic<uint64_t> outboundMaxEncodeMsBitsAtomic_{0};
  double outboundEncodePeakMsThisWindow_ = 0;
  double lastEncodeTimingLogAt_ = 0;
  std::map<uint32_t, int64_t> txSequencesEmittedByStreamID_;
  float lastInputPeak_ = 0;

  // ---- PCM packetising scratch (sized at construction).
  std::vector<float> captureSamplesScratch_;
  std::array<float, kChannels> captureLevelsScratch_{};
  std::array<float, kChannels> aggregateLevelsScratch_{};
  std::vector<uint8_t> packetScratch_;
  std::atomic<uint64_t> resamplerFrameMismatchCount_{0};

  // Reports the realtime paths leave for the diagnostics tick (bridge lock).
  RealtimeReportQueue realtimeReports_;
  std::map<std::string, bool> reportedResamplerMismatches_;  // diagnostics queue
  uint64_t reportedSendPoolFallbacks_ = 0;                    // diagnostics queue

  PeerRTTTracker peerRTTTracker_{0.125, 0.25};

  // ======== Receive side. Methods in CoreAudioPCMBridgeReceive.cpp (ingress,
  // timing, epochs, queue limits), CoreAudioPCMBridgeReceiveRuntime.cpp
  // (sources, refresh, growth, event log, playback snapshots, configure) and
  // CoreAudioPCMBridgeOpusDecode.cpp.

  // Admission bounds: rates and block sizes outside them would make later
  // stages size converters and buffers from hostile numbers.
  static constexpr int64_t kMinReceiveRate = 8000;
  static constexpr int64_t kMaxReceiveRate = 384000;
  static constexpr int64_t kMaxReceiveFrames = 2880;
  // Assemblies made at construction. The store keeps ahead of what is
  // queued, up to what the routed streams may queue (serviceAssemblyReserve),
  // never below this.
  static constexpr size_t kInitialAssemblies = 128;
  // Spare assemblies beyond what the streams queue: restored Opus sequences,
  // and the packets that arrive before the next tick makes more.
  static constexpr size_t kAssemblySlack = 64;
  static constexpr double kAssemblyLeadSeconds = 0.05;
  struct OpusDecoderKey {
    uint32_t streamID = 0;
    int64_t networkChannel = 0;
    int64_t sampleRate = 0;
    friend auto operator<=>(const OpusDecoderKey&, const OpusDecoderKey&) = default;
  };
  struct GrowthJob {
    uint32_t streamID = 0;
    std::shared_ptr<ReceiveSourceRuntime> from;
    int64_t targetBlocks = 0;
    int64_t blockFrames = 0;
    int64_t blockCapacity = 0;
  };

  // Ingress (bridge lock held unless stated).
  // Decode lock held. `arrivedAt`: when the packets reached the engine,
  // read before its locks.
  void ingestReceivedPackets(std::vector<wire::NativeAudioPacket>& packets, double arrivedAt);
  bool updateStreamTiming(ReceiveStreamState& stream, const wire::NativeAudioPacket& packet);
  // Lock held, receive thread: one sighting of the sender's timeline for
  // the stream's clock estimate; a closed window publishes the estimate to
  // the stream's source. `arrival`: when its datagram came (the kernel's
  // receive stamp where there is one), `readAt`: when we read it.
  void observeSenderClock(ReceiveStreamState& stream, const wire::NativeAudioPacket& packet, double arrival,
                          double readAt);
  void publishSenderClock(ReceiveStreamState& stream);
  bool detectsSequenceRestart(uint32_t streamID, uint32_t sequence) const;
  static bool sealedBeforeLaterSequences(const ReceiveStreamState& stream, const wire::NativeAudioPacket& packet);
  void resetSequenceEpoch(uint32_t streamID, uint32_t candidate, EpochResetReason reason,
                          std::optional<uint32_t> keepFrom, bool preservationRequested);
  PacketAssembly* acquirePacketAssembly();
  void recyclePacketAssembly(PacketAssembly* assembly);
  int64_t enforceQueueLimits();
  // The most sequences the stream may keep queued while its source holds
  // `cachedBlocks` (the queue limit, bounded by the hard cap).
  int64_t queueLimit(uint32_t streamID, int64_t cachedBlocks) const;
  // Non-realtime, bridge lock not held: sizes the assembly store ahead of
  // what the routed streams queue, within what they may queue (built
  // outside the lock, adopted under it).
  void serviceAssemblyReserve();
  // Receive thread (any thread): asks the store worker for that now.
  void requestAssemblyReserve();
  int64_t trimQueuedSequences(uint32_t streamID, int64_t keep);
  static void recycleSampleBuffers(std::span<wire::NativeAudioPacket> packets);
  static void recycleSampleBuffers(wire::NativeAudioPacket& packet);
  ReceiveChannelMask routedReceiveChannels(uint32_t streamID) const;
  int64_t sequenceQueueCount(uint32_t streamID) const;
  ReceiveStreamState* receiveStream(uint32_t streamID) const;
  ReceiveSourceRuntime* receiveSource(uint32_t streamID) const;

  // Sources, refresh and growth.
  double receiveBlockSeconds(uint32_t streamID) const;
  int64_t minimumPlayoutBlocks(double blockSeconds) const;
  // An automatic buffer's view of the stream's arrivals (its lateness
  // distribution, faded to `now`), the render's call and the least target
  // (bridge lock held).
  void fillLatenessInputs(uint32_t streamID, double now, AdaptiveLatencyInputs& inputs);
  // An automatic buffer's length as the playout holds it: what a loss
  // request and the wait for a missing sequence have to work with (its
  // buffer setting is only where it started). None for other streams.
  std::optional<double> automaticBufferSeconds(uint32_t streamID) const;
  // Arrivals seen before their lateness is taken as the network's, and the
  // weight of late ones (or of losses) an automatic buffer leaves
  // uncovered: a datagram held back or lost once or twice a minute is
  // concealed rather than paid for in every block's delay.
  static constexpr double kLatenessKnownArrivals = 100;
  static constexpr double kLatenessRecurringArrivals = 3;
  // What a fall of an automatic buffer waits for: the lateness that even
  // one late event's weight, fading, still reaches.
  static constexpr double kLatenessOnceArrivals = 1;
  // Losses recur once they came in two moments or more (their weights
  // faded: two within some 40 s); one outage, however long, is one.
  static constexpr double kRecurringLossMoments = 1.5;
  // Frames of the latest output call (the packet's frames before the first).
  int64_t outputCallFrames() const;
  int64_t totalPendingBlocks(uint32_t streamID, const ReceiveSourceRuntime* source) const;
  // The sequences of the stream after its last played one, up to the most
  // advanced any packet carried (at most kArrivingQueuedSequences; none when
  // that lies behind or further on).
  static constexpr uint32_t kArrivingQueuedSequences = 64;
  int64_t arrivingQueuedSequences(uint32_t streamID) const;
  // Never builds: a source that must grow records the wanted capacity and
  // keeps serving until servicePendingReceiveGrowth swaps the larger one in.
  void refreshReceiveRuntime(uint32_t streamID, int64_t minimumBlocks, bool force);
  // Whether `source` must be replaced to hold `targetBlocks` blocks of
  // `blockFrames` frames, or blocks of `blockCapacity` frames at the
  // playback rate; the capacities to build when it must.
  struct SourceCapacity {
    int64_t ringBlocks = 0;
    int64_t playoutFrames = 0;
    int64_t blockFrames = 0;
  };
  bool needsGrowth(const ReceiveSourceRuntime& source, int64_t targetBlocks, int64_t blockFrames,
                   int64_t blockCapacity, SourceCapacity& grown) const;
  // Frames one released block of the stream holds at the playback rate:
  // what its source's blocks are sized to (at most kMaxReceiveFrames).
  int64_t receiveBlockCapacity(uint32_t streamID) const;
  // Non-realtime: builds the grown sources asked for, outside the lock, and
  // swaps each in if its stream still maps to the source it grew from.
  void servicePendingReceiveGrowth();
  // The one place a source is built: never with the bridge lock held (its
  // buffers run to hundreds of megabytes), never on a realtime thread.
  std::shared_ptr<ReceiveSourceRuntime> makeReceiveSource(uint32_t streamID, int64_t channels, int64_t ringBlocks,
                                                          int64_t playoutFrames, int64_t blockFrames) const;
  void resetAllReceiveSources();
  void recomputePlaybackBaseTarget();
  // Lock held: replaces a stream's source, parks the old one.
  void installReceiveSource(uint32_t streamID, std::shared_ptr<ReceiveSourceRuntime> source);
  // Bridge lock not held: hands parked snapshots and sources to the reclaimer.
  void retireReceiveObjects();

  // Event log (lock held): records the report, throttles, notes bad network.
  void logReceiveEvent(ReceiveEvent event, uint32_t streamID, std::optional<uint32_t> expected,
                       std::optional<uint32_t> candidate, std::optional<double> configuredSeconds,
                       const ReceiveEventReport* detail = nullptr);
  void reportReceiveEvents();  // diagnostics queue

  // Routing publication (lock held).
  void publishActiveStreamIDs();
  void republishPlaybackSnapshot();
  // Lock held: parks the retained snapshots the render has moved past (the
  // newest stays) and the oldest beyond the cap.
  void pruneRetainedPlaybackSnapshots();
  void publishPlaybackSnapshot(std::vector<std::shared_ptr<ReceiveSourceRuntime>> slots,
                               std::array<std::vector<PlaybackRouteSlot>, 128> routeSlots);
  // Render side: the current snapshot, announced so that the publisher's cap
  // keeps it; call inside a kRenderReader ReadSection.
  const PlaybackRouteSnapshot* acquirePlaybackSnapshot() noexcept;

  // Playback drain (CoreAudioPCMBridgePlaybackDrain.cpp). Lock held.
  void drainPlaybackQueue();
  int64_t drainCeiling(const ReceiveSourceRuntime& source) const;
  // What the source holds for the render, in blocks (the measure the
  // ceiling compares with), and the blocks one output device period takes.
  int64_t heldPlayoutBlocks(const ReceiveSourceRuntime& source) const;
  int64_t outputPeriodBlocks(const ReceiveSourceRuntime& source) const;
  // Whether the playout holds less than the render's next call takes: a
  // wait for missing audio ends there.
  bool holdsLessThanNextCall(const ReceiveSourceRuntime& source) const;
  void releaseSequence(PacketAssembly* assembly, ReceiveSourceRuntime& source, size_t streamIndex,
                       int64_t& cycleCount, bool& progress, double now, double blockSeconds);
  PacketAssembly* nextPlayableSequence(uint32_t streamID, double now);
  PacketAssembly* nextQueuedSequence(uint32_t streamID) const;
  void markSequencePlayed(const StreamSequenceKey& key, double firstArrival, double now);
  // Loss counting (bridge lock): a sequence released to the playout with
  // the sequences skipped before it; a datagram that came after its
  // sequence played or was skipped; a skipped sequence that Opus redundancy
  // restored after all.
  void countReleasedSequence(ReceiveStreamState& stream, const PacketAssembly& assembly, double t);
  void countLateArrival(ReceiveStreamState& stream, const wire::NativeAudioPacket& packet);
  void countRestoredSequence(ReceiveStreamState& stream, uint32_t sequence);
  void discardQueuedSequence(PacketAssembly* assembly);
  void dropStaleQueuedSequences(uint32_t streamID);
  void applyLatencyCap(uint32_t streamID, ReceiveSourceRuntime& source);
  void decodeOpusAssembly(const StreamSequenceKey& key, ReceiveSourceRuntime& source, PacketAssembly& assembly,
                          int64_t& cycleCount, int64_t& streamCount, double now, double blockSeconds);
  void forgetPlayedHistory(const std::set<uint32_t>* keepStreams);

  // Playout writes (CoreAudioPCMBridgePlayout.cpp). Lock held.
  bool publishAssembly(const StreamSequenceKey& key, ReceiveSourceRuntime& source, native::RTFloatAudioBlock& block,
                       PacketAssembly& assembly);
  // The packets at the playout ring's rate: the assembly's own (none
  // converted, or a synchronised source whose ring holds the stream's rate)
  // or converted copies in convertedPacketsScratch_.
  std::span<wire::NativeAudioPacket> convertAssemblyToPlaybackRate(std::span<wire::NativeAudioPacket> packets,
                                                                   bool& madeNewStorage);
  int64_t carriedPlaybackFrameCount(ReceiveStreamState& stream, int64_t frames, int64_t sourceRate);
  wire::NativeAudioPacket resamplePacketToPlaybackRate(wire::NativeAudioPacket packet, int64_t targetFrames,
                                                       ReceiveStreamState& stream);
  int64_t playoutWritePosition(const native::RTFloatAudioBlock& block, ReceiveSourceRuntime& source);
  void writeBlockToPlayout(const native::RTFloatAudioBlock& block, ReceiveSourceRuntime& source);
  // The rate a synchronised source's playout ring holds a stream of
  // `sourceRate` at: the stream's own where one filter can convert it and
  // follow the drift (native::BandLimitedReader::fits), else the playback
  // rate. Bridge lock held.
  int64_t playoutRingRate(const ReceiveSourceRuntime& source, int64_t sourceRate) const;
  // Before a block at `ringRate` is written: starts the ring over when it
  // held another rate, and asks for the reader's filter for the ratio when
  // the one offered is for another. Drain, bridge lock held.
  void prepareRingRate(ReceiveSourceRuntime& source, int64_t ringRate);
  // Non-realtime: makes the converters streams asked for; bridge lock not held.
  void servicePendingConverters();
  // Non-realtime: makes the playout read filters sources wait for and
  // offers them; bridge lock not held.
  void servicePendingReadFilters();

  // Render (CoreAudioPCMBridgeRender.cpp). Render thread, no lock.
  void trimPlaybackBacklogs(const PlaybackRouteSnapshot& snapshot);
  int64_t maximumPlaybackDepthBlocks(const ReceiveSourceRuntime& source) const;
  // What the route slots of one run of output frames did, frame by frame.
  struct RenderRunFlags {
    static constexpr int64_t kFrames = ContinuousPlayoutBuffer::kMaxRunFrames;
    // Every frame below this one produced a sample from the stream itself.
    int64_t playedThrough = 0;
    // Frames beyond the played prefix that some slot filled (a hold or a
    // concealment) and that some slot concealed.
    std::array<uint8_t, kFrames> produced{};
    std::array<uint8_t, kFrames> concealed{};
  };
  // One route slot over a run of output frames into out[0 ..< frames]: the
  // samples, and the source's concealment state, that reading the slot frame
  // by frame would give. `advancing`: the source's position moves on after
  // every frame, which runs its blend counters down; `countsHere`: this call
  // does that for the slot's channel (the caller does it otherwise).
  void renderSlotRun(ReceiveSourceRuntime& source, int64_t channel, bool synchronised, bool advancing,
                     bool countsHere, int64_t frames, float* out, RenderRunFlags& flags);
  std::optional<float> concealSample(ReceiveSourceRuntime& source, int64_t channel, bool counts);
  // Lock held; allocates nothing, logs nothing (the binding runs on the
  // receive thread): a tier change is recorded for the next tick's line.
  void updateASRCRegime(uint32_t streamID, std::string_view endpointKey);
  // Lock held, receive thread: writes the key into the stream's entry when
  // it has room (routed streams get one, reserved, when they become active),
  // else parks it in pendingEndpointKeys_. No allocation either way.
  void bindEndpointKey(uint32_t streamID, std::string_view endpointKey);
  // Lock held, non-realtime: moves the parked keys into the map.
  void applyPendingEndpointKeys();

  // Route application (lock held unless stated).
  struct RecomputeResult {
    std::vector<PacketAssembly*> deferredAssemblies;
    std::vector<std::shared_ptr<ReceiveSourceRuntime>> releasedSources;
    int64_t reactivated = 0;
  };
  // Sources a route update built outside the lock: fresh ones for streams
  // without a source, and wider replacements, each for the very source it
  // was measured against (held, so that its address cannot be reused).
  struct PreparedReceiveSources {
    struct Widened {
      std::shared_ptr<ReceiveSourceRuntime> from;
      std::shared_ptr<ReceiveSourceRuntime> source;
    };
    std::vector<std::shared_ptr<ReceiveSourceRuntime>> fresh;
    std::vector<Widened> widened;
    std::shared_ptr<ReceiveSourceRuntime> freshFor(uint32_t streamID) const;
    std::shared_ptr<ReceiveSourceRuntime> widenedFor(const ReceiveSourceRuntime* from, int64_t channels) const;
  };
  struct ReceiveSourceBuild {
    uint32_t streamID = 0;
    std::shared_ptr<ReceiveSourceRuntime> from;  // null: a fresh source
    int64_t channels = 0;
    int64_t blockFrames = 0;
  };
  // Lock held: what `routes` needs that neither the bridge nor `prepared`
  // has (a source for an unsourced stream, a wider one for a narrow source).
  std::vector<ReceiveSourceBuild> receiveSourcesToBuild(const std::array<std::vector<PCMReceiveRoute>, 128>& routes,
                                                        const PreparedReceiveSources& prepared) const;
  // Bridge lock not held: builds them.
  void buildReceiveSources(const std::vector<ReceiveSourceBuild>& builds, PreparedReceiveSources& prepared) const;
  // Takes the bridge lock once every source `routes` needs is in `prepared`:
  // checks under the lock, and while something is missing (another update
  // changed the sources meanwhile) leaves it, builds, and checks again.
  std::unique_lock<EngineMutex> lockWithReceiveSourcesBuilt(
      const std::array<std::vector<PCMReceiveRoute>, 128>& routes, PreparedReceiveSources& prepared);
  // Lock held: gives each stream still without a source its fresh one.
  void insertFreshReceiveSources(const PreparedReceiveSources& prepared);
  // applyAudioRouteUpdate once its sessions are prepared (`start`: when the
  // update began, for its duration line). Runtimes prepared for a capture
  // rate that has moved since are prepared again before they go in.
  void applyPreparedAudioRouteUpdate(PreparedTransmitSessions transmit, const ReceiveRouteTable& routes,
                                     double start);
  RecomputeResult recomputeRouteRuntime(bool recomputeTransmit, bool preserveSources,
                                        const PreparedReceiveSources& prepared);
  std::vector<PacketAssembly*> pruneReceiveQueues(const std::set<uint32_t>& keep);
  // Bridge lock not held.
  void recycleDeferredAssemblies(std::vector<PacketAssembly*>& assemblies);
  void scheduleNACKCadence(bool active);
  void ensureCaptureScratchCapacity(int64_t frames);

  // Opus decoding (lock held).
  std::optional<wire::NativeAudioPacket> decodeOpusFrame(const wire::NativeAudioPacket& packet, uint32_t sequence,
                                                         bool useFEC);
  void restoreOpusDREDRange(const wire::NativeAudioPacket& packet, uint32_t first, uint32_t last,
                            ReceiveStreamState& stream, std::vector<wire::NativeAudioPacket>& out);
  OpusDecoder* opusDecoder(uint32_t streamID, int64_t networkChannel, int64_t sampleRate);
  static wire::NativeAudioPacket makeDecodedPacket(const wire::NativeAudioPacket& input, uint32_t sequence,
                                                   double timestamp, wire::NativeAudioSampleBufferRef buffer,
                                                   int64_t channels, int64_t frames);

  // ---- Receive fields (bridge lock unless marked).
  std::vector<uint32_t> activeStreamIDs_;
  std::array<std::vector<PCMReceiveRoute>, kChannels> receiveRoutes_{};
  std::map<uint32_t, std::unique_ptr<ReceiveStreamState>> receiveStreams_;
  std::map<uint32_t, std::shared_ptr<ReceiveSourceRuntime>> receiveSourcesByStreamID_;
  std::map<uint32_t, double> jitterBufferSecondsByStreamID_;
  std::map<uint32_t, bool> receiveAutoLatencyByStreamID_;
  bool automaticLatencyAdjustmentEnabled_ = false;
  bool inReceiveRecompute_ = false;
  ReceiveSequenceQueue receiveQueue_{kInitialAssemblies};
  // Set by the receive thread when the free assemblies run low or a
  // stream's limit may have grown (its block shape changed), and the store
  // worker woken; the worker, or the next non-realtime tick, resizes the
  // store.
  std::atomic<bool> assemblyReserveRequested_{false};
  // Fewer free assemblies than this: the receive thread asks for more.
  size_t assemblyLowWater_ = kAssemblySlack / 2;
  std::vector<wire::NativeAudioPacket> decodedPlaybackPacketsScratch_;  // decode lock
  int64_t receivedPacketCount_ = 0;
  int64_t droppedFragmentCount_ = 0;
  int64_t overrunSequenceCount_ = 0;
  int64_t recoveryDuplicatePacketCount_ = 0;
  int64_t assemblyExhaustedDropCount_ = 0;
  // Playback drain and playout writes (bridge lock).
  static constexpr int64_t kDrainMaxBlocksPerCycle = 32;
  static constexpr size_t kPlayedHistory = 256;
  std::array<StreamSequenceKey, kPlayedHistory> playedSequenceOrder_{};
  size_t playedHistoryHead_ = 0;
  size_t playedHistoryCount_ = 0;
  std::vector<int64_t> drainStreamCounts_;
  std::vector<wire::NativeAudioPacket> opusDrainScratch_;
  std::array<std::optional<wire::NativeAudioPacket>, 128> opusDrainCurrentByCO_{};
  std::vector<wire::NativeAudioPacket> opusDrainRecovered_;
  std::vector<wire::NativeAudioPacket> convertedPacketsScratch_;
  std::array<int64_t, 128> playbackChannelCoverageScratch_{};
  std::array<std::array<int16_t, 32>, 128> emitPacketsForChannelScratch_{};
  std::array<int16_t, 128> emitPacketsForChannelCount_{};
  std::array<float, 2880> resampleInputScratch_{};
  std::atomic<uint64_t> partialAssemblyLatePlayoutCountAtomic_{0};
  int64_t assembledFrameCount_ = 0;
  int64_t concealedFrameCount_ = 0;
  float lastOutputPeak_ = 0;
  // An empty key: the stream is active but no endpoint bound yet.
  std::map<uint32_t, std::string> lastEndpointKeyByStreamID_;
  PendingEndpointKeys pendingEndpointKeys_;
  // Route application.
  std::array<int, kChannels> receiveMap_{};
  std::atomic<int64_t> debugLastDeferredReceiveRouteRecycleCountAtomic_{0};
  std::atomic<int64_t> debugLastDeferredReceiveSourceReleaseCountAtomic_{0};
  std::atomic<int64_t> debugLastReceiveRouteReactivationClearCountAtomic_{0};
  std::vector<std::unique_ptr<VResampler>> retiredConvertersUnderLock_;
  // Tests: runs on the building thread just before makeReceiveSource builds.
  std::function<void()> receiveSourceBuildProbe_;
  // Render counters (relaxed adds; the diagnostics tick takes them).
  std::atomic<uint64_t> rtPlayedFrameCount_{0};
  std::atomic<uint64_t> rtUnderrunFrameCount_{0};
  std::atomic<uint64_t> rtConcealedFrameCount_{0};
  std::atomic<uint64_t> rtJitterConcealCount_{0};
  std::atomic<uint64_t> rtSilenceFilledFrameCount_{0};
  RXGapTracker rxGapTracker_;
  ReceiveEventThrottle receiveEventThrottle_;
  ReceiveEventQueue receiveEvents_;
  std::atomic<bool> receiveGrowthRequested_{false};
  // Playback snapshots: the published pointer, the one the render announced
  // it uses, the list kept alive, and what pruning parked for the reclaimer.
  std::atomic<const PlaybackRouteSnapshot*> playbackSnapshotPointer_{nullptr};
  std::atomic<const PlaybackRouteSnapshot*> renderAnnouncedPlaybackSnapshot_{nullptr};
  std::atomic<uint64_t> renderObservedPlaybackGeneration_{0};
  uint64_t playbackPublishGeneration_ = 0;
  std::vector<std::unique_ptr<PlaybackRouteSnapshot>> retainedPlaybackSnapshots_;
  std::vector<std::unique_ptr<PlaybackRouteSnapshot>> parkedPlaybackSnapshots_;
  std::vector<std::shared_ptr<ReceiveSourceRuntime>> parkedReceiveSources_;
  std::vector<std::unique_ptr<ActiveStreamIDSnapshot>> parkedActiveStreamIDs_;
  static constexpr size_t kRetainedPlaybackSnapshotLimit = 64;
  // Opus decoding (bridge lock; the pool is the drain's own).
  std::map<OpusDecoderKey, std::unique_ptr<OpusDecoder>> opusDecoders_;
  std::unique_ptr<native::ParallelFor> opusDecodePool_;
  std::vector<float> opusDecodeChannelScratch_;
  std::optional<OpusDREDDecoderState> opusDREDParser_;
  std::map<uint32_t, std::unique_ptr<OpusDREDState>> opusDREDStateByStream_;
  struct OpusDecoderCreated {
    uint32_t streamID = 0;
    int64_t channel = 0;
    int64_t sampleRate = 0;
  };
  std::vector<OpusDecoderCreated> opusDecoderCreatedReports_;  // for the log
  // ---- Opus transmit (bridge lock, outbound thread).
  // Lanes for encoder creation and per-channel encoding; made on the
  // control thread when the first Opus session arrives.
  std::unique_ptr<native::ParallelFor> opusEncodePool_;
  OpusTransmitScratch opusScratch_;
  // Keys ("session:scope:message") already reported; a session whose
  // encoders are reset forgets its own. Read on the outbound thread without
  // allocating (transparent comparison), added to by the diagnostics tick.
  std::set<std::string, std::less<>> reportedOpusEncodeErrors_;
  double outboundEncodePrepPeakMsThisWindow_ = 0;
  double outboundEncodeParallelPeakMsThisWindow_ = 0;
  // Dropped by rebuildTransmitDestinations; freed after the lock is left.
  std::vector<std::shared_ptr<TransmitDestinationRuntime>> retiredDestinationsUnderLock_;
  std::vector<std::unique_ptr<TransmitCompressorRuntime>> retiredCompressorsUnderLock_;

  // ======== Receive buffers and output activation
  // (CoreAudioPCMBridgeReceiveLatency.cpp), diagnostics tick
  // (CoreAudioPCMBridgeDiagnostics.cpp), loss requests
  // (CoreAudioPCMBridgeNACK.cpp). Bridge lock unless marked.
  struct PlaybackStateReset {
    int64_t streams = 0;
    int64_t discardedQueued = 0;
    int64_t discardedFragments = 0;
  };
  int64_t alignedReceiveTargetBlocks() const;
  void refreshAllReceiveRuntimes();
  void retargetReceiveBuffer(uint32_t streamID, bool prebuffer, int64_t droppedQueued, int64_t previousBlocks,
                             int64_t nextBlocks);
  void resetReceiveCounters();
  PlaybackStateReset resetReceivePlaybackState(const std::string& reason, bool preserveQueued);
  // Diagnostics queue.
  void runDiagnosticsTick();
  void emitNACKRequests();
  // Writes the lines of the loss requests answered since the last call.
  void reportNACKReplays();
  // Lock held.
  ReceiveDiagnostics collectReceiveDiagnostics();
  std::pair<int64_t, int64_t> opusBitrateDiagnostics();
  std::pair<double, double> receiveBufferTargetsMs(int64_t prebufferTargetBlocks) const;
  double streamIntervalLossFraction(uint32_t streamID);

  std::map<uint32_t, bool> conservativeLatencyReleaseByStreamID_;
  std::unordered_map<ReceiveChannelDiagnosticsKey, ReceiveChannelDiagnosticsSnapshot> previousReceiveDiagnostics_;
  uint64_t diagnosticsTickCount_ = 0;            // diagnostics queue
  uint64_t reportedUntrackedPackets_ = 0;        // bridge lock
  int64_t txRateAnomalyConsecutiveTicks_ = 0;
  int64_t txRateAnomalyWarmupTicksRemaining_ = 0;
  std::map<uint32_t, int64_t> rxBufferAnomalyConsecutiveTicksByStreamID_;
  std::map<uint32_t, int64_t> manualBufferUndersizedConsecutiveTicksByStreamID_;
  BufferLengthHistory bufferDepthHistory_{std::vector<int64_t>(16, 0), 0, 0};
  double lastDriftStatusAt_ = -1e300;
  // The answered loss requests not yet written to the event log.
  NACKReplayReportQueue nackReplayReports_;
  std::atomic<uint64_t> retransmittedWireCount_{0};
  std::atomic<uint64_t> playbackCorrectionDropCount_{0};
  std::atomic<uint64_t> rtPlaybackOverrunCount_{0};
  // Clock drift (ppm, NaN without a loop) as the device thread last saw it.
  std::atomic<double> publishedCaptureDriftPpm_{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> publishedPlaybackDriftPpm_{std::numeric_limits<double>::quiet_NaN()};
};

}  // namespace ardvex::engine

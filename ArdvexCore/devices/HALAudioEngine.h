#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "ArdvexCore/devices/ArdvexDriver.h"
#include "ArdvexCore/devices/ArdvexDriverReceivePump.h"
#include "ArdvexCore/devices/AudioEngine.h"
#include "ArdvexCore/devices/OSWorkgroup.h"
#include "ArdvexCore/devices/OutputFade.h"
#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioPropertyListeners.h"
#include "platform/audio/AudioUnit.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/systemlog/SystemLog.h"

namespace ardvex {
class FileLogger;
}

namespace ardvex::devices {

// One installed device listener: which device, which property selector.
struct DeviceListenerKey {
  uint32_t deviceID = 0;
  uint32_t selector = 0;
  friend bool operator==(const DeviceListenerKey&, const DeviceListenerKey&) = default;
};

struct DeviceListenerKeyHash {
  size_t operator()(const DeviceListenerKey& key) const noexcept {
    size_t hash = std::hash<uint32_t>{}(key.deviceID);
    return hash ^ (std::hash<uint32_t>{}(key.selector) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
  }
};

// The audio engine on real devices: one CoreAudioPCMBridge, a capture and a
// playback device unit around it, listeners that follow device loss and
// rate changes, and the process activity that keeps audio running.
//
// Always held in a std::shared_ptr (create): listener blocks and restart
// work hold it weakly.
//
// Threads (README.md beside this file): the lifecycle operations are
// called from the application's thread, the listener queue and the restart
// queue; one lifecycle mutex runs each to completion before the next. The
// unit callbacks run on the devices' realtime threads, take no lock and
// allocate nothing after their thread's first call. Status texts go out
// through the bridge's onStatus with the lifecycle mutex held: a status
// callback must not call back into the engine's lifecycle.
class HALAudioEngine final : public AudioEngine, public std::enable_shared_from_this<HALAudioEngine> {
 public:
  // What the unit callbacks do with their thread's scheduling on its first
  // call. PipeWire's data thread is already under the server's realtime
  // policy and is left alone; the fake device's own thread is not.
  enum class IOThreadScheduling { leaveAlone, applyRealtimePolicy };

  struct Options {
    // Monotonic seconds (the rate-change debounce). Default: the process's
    // monotonic clock.
    std::function<double()> clock;
    engine::CoreAudioPCMBridge::Options bridge;
    IOThreadScheduling ioThreadScheduling = IOThreadScheduling::leaveAlone;
    // The device's I/O workgroup (one reference for the caller) or null.
    std::function<OSWorkgroup*(uint32_t deviceID)> copyDeviceIOWorkgroup;
    // Takes the idle inhibitor: its descriptor, or -1. And gives it back.
    std::function<int()> beginActivity;
    std::function<void(int)> endActivity;
    // Runs `work` once `delay` has passed (the re-check at the end of a
    // rate-change debounce window). Default: on the restart queue.
    std::function<void(std::chrono::nanoseconds delay, std::function<void()> work)> scheduleRateRecheck;
    // Event lines ("PCM"). Default: FileLogger::shared().
    FileLogger* logger = nullptr;
    // The engine-fed path's link to the virtual device and the pump's clock
    // and pace. Default: ArdvexDriverTransport::shared(), the steady clock,
    // 10 ms passes.
    DriverPumpOptions driverPump;
    // Where the engine-fed path's "ARDVEX_DRIVER: " lines go (debug level).
    // Default: the system log.
    platform::SystemLog::Sink systemLog;
  };

  static std::shared_ptr<HALAudioEngine> create();
  static std::shared_ptr<HALAudioEngine> create(Options options);
  // Stops as stop does, then releases everything.
  ~HALAudioEngine() override;
  HALAudioEngine(const HALAudioEngine&) = delete;
  HALAudioEngine& operator=(const HALAudioEngine&) = delete;

  // ---- Callbacks, stored in the bridge (set before the first start).
  StatusCallback onStatus() const override { return compatibility_->onStatus; }
  void setOnStatus(StatusCallback callback) override { compatibility_->onStatus = std::move(callback); }
  DiagnosticsCallback onDiagnostics() const override { return compatibility_->onDiagnostics; }
  void setOnDiagnostics(DiagnosticsCallback callback) override {
    compatibility_->onDiagnostics = std::move(callback);
  }
  LocalLevelsCallback onLocalLevels() const override { return compatibility_->onLocalLevels; }
  void setOnLocalLevels(LocalLevelsCallback callback) override { compatibility_->onLocalLevels = std::move(callback); }
  SendPacketCallback sendPacket() const override { return compatibility_->sendPacket; }
  void setSendPacket(SendPacketCallback callback) override { compatibility_->sendPacket = std::move(callback); }
  SendPreparedAudioCallback sendPreparedAudio() const override { return compatibility_->sendPreparedAudio; }
  void setSendPreparedAudio(SendPreparedAudioCallback callback) override {
    compatibility_->sendPreparedAudio = std::move(callback);
  }
  SendLevelsCallback sendLevels() const override { return compatibility_->sendLevels; }
  void setSendLevels(SendLevelsCallback callback) override { compatibility_->sendLevels = std::move(callback); }
  using SendNACKCallback = std::function<void(const wire::NativeNACKMessage&, const std::optional<std::string>&)>;
  SendNACKCallback sendNACK() const { return compatibility_->sendNACK; }
  void setSendNACK(SendNACKCallback callback) { compatibility_->sendNACK = std::move(callback); }
  // ---- Routes, receive buffers and loss requests, passed to the bridge on
  // the caller's thread.
  void applyLegacyChannelMapUpdate(const std::vector<int>& sendMap, const std::vector<int>& receiveMap) override {
    compatibility_->applyLegacyChannelMapUpdate(sendMap, receiveMap);
  }
  void applyLegacyRouteUpdate(const std::vector<int>& sendMap, const ReceiveRouteTable& routes) override {
    compatibility_->applyLegacyRouteUpdate(sendMap, routes);
  }
  void applyAudioRouteUpdate(std::vector<PCMTransmitSessionConfig> sessions, const ReceiveRouteTable& routes) override {
    audioRouteUpdates_.fetch_add(1, std::memory_order_relaxed);
    compatibility_->applyAudioRouteUpdate(std::move(sessions), routes);
  }
  // Not part of the interface: the receive half alone, keeping the sessions.
  void applyReceiveRouteUpdate(const ReceiveRouteTable& routes) {
    receiveRouteUpdates_.fetch_add(1, std::memory_order_relaxed);
    compatibility_->applyReceiveRouteUpdate(routes);
  }
  // Stores the key under the bridge lock and re-judges the stream's clock
  // regime there (the bridge lock before the RTT tracker's).
  void bindStreamEndpoint(uint32_t streamID, const std::string& endpointKey) override {
    compatibility_->onAudioEndpointChangedForStream(streamID, endpointKey);
  }
  void updateReceiveBuffers(const std::map<uint32_t, double>& bufferMsByStreamID,
                            const std::map<uint32_t, bool>& automaticByStreamID,
                            const std::map<uint32_t, bool>& conservativeByStreamID) override {
    receiveBufferUpdates_.fetch_add(1, std::memory_order_relaxed);
    compatibility_->updateReceiveBuffers(bufferMsByStreamID, automaticByStreamID, conservativeByStreamID);
  }
  void setAutomaticLatencyAdjustmentEnabled(bool enabled) override {
    compatibility_->setAutomaticLatencyAdjustmentEnabled(enabled);
  }
  // A peer's loss request, on the transport's receive thread.
  void handleNACK(uint32_t streamID, std::span<const uint32_t> sequences,
                  std::optional<std::string_view> endpointKey) override {
    compatibility_->handleNACK(streamID, sequences, endpointKey);
  }

  // ---- Read-only state. Any thread for the atomics; the device IDs from
  // the application's thread.
  bool isRunning() const { return ioRunning_.load(std::memory_order_acquire) != 0; }
  std::optional<uint32_t> currentInputDeviceID() const;
  std::optional<uint32_t> currentOutputDeviceID() const;
  std::optional<ArdvexEngineFedActivation> runningEngineFedActivation() const;
  int64_t inputCallbackFrameCount() const { return inputCallbackFrames_.load(std::memory_order_relaxed); }
  int64_t outputCallbackFrameCount() const { return outputCallbackFrames_.load(std::memory_order_relaxed); }
  uint32_t streamID() const override { return compatibility_->streamID(); }
  double currentInputSampleRate() const;
  double currentOutputSampleRate() const;
  uint32_t inputChannelCount() const;
  uint32_t outputChannelCount() const;
  bool hasInputUnit() const;
  bool hasOutputUnit() const;
  engine::CoreAudioPCMBridge& compatibility() { return *compatibility_; }

  // ---- Pass-throughs to the bridge, on the caller's thread.
  void configure(int64_t packetFrameCount, int64_t captureSampleRate, int64_t playbackSampleRate,
                 bool automaticLatency, double jitterBufferMs, double blockMs) override;
  void setCaptureSampleRate(int64_t rate);
  void setPlaybackSampleRate(int64_t rate);
  void receivePacket(wire::NativeAudioPacket packet) override { compatibility_->receivePacket(std::move(packet)); }
  void updatePeerRTT(const std::string& endpointKey, double seconds) override {
    compatibility_->updatePeerRTT(endpointKey, seconds);
  }
  std::optional<double> peerRTT(const std::string& endpointKey) const override {
    return compatibility_->peerRTT(endpointKey);
  }
  int64_t configuredPacketFrameCount() const;
  double configuredBlockMs() const;
  // How often the application handed over routes (full and receive-only)
  // and receive buffers; what they left in force is the bridge's to read.
  int64_t audioRouteUpdateCount() const { return audioRouteUpdates_.load(std::memory_order_relaxed); }
  int64_t receiveRouteUpdateCount() const { return receiveRouteUpdates_.load(std::memory_order_relaxed); }
  int64_t receiveBufferUpdateCount() const { return receiveBufferUpdates_.load(std::memory_order_relaxed); }

  // ---- Lifecycle (HALAudioEngineLifecycle.cpp). Throw PCMBridgeError.
  void start(uint32_t inputDeviceID, uint32_t outputDeviceID) override;
  void startSingleDevice(uint32_t deviceID) override { start(deviceID, deviceID); }
  void startInputOnly(uint32_t deviceID);
  void startOutputOnly(uint32_t deviceID);
  void startTransportOnly();
  void stop() override;
  void stopInput();
  void stopOutput();
  void restartInput(uint32_t deviceID);
  void restartOutput(uint32_t deviceID);

  // ---- The virtual device (HALAudioEngineEngineFed.cpp). Throw
  // PCMBridgeError like the other lifecycle operations.
  // The device's UID, or nothing when it cannot be read or is empty.
  static std::optional<std::string> deviceUID(uint32_t deviceID);
  // Which sides are the virtual device (exact UID match; 0 is no device).
  static ArdvexEngineFedActivation engineFedActivation(uint32_t in, uint32_t out);
  // A full start with the virtual device on the activation's sides and
  // real units on the others (`in` is ignored when transmit, `out` when
  // receive).
  void startEngineFedDriver(ArdvexEngineFedActivation activation, uint32_t in, uint32_t out, uint32_t channels,
                            uint32_t rate);
  // Engages or releases the virtual device on one side while the other
  // side's unit runs on. False: nothing fitted, or a step failed; the caller
  // then does a full start.
  bool transitionEngineFedSide(uint32_t in, uint32_t out, uint32_t channels, uint32_t rate);
  void engageEngineFedSide(ArdvexEngineFedActivation activation, uint32_t channels, uint32_t rate);
  void releaseEngineFedDriver();
  // The pump's callbacks. Pump thread; they touch only the bridge.
  void renderEngineFed(const audio::AudioBufferList* capture, audio::AudioBufferList* playback, int64_t frames);
  // The frames one render moves: the capture list's, else the smallest
  // playback buffer's, else 128; within 1...2880.
  static int64_t engineFedFrameCount(const audio::AudioBufferList* capture, const audio::AudioBufferList* playback);
  // `sides`: what the pump was made for; `logged`: the form made by a full
  // engine-fed start, which writes a system-log line.
  void resyncDriverRate(uint32_t rate, ArdvexEngineFedActivation sides, bool logged);

  // ---- Workgroups, process-wide (HALAudioEngineIO.cpp).
  // (input joins, output joins) since last taken; both counters back to 0.
  static std::pair<int64_t, int64_t> takeWorkgroupJoinCounts();
  static OSWorkgroup* currentInputWorkgroup();
  static OSWorkgroup* currentOutputWorkgroup();

  // The unit callbacks. Device realtime threads.
  static audio::AudioStatus inputRenderCallback(void* engine, audio::AudioUnitRenderActionFlags* flags,
                                                const audio::AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                                audio::AudioBufferList* ioData);
  static audio::AudioStatus outputRenderCallback(void* engine, audio::AudioUnitRenderActionFlags* flags,
                                                 const audio::AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                                 audio::AudioBufferList* ioData);

  // The text of a unit status for a context ("AudioUnitInitialize input").
  static std::string describeStatus(audio::AudioStatus status, const std::string& context);

  // Tests: the queues the listeners and rate-change restarts run on.
  platform::DispatchQueue& listenerQueue() { return *listenerQueue_; }
  platform::DispatchQueue& restartQueue() { return *restartQueue_; }

 private:
  struct PrivateTag {};

 public:
  HALAudioEngine(PrivateTag, Options options);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // ---- Bodies of the public operations; lifecycle mutex held.
  void startLocked(uint32_t in, uint32_t out);
  void startInputOnlyLocked(uint32_t d);
  void startOutputOnlyLocked(uint32_t d);
  void stopLocked();
  void stopInputLocked();
  void stopOutputLocked();
  void restartInputLocked(uint32_t d);
  void restartOutputLocked(uint32_t d);
  void restartInputPreservingRuntime(uint32_t d);
  void restartOutputPreservingRuntime(uint32_t d);
  // The running output falls to silence (OutputFade) before its unit goes:
  // returns once the render has played the fall and a cycle of silence, or
  // after a few periods when the device has stopped calling it.
  void fadeOutRunningOutput();

  void startEngineFedDriverLocked(ArdvexEngineFedActivation activation, uint32_t in, uint32_t out,
                                  uint32_t channels, uint32_t rate);
  void engageEngineFedSideLocked(ArdvexEngineFedActivation activation, uint32_t channels, uint32_t rate);
  void releaseEngineFedDriverLocked();
  // The driver transport started, rates set and the pump made and started.
  void startDriverPump(ArdvexEngineFedActivation activation, uint32_t channels, uint32_t rate, bool logged);
  // The real sides of an engine-fed start; throw with the unit's text.
  void startEngineFedInputUnit(uint32_t device, uint32_t rate);
  void startEngineFedOutputUnit(uint32_t device, uint32_t rate);
  DriverTransport& driverTransport() const { return *options_.driverPump.transport; }

  // ---- Common steps.
  void attachRuntime(uint32_t in, uint32_t out);
  void markRunning();
  void announce();
  std::unique_ptr<audio::AudioUnit> createUnit();
  std::unique_ptr<audio::AudioUnit> makeConfiguredUnit(bool capture, uint32_t device, uint32_t channels,
                                                       double rate, uint32_t maxFrames);
  // Stored into `slot` first; on failure the unit is disposed and the slot
  // emptied before the error is thrown.
  void initializeAndStartUnit(std::unique_ptr<audio::AudioUnit>& slot, const std::string& label);
  static void disposeUnit(std::unique_ptr<audio::AudioUnit>& unit);
  void disposeAllUnits();
  void allocateInputBufferList(uint32_t channels, uint32_t maxFrames);
  void freeInputBufferList();
  static uint32_t deviceChannelCount(uint32_t device, bool input);
  static std::optional<double> nominalSampleRate(uint32_t device);
  uint32_t fallbackFrames(double rate) const;
  uint32_t deviceFrames(uint32_t device, double rate) const;
  static uint32_t maximumFramesPerSlice(uint32_t device, uint32_t frames);
  // A side about to be built: its channels (at most 128), rate (the
  // device's, else `fallbackRate`) and slice limit. Throws for a device
  // without channels on that side.
  struct SidePlan {
    uint32_t channels = 0;
    double rate = 0;
    uint32_t maxFrames = 0;
  };
  SidePlan planSide(uint32_t device, bool input, double fallbackRate) const;
  // The same for a start, which ends the activity it began when it throws.
  SidePlan planStartSide(uint32_t device, bool input, double fallbackRate);
  void setBridgeDeviceIDs(uint32_t in, uint32_t out);
  // The assignment rule: a new positive rate reaches the bridge.
  void assignOutputSampleRate(double rate);
  void beginAudioActivity();
  void endAudioActivity();
  void status(const std::string& text) const;
  void log(const std::string& line) const;

  // ---- Listeners and rates (HALAudioEngineListeners.cpp); lifecycle mutex
  // held unless said.
  void installDeviceListeners(uint32_t in, uint32_t out);
  void removeDeviceListeners();
  // listenerQueue, takes the lifecycle mutex.
  void handleDeviceChange(uint32_t device, const std::string& reason);
  void handleSampleRateChange(uint32_t device);
  // restartQueue, takes the lifecycle mutex.
  void restartAfterSampleRateChange(bool inputAffected, bool outputAffected);
  void recheckSampleRate(uint32_t device);
  void restartSides(bool inputAffected, bool outputAffected);
  // A capture unit of `device` runs without input: its side is restarted
  // on restartQueue, at most once per device in a spacing that doubles while
  // restarts do not help.
  void handleInputStarved(uint32_t device);
  // restartQueue, takes the lifecycle mutex.
  void restartStarvedInput(uint32_t device);
  static bool deviceIsGone(uint32_t device);

  // ---- I/O (HALAudioEngineIO.cpp).
  void fetchDeviceWorkgroup(std::optional<uint32_t> device, std::atomic<OSWorkgroup*>& slot, const char* scope);
  static void releaseWorkgroupSlot(std::atomic<OSWorkgroup*>& slot);
  void applyIOThreadTimeConstraint(uint32_t frames) const;
  void joinInputWorkgroupIfNeeded() const;
  void joinOutputWorkgroupIfNeeded() const;
  void joinWorkgroupIfNeeded(bool input) const;
  audio::AudioStatus captureInput(audio::AudioUnitRenderActionFlags* flags, const audio::AudioTimeStamp* timeStamp,
                                  uint32_t bus, uint32_t frames);
  audio::AudioStatus renderOutput(uint32_t frames, audio::AudioBufferList* ioData,
                                  const audio::AudioTimeStamp* timeStamp = nullptr);

  // Process-wide, as the devices' workgroups are: one reference each.
  static std::atomic<OSWorkgroup*> inputIOWorkgroup;
  static std::atomic<OSWorkgroup*> outputIOWorkgroup;
  static std::atomic<int64_t> inputWorkgroupJoinCount;
  static std::atomic<int64_t> outputWorkgroupJoinCount;

  const Options options_;
  std::shared_ptr<engine::CoreAudioPCMBridge> compatibility_;
  mutable std::mutex lifecycleMutex_;

  // ---- Lifecycle state (lifecycle mutex). The I/O callbacks read the unit
  // and buffer-list fields without a lock: every path that frees or
  // replaces them stops the unit whose callback reads them first.
  std::unique_ptr<audio::AudioUnit> inputUnit_;
  std::unique_ptr<audio::AudioUnit> outputUnit_;
  std::unique_ptr<ArdvexDriverReceivePump> driverReceivePump_;
  // This engine holds one use of the driver transport (started, not yet
  // stopped): its stop gives back only what it took.
  bool holdsDriverTransport_ = false;
  // One use of the driver transport, unless this engine holds one already.
  bool holdDriverTransport();
  std::optional<ArdvexEngineFedActivation> runningEngineFedActivation_;
  std::optional<int> audioActivityToken_;
  audio::AudioBuffer inputBuffer_;
  audio::AudioBufferList inputBufferListStorage_;
  audio::AudioBufferList* inputBufferList_ = nullptr;
  std::unique_ptr<float[]> inputSampleStorage_;
  uint32_t inputChannelCount_ = 0;
  uint32_t outputChannelCount_ = 0;
  uint32_t maxInputFrames_ = 0;
  std::optional<uint32_t> currentInputDeviceID_;
  std::optional<uint32_t> currentOutputDeviceID_;
  double currentInputSampleRate_ = 48000;
  double currentOutputSampleRate_ = 48000;
  bool announcedBackend_ = false;
  bool compatibilityRuntimePrepared_ = false;
  int64_t configuredPacketFrameCount_ = 480;
  double configuredBlockMs_ = 10.0;
  std::unique_ptr<platform::DispatchQueue> listenerQueue_;
  std::set<uint32_t> observedDeviceIDs_;
  std::unordered_map<DeviceListenerKey, audio::AudioPropertyListenerID, DeviceListenerKeyHash> deviceListenerBlocks_;
  bool stoppingForDeviceChange_ = false;
  std::atomic<int> ioRunning_{0};
  std::atomic<int64_t> inputCallbackFrames_{0};
  std::atomic<int64_t> outputCallbackFrames_{0};
  OutputFade outputFade_;
  std::atomic<int64_t> audioRouteUpdates_{0};
  std::atomic<int64_t> receiveRouteUpdates_{0};
  std::atomic<int64_t> receiveBufferUpdates_{0};
  std::map<uint32_t, double> lastObservedSampleRateByDevice_;
  std::map<uint32_t, double> lastSampleRateRestartAtByDevice_;
  // Devices whose debounced change waits for its re-check.
  std::set<uint32_t> pendingRateRechecks_;
  struct StarvedRestarts {
    std::optional<double> lastAt;
    double spacing = 0;  // s, from the first restart on
  };
  std::map<uint32_t, StarvedRestarts> starvedRestartsByDevice_;
  std::unique_ptr<platform::DispatchQueue> restartQueue_;
};

}  // namespace ardvex::devices

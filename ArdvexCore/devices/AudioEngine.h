#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexCore/engine/PCMAudioDiagnostics.h"
#include "ArdvexCore/engine/PCMReceiveRoute.h"
#include "ArdvexCore/policies/PCMTransmitSessionConfig.h"

#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "ArdvexCore/wire/NativeLevelMessage.h"

namespace ardvex::devices {

// What the application asks of its audio engine, in the order the
// application meets it: the callbacks, the stream ID, the lifecycle, then
// configuration, receive and RTT. Reference objects only; HALAudioEngine is
// the one implementation. Failures are thrown as engine::PCMBridgeError.
//
// The callbacks are plain get/set pairs: a change in place is get, change,
// set on the caller's thread.
class AudioEngine {
 public:
  using StatusCallback = std::function<void(const std::string&)>;
  using DiagnosticsCallback = std::function<void(const engine::PCMAudioDiagnostics&)>;
  using LocalLevelsCallback = std::function<void(std::span<const float>)>;
  using SendPacketCallback = std::function<void(const wire::NativeAudioPacket&, const std::optional<std::string>&)>;
  using SendPreparedAudioCallback = std::function<void(std::span<const uint8_t>, const std::optional<std::string>&)>;
  using SendLevelsCallback = std::function<void(const wire::NativeLevelMessage&, const std::optional<std::string>&)>;

  virtual ~AudioEngine() = default;

  virtual StatusCallback onStatus() const = 0;
  virtual void setOnStatus(StatusCallback callback) = 0;
  // The engine's diagnostics record, once a second while it runs.
  virtual DiagnosticsCallback onDiagnostics() const = 0;
  virtual void setOnDiagnostics(DiagnosticsCallback callback) = 0;
  virtual LocalLevelsCallback onLocalLevels() const = 0;
  virtual void setOnLocalLevels(LocalLevelsCallback callback) = 0;
  virtual SendPacketCallback sendPacket() const = 0;
  virtual void setSendPacket(SendPacketCallback callback) = 0;
  virtual SendPreparedAudioCallback sendPreparedAudio() const = 0;
  virtual void setSendPreparedAudio(SendPreparedAudioCallback callback) = 0;
  virtual SendLevelsCallback sendLevels() const = 0;
  virtual void setSendLevels(SendLevelsCallback callback) = 0;
  virtual uint32_t streamID() const = 0;

  virtual void startSingleDevice(uint32_t deviceID) = 0;
  virtual void start(uint32_t inputDeviceID, uint32_t outputDeviceID) = 0;
  virtual void stop() = 0;

  // Receive routes per output channel (0 ... 127).
  using ReceiveRouteTable = std::vector<std::vector<engine::PCMReceiveRoute>>;
  virtual void applyLegacyChannelMapUpdate(const std::vector<int>& sendMap, const std::vector<int>& receiveMap) = 0;
  virtual void applyLegacyRouteUpdate(const std::vector<int>& sendMap, const ReceiveRouteTable& routes) = 0;
  virtual void applyAudioRouteUpdate(std::vector<PCMTransmitSessionConfig> sessions,
                                     const ReceiveRouteTable& routes) = 0;
  virtual void updateReceiveBuffers(const std::map<uint32_t, double>& bufferMsByStreamID,
                                    const std::map<uint32_t, bool>& automaticByStreamID,
                                    const std::map<uint32_t, bool>& conservativeByStreamID) = 0;
  virtual void configure(int64_t packetFrameCount, int64_t captureSampleRate, int64_t playbackSampleRate,
                         bool automaticLatency, double jitterBufferMs, double blockMs) = 0;
  virtual void setAutomaticLatencyAdjustmentEnabled(bool enabled) = 0;
  virtual void receivePacket(wire::NativeAudioPacket packet) = 0;
  // The receive thread has handed on everything one drain of its socket
  // read (once per drain, after its last receivePacket). Called on the
  // transport's receive thread; never blocks, never allocates.
  virtual void receiveBurstEnded() = 0;
  virtual void updatePeerRTT(const std::string& endpointKey, double seconds) = 0;
  virtual std::optional<double> peerRTT(const std::string& endpointKey) const = 0;
  // Called on the transport's thread when a stream's audio moves to another
  // endpoint, before the application hears of it.
  virtual void bindStreamEndpoint(uint32_t streamID, const std::string& endpointKey) = 0;
  // A peer's loss request. Called on the transport's receive thread, so it
  // takes views: the request is answered without allocating.
  virtual void handleNACK(uint32_t streamID, std::span<const uint32_t> sequences,
                          std::optional<std::string_view> endpointKey) = 0;

 protected:
  AudioEngine() = default;
};

}  // namespace ardvex::devices

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"

namespace ardvex::engine {

// One engine wired to one NativeDirectTransport the way its owner wires
// them, for tests and benchmarks that carry audio over real sockets:
//
// - prepared audio goes to NativeDirectTransport::sendPreparedAudio with a
//   key set built once per endpoint key (on the sending thread, which owns
//   the table), so that no datagram allocates;
// - levels go out through the transport's synchronous level send: no
//   closure queued and nothing allocated per packet time;
// - received audio reaches receivePacket only through onPacketWithEndpoint,
//   that is after the transport's endpoint, stream and encryption rules
//   (nothing the transport refused is ever fed to the engine);
// - the end of each of the transport's socket drains reaches
//   receiveBurstEnded, so the engine's drain worker sleeps while a burst
//   leaves nothing queued, as in the application;
// - a stream's endpoint key reaches the engine through
//   onAudioEndpointChangedForStream, which the transport raises only when
//   the key changes (its first packet included), so the engine stores it
//   and updates the drift correction's tier under its lock once per change
//   instead of once per packet.
//
// `onPacketArriving` and `onPacketDelivered` run on the receive thread
// before and after each delivery (tests follow deliveries with them);
// `sendNACK` is left to the caller.
class EngineTransportGlue {
 public:
  EngineTransportGlue(CoreAudioPCMBridge& engine, transport::NativeDirectTransport& transport)
      : engine_(engine), transport_(transport) {
    engine_.sendPreparedAudio = [this](std::span<const uint8_t> datagram, const std::optional<std::string>& key) {
      transport_.sendPreparedAudio(datagram, keySet(key));
    };
    engine_.sendPreparedAudioBatch = nullptr;
    engine_.sendLevels = [this](const wire::NativeLevelMessage& message, const std::optional<std::string>& key) {
      transport_.sendLevelMessageNow(message, key);
    };
    transport_.onAudioEndpointChangedForStream = [this](uint32_t streamID, const std::string& key) {
      engine_.onAudioEndpointChangedForStream(streamID, key);
    };
    transport_.onPacketWithEndpoint = [this](const wire::NativeAudioPacket& packet, std::optional<std::string_view>) {
      if (onPacketArriving) onPacketArriving(packet);
      engine_.receivePacket(packet);
      delivered_.fetch_add(1, std::memory_order_release);
      if (onPacketDelivered) onPacketDelivered(packet);
    };
    transport_.onReceiveDrained = [this] { engine_.receiveBurstEnded(); };
  }
  // Callbacks are cleared before either side goes: the transport's receive
  // thread and the engine's sending thread may still be about to fire them.
  ~EngineTransportGlue() {
    transport_.onPacketWithEndpoint = nullptr;
    transport_.onReceiveDrained = nullptr;
    transport_.onAudioEndpointChangedForStream = nullptr;
    engine_.sendPreparedAudio = nullptr;
    engine_.sendLevels = nullptr;
  }
  EngineTransportGlue(const EngineTransportGlue&) = delete;
  EngineTransportGlue& operator=(const EngineTransportGlue&) = delete;

  uint64_t deliveredPackets() const { return delivered_.load(std::memory_order_acquire); }

  std::function<void(const wire::NativeAudioPacket&)> onPacketArriving;
  std::function<void(const wire::NativeAudioPacket&)> onPacketDelivered;

 private:
  using EndpointKeys = transport::NativeDirectTransport::EndpointKeys;

  // Sending thread only. A key seen once keeps its set: a session's
  // destination is one endpoint for its whole life.
  const std::optional<EndpointKeys>& keySet(const std::optional<std::string>& key) {
    static const std::optional<EndpointKeys> everyEndpoint;
    if (!key || key->empty()) return everyEndpoint;
    auto it = keySets_.find(*key);
    if (it == keySets_.end()) it = keySets_.emplace(*key, EndpointKeys{*key}).first;
    return it->second;
  }

  CoreAudioPCMBridge& engine_;
  transport::NativeDirectTransport& transport_;
  std::map<std::string, std::optional<EndpointKeys>, std::less<>> keySets_;
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace ardvex::engine

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ArdvexApp/state/GuiThreadHop.h"
#include "ArdvexCore/engine/PCMAudioDiagnostics.h"
#include "ArdvexCore/transport/NativeTransportMetrics.h"
#include "ArdvexCore/wire/NativeControlMessage.h"

namespace ardvex::app {

// One event on its way from a transport, engine or platform thread to the
// state object's GUI thread. Copying one copies a few numbers and shared
// pointers (no allocation), as the hop's slots require; the producer makes
// the payload once, off the realtime paths (audio, levels, loss reports and
// local meters never hop).
struct BridgeAppStateEvent {
  enum Kind : size_t {
    localCandidate,        // text: host; port
    audioEndpointMoved,    // streamID; text: endpoint key
    controlMessage,        // control; text: endpoint key: from a configured peer's host
    latencyProbeResponse,  // streamID; value: probe; departedSeconds; arrivalSeconds
    stunResponse,          // bytes
    handshakeRetryNeeded,  // text: endpoint key
    transportStatus,       // text
    connectionEndpoint,    // text: host; port
    decryptFailure,        // text: endpoint key
    probeAnswered,         // text: endpoint key
    audioDiagnostics,      // diagnostics
    audioEngineStatus,     // text
    networkChanged,        // nothing
    storageFailure,        // text: the failure as the user reads it
    audioDeviceListChanged,   // nothing (the device list, or a device's output source)
    defaultOutputChanged,     // nothing
    deviceSampleRateChanged,  // streamID: the device whose nominal rate changed
    audioServerChanged,       // value: 1 available, 0 not; text: why not
    strangerControlMessage,   // as controlMessage, from any other source (or none)
    secretStoreFailure,       // text: the failure as the user reads it
    kindCount
  };

  Kind k = transportStatus;
  uint32_t streamID = 0;
  uint16_t port = 0;
  bool hasEndpointKey = false;
  double value = 0;
  double departedSeconds = 0;
  double arrivalSeconds = 0;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const wire::NativeControlMessage> control;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  std::shared_ptr<const engine::PCMAudioDiagnostics> diagnostics;

  size_t kind() const { return k; }
  // Started by what the transport heard from a peer (or by its handshake
  // retry timer): its handler may answer the peer.
  bool answersPeer() const {
    switch (k) {
      case audioEndpointMoved:
      case controlMessage:
      case strangerControlMessage:
      case latencyProbeResponse:
      case stunResponse:
      case handshakeRetryNeeded:
      case connectionEndpoint:
      case decryptFailure:
      case probeAnswered:
        return true;
      default:
        return false;
    }
  }
};

// The newest transport metrics ride beside the FIFO and never drop; the
// record is made once a second on the transport's queue.
using TransportMetricsMark = std::shared_ptr<const transport::NativeTransportMetrics>;

using BridgeAppStateHop = GuiThreadHop<BridgeAppStateEvent, BridgeAppStateEvent::kindCount, TransportMetricsMark>;

// Control messages hold at most this many slots at a time: those from the
// hosts of configured peers this many, and those from anyone else as many
// again, so a stranger's flood never crowds out a peer's handshake.
inline constexpr size_t kControlMessageSlots = 64;
// STUN answers to this side's own requests (one in flight per discovery):
// a copied answer replayed many times over fills no more than this.
inline constexpr size_t kSTUNResponseSlots = 16;

}  // namespace ardvex::app

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ArdvexCore/engine/SendBufferPool.h"
#include "ArdvexCore/transport/PreparedAudioDatagram.h"
#include "ArdvexCore/transport/PreparedLevelMessage.h"
#include "ArdvexCore/wire/NativeLevelMessage.h"

namespace ardvex::engine {

class TransmitSessionRuntime;

// A finished datagram queued until its release time. The session pointer
// identifies the session (for pruning) and carries the endpoint key; the
// session runtime outlives every queued entry that points at it (it is
// freed through the bridge's RealtimeReclaimer).
struct PendingPreparedAudioSend {
  const TransmitSessionRuntime* session = nullptr;
  PreparedDatagram data;
  const std::optional<std::string>* endpointKey = nullptr;
  double releaseAtSeconds = 0;
};

struct PendingLevelSend {
  const TransmitSessionRuntime* session = nullptr;
  wire::NativeLevelMessage message;
  const std::optional<std::string>* endpointKey = nullptr;
};

// One datagram of a batch handed to the owner: valid only during the call.
// A null or empty endpoint key means every endpoint of the session. The
// transport's own batch element, so that the owner hands a batch straight
// to NativeDirectTransport::sendPreparedAudioBatch, without a copy.
using PreparedAudioSend = transport::PreparedAudioDatagram;

// One level message of the same flush, handed over the same way.
using PreparedLevelSend = transport::PreparedLevelMessage;

}  // namespace ardvex::engine

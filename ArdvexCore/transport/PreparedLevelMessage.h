#pragma once

#include <optional>
#include <string>

#include "ArdvexCore/wire/NativeLevelMessage.h"

namespace ardvex::transport {

// One level message of a batch handed to
// NativeDirectTransport::sendPreparedAudioBatch with its audio: views only,
// valid during the call. No key (a null pointer, one holding nothing, or an
// empty one) sends to every endpoint the owner added or confirmed; a key
// sends to that endpoint alone.
struct PreparedLevelMessage {
  const wire::NativeLevelMessage* message = nullptr;
  const std::optional<std::string>* endpointKey = nullptr;
};

}  // namespace ardvex::transport

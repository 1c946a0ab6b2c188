#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ardvex::transport {

// One finished plain audio datagram of a batch handed to
// NativeDirectTransport::sendPreparedAudioBatch: views only, valid during the
// call, so that a batch reaches the socket without a copy. No key (a null
// pointer, one holding nothing, or an empty one) sends to every endpoint;
// a key sends to that endpoint alone.
struct PreparedAudioDatagram {
  std::span<const uint8_t> datagram;
  const std::optional<std::string>* endpointKey = nullptr;
};

}  // namespace ardvex::transport

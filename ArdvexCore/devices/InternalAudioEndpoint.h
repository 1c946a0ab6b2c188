#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ardvex::devices {

// One channel of something that carries audio: a connection's incoming or
// outgoing stream, or a local capture or playback device.
//
// Identity (==, hash) is kind, deviceUID and channel. The name is for show
// only, so a route survives the user renaming a device or a connection.
struct InternalAudioEndpoint {
  enum class Kind { connectionInput, connectionOutput, coreAudioInput, coreAudioOutput };

  Kind kind = Kind::coreAudioInput;
  std::string deviceUID;
  std::string deviceName;
  int64_t channel = 0;

  // "coreAudioInput-X-3" for channel 3 of the device with UID X.
  std::string id() const;

  bool operator==(const InternalAudioEndpoint& other) const {
    return kind == other.kind && channel == other.channel && deviceUID == other.deviceUID;
  }
};

std::string_view rawValue(InternalAudioEndpoint::Kind kind);
// Only the four raw texts; legacy names are a decoding matter.
std::optional<InternalAudioEndpoint::Kind> endpointKindFromRawValue(std::string_view text);

// Thrown by the decoders below; what() is the description shown to the user
// ("Unknown audio endpoint kind midiInput", or which key was missing or of
// the wrong type).
struct RoutingDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// {"kind": raw text, "deviceUID": text, "deviceName": text, "channel": integer},
// every key required. The kind also reads the legacy texts "remoteInput" and
// "remoteOutput"; it is always written as its raw text. A channel written as
// a whole floating-point number (80.0) is accepted; 80.5 is not.
InternalAudioEndpoint decodeEndpoint(const nlohmann::json& j);
// Appends the endpoint as compact JSON with its keys in the order above.
void appendJSON(std::string& out, const InternalAudioEndpoint& endpoint);

}  // namespace ardvex::devices

template <>
struct std::hash<ardvex::devices::InternalAudioEndpoint> {
  size_t operator()(const ardvex::devices::InternalAudioEndpoint& e) const noexcept;
};

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ArdvexApp/state/model/ConnectConfiguration.h"
#include "ArdvexApp/state/model/ConnectConfigurationView.h"

namespace ardvex::app {

// Reads a configuration from one JSON value. Missing and null keys read as
// absent; "remotes", "incomingCrosspoints" and "outgoingRoutes" stand in for
// absent current keys; unknown keys are ignored. Anything of the wrong type,
// a sample rate other than 44100, 48000 or 96000, or a nested record its own
// rules refuse throws ConfigurationDecodeError: one bad value makes the
// whole record unreadable.
ConnectConfiguration decodeConfiguration(const nlohmann::json& j);

struct ConfigurationDecodeResult {
  std::optional<ConnectConfiguration> configuration;
  std::string error;  // why there is none
};
// The stored text: parsed with the nesting limit, then decoded. Never throws.
ConfigurationDecodeResult decodeConfigurationText(std::string_view text);

struct ConfigurationEncodeOptions {
  // Stored configurations carry "password": "" (the secret store holds them).
  bool writePasswords = true;
};

struct ConfigurationEncoding {
  std::string text;
  // Keys whose non-finite value had no JSON form and was written as its
  // decoding default ("connections[2].receiveAudioBufferMs").
  std::vector<std::string> replacedNonFiniteFields;
};

// One compact JSON object, written directly (no intermediate DOM): the keys
// in table order, the optional ones only with a value.
ConfigurationEncoding encodeConfiguration(const ConnectConfiguration& configuration,
                                          const ConfigurationEncodeOptions& options = {});
// The same text for the settings a view shows.
ConfigurationEncoding encodeConfiguration(const ConnectConfigurationView& configuration,
                                          const ConfigurationEncodeOptions& options = {});

}  // namespace ardvex::app

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ArdvexApp/state/model/SettingEnumerations.h"
#include "ArdvexApp/state/model/Uuid.h"

namespace ardvex::app {

inline constexpr std::string_view kDefaultPortText = "32102";

enum class ArdvexConnectionStatus { unknown, validating, subscribed, warning, disconnected };
std::string_view rawValue(ArdvexConnectionStatus status);
std::optional<ArdvexConnectionStatus> connectionStatusFromRawValue(std::string_view text);

// One row of the connection list: what the user configures about one peer,
// then the live figures and status the running system writes back for
// display (never stored). A plain value, read and written on the GUI thread.
struct ArdvexConnection {
  Uuid id = Uuid::random();
  std::string name = "Connection";
  bool enabled = true;
  bool encryption = false;
  std::string host;
  std::string port{kDefaultPortText};
  std::string password;
  bool udpMatchEnabled = false;
  bool receiveEnabled = true;
  bool transmitEnabled = true;
  bool receiveBufferAutoEnabled = false;
  double receiveAudioBufferMs = 80;
  EncoderBitRate encoderBitRate = EncoderBitRate::defaultRate;
  int64_t lastKnownReceiveChannelCount = 0;
  TransmitStreamMode transmitMode = TransmitStreamMode::audio;
  double transmitLatencyMs = 10;
  // Runtime only from here on.
  double txMbps = 0;
  double rxMbps = 0;
  double lossPercent = 0;
  double jitterMs = 0;
  ArdvexConnectionStatus status = ArdvexConnectionStatus::unknown;
  std::string statusReason = "Not connected";
  std::optional<std::string> configIssue;

  // The cleaned copy every edit, load and control-plane change passes
  // through: composed and filtered name, ASCII host, password without blanks
  // or controls cut to 64 characters, latency and buffer snapped to their
  // option lists, channel count clamped, and the default port stored empty.
  ArdvexConnection normalized() const;

  // The one-line status of the connection table and panels.
  std::string statusDisplayText() const;

  // Throughput, loss and jitter back to 0.
  void clearLiveFigures() { txMbps = rxMbps = lossPercent = jitterMs = 0; }

  // All 23 fields; texts as Unicode text, doubles numerically.
  bool operator==(const ArdvexConnection& other) const;
};

// Missing or null keys take the defaults above (a fresh id); the legacy keys
// "incomingEnabled", "outgoingEnabled", "incomingAudioBufferMs",
// "outgoingMode" and "outgoingLatencyMs" stand in for absent new ones. The
// channel count is clamped to 0...128; nothing else is cleaned. Throws
// ConfigurationDecodeError.
ArdvexConnection decodeConnection(const nlohmann::json& j);

struct ConnectionEncodeOptions {
  // The stored configuration writes "password": "" (passwords live in the
  // secret store); an export writes the row as it is.
  bool writePassword = true;
};
// The 16 stored keys in field order. A non-finite buffer or latency has no
// JSON form: its decoding default is written instead and `nonFinite` set.
void appendJSON(std::string& out, const ArdvexConnection& connection, const ConnectionEncodeOptions& options,
                bool* nonFinite = nullptr);

}  // namespace ardvex::app

template <>
struct std::hash<ardvex::app::ArdvexConnection> {
  size_t operator()(const ardvex::app::ArdvexConnection& c) const noexcept;
};

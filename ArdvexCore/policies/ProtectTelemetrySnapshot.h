#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ardvex {

// A flat picture of one machine's state at a moment, for export as JSON.
// The record and its JSON form are fixed; who fills it and where it goes
// is up to the caller.
struct ProtectTelemetrySnapshot {
  struct ChannelMeter {
    int64_t channel = 0;
    float level = 0;

    bool operator==(const ChannelMeter&) const = default;
  };

  struct Connection {
    std::string name;
    bool enabled = false;
    std::string host;
    std::string port;  // as text, as the user typed it
    bool encryption = false;
    std::string status;
    double txMbps = 0;
    double rxMbps = 0;
    double lossPercent = 0;
    double jitterMs = 0;
    double latencyMs = 0;                 // network latency
    std::optional<double> audioLatencyMs;  // when known

    bool operator==(const Connection&) const = default;
  };

  std::string localName;
  int64_t udpListenPort = 0;
  std::string connectionState;
  std::string route;
  std::string statusText;
  int64_t receiveChannels = 0;
  int64_t transmitChannels = 0;
  double txMbps = 0;
  double rxMbps = 0;
  std::string captureDevice;
  std::string playbackDevice;
  int64_t queueDepth = 0;
  int64_t underruns = 0;
  int64_t conceal = 0;
  int64_t drops = 0;
  double targetMs = 0;           // configured receive-buffer target
  double effectiveTargetMs = 0;  // receive-buffer target in force
  float inputPeak = 0;
  float outputPeak = 0;
  double receiveLossPercent = 0;
  double receiveJitterMs = 0;
  double linkLatencyMs = 0;
  std::optional<double> audioLatencyMs;  // end to end, when known
  std::string transmitMode;
  std::string transmitPacketLatency;
  std::string transmitBitrate;
  std::string transmitFEC;
  std::vector<ChannelMeter> receiveMeters;
  std::vector<ChannelMeter> transmitMeters;
  std::vector<Connection> connections;
  std::vector<std::string> diagnostics;

  bool operator==(const ProtectTelemetrySnapshot&) const = default;
};

// JSON form: one object per value, keys = field names in field order; an
// absent audioLatencyMs is omitted. The encoders write nlohmann::ordered_json
// only: a plain nlohmann::json object sorts its keys, and an encoder into it
// would quietly write them sorted. toJSONText gives the compact text.
// Encoding a number that is not finite throws nlohmann::json::exception, as
// JSON has no form for it.
//
// Decoding (either flavour) is strict: every key but audioLatencyMs must be
// present with a value of its type (integers as JSON integers within int64,
// texts as strings, booleans as booleans), else it throws
// nlohmann::json::exception and nothing is decoded. A missing or null
// audioLatencyMs gives no value; unknown keys are ignored.
void to_json(nlohmann::ordered_json& j, const ProtectTelemetrySnapshot& value);
std::string toJSONText(const ProtectTelemetrySnapshot& value);
void from_json(const nlohmann::json& j, ProtectTelemetrySnapshot& value);
void from_json(const nlohmann::ordered_json& j, ProtectTelemetrySnapshot& value);

void to_json(nlohmann::ordered_json& j, const ProtectTelemetrySnapshot::ChannelMeter& value);
void from_json(const nlohmann::json& j, ProtectTelemetrySnapshot::ChannelMeter& value);
void from_json(const nlohmann::ordered_json& j, ProtectTelemetrySnapshot::ChannelMeter& value);

void to_json(nlohmann::ordered_json& j, const ProtectTelemetrySnapshot::Connection& value);
void from_json(const nlohmann::json& j, ProtectTelemetrySnapshot::Connection& value);
void from_json(const nlohmann::ordered_json& j, ProtectTelemetrySnapshot::Connection& value);

}  // namespace ardvex

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexCore/engine/PCMAudioDiagnostics.h"

namespace ardvex::app {

// What a diagnostics export says about the application and each
// connection: the JSON part of the file. Field names are the JSON keys.
struct DiagnosticBundle {
  struct Connection {
    std::string name;
    bool enabled = false;
    std::string host;
    std::string port;  // the row's text, not a number
    bool receiveEnabled = false;
    bool transmitEnabled = false;
    std::string status;
    double txMbps = 0;
    double rxMbps = 0;
    double lossPercent = 0;
    double jitterMs = 0;
    double latencyMs = 0;  // the round trip: twice the one-way figure
    std::optional<double> audioLatencyMs;
  };

  std::string exportedAt;
  std::string localName;
  uint16_t udpListenPort = 0;
  std::string networkInterface;
  std::string connectionState;
  std::string route;
  std::string statusText;
  std::optional<std::string> inputDevice;
  std::optional<std::string> outputDevice;
  int64_t incomingSampleRate = 0;
  int64_t outgoingSampleRate = 0;
  engine::PCMAudioDiagnostics audioDiagnostics;
  std::vector<Connection> connections;

  // Pretty JSON (two spaces, one member per line, keys sorted bytewise in
  // every object). A figure that is not finite is written null, so one bad
  // measurement costs only itself; ill-formed UTF-8 in a text (peer names)
  // becomes U+FFFD. "diagnostics" is always an empty list: the event log
  // follows the JSON in the file instead.
  std::string json() const;

  // The whole file: banner with `bannerTime`, this bundle's JSON, the event
  // log as it is (ill-formed UTF-8 replaced).
  std::string fileText(std::string_view bannerTime, std::string_view eventLog) const;
};

}  // namespace ardvex::app

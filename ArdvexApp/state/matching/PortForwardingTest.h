#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexApp/state/model/NetworkInterfaceInfo.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "platform/http/HttpClient.h"

namespace ardvex::app {

class BridgeAppState;
struct PortCheckResponse;

// One "Check Port Status": the port-check backend is asked to probe this
// machine's public address on the UDP port while something listens there,
// the live transport when the engine already runs on that port, else a
// short-lived probe transport of the test's own. GUI thread; the state
// keeps it while it runs.
class PortForwardingTest : public std::enable_shared_from_this<PortForwardingTest> {
 public:
  static constexpr std::chrono::milliseconds kDeadline{12000};
  static constexpr const char* kErrorDomain = "Ardvex.PortCheck";

  struct Parameters {
    uint16_t port = 0;
    std::optional<NetworkInterfaceInfo> selected;
    std::string interfaceLabel = "Any";
    std::vector<std::string> advertisedAddresses;
    std::optional<std::string> bindHost;
    std::optional<std::string> probeAddress;
    std::string backendURL;
    bool reuseLiveSocket = false;
  };
  // A failed request: code 1 or 2 "Invalid backend URL", 3 for an HTTP
  // status outside 200...299, 0 for loading and decoding failures.
  struct Error {
    int code = 0;
    std::string description;
  };
  struct RequestURL {
    std::optional<std::string> url;
    Error error;
  };

  PortForwardingTest(BridgeAppState& state, Parameters parameters);

  void start();
  // Stops and drops the probe transport when it holds `port`; the test
  // goes on (the backend's probe then reaches whatever binds the port).
  void releaseProbeTransport(uint16_t port);
  bool holdsProbeTransport() const { return probe_ != nullptr; }
  const Parameters& parameters() const { return parameters_; }

  // The backend URL's path ending in "/test" once, its query replaced by
  // "ip" (when given, not blank) and "port".
  static RequestURL requestURL(const std::string& backendURL, const std::optional<std::string>& ip, uint16_t port);
  // Scheme, host, port and path only: what texts may show of a URL.
  static std::string displayURL(const std::string& url);

 private:
  void answered(platform::HttpResult result);
  void stopProbe();
  void finish();

  BridgeAppState& state_;
  std::weak_ptr<const int> alive_;
  Parameters parameters_;
  std::shared_ptr<transport::NativeDirectTransport> probe_;
};

}  // namespace ardvex::app

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network/NetworkPath.h"

struct ifaddrs;

namespace ardvex {
class FileLogger;
}

namespace ardvex::platform {
class DispatchQueue;
class NetworkPathMonitor;
}  // namespace ardvex::platform

namespace ardvex::transport {

// Watches the machine's network path and calls its owner's handler once per
// real change: Wi-Fi joined or lost, a cable plugged in, an address or a
// default gateway changed. Each path report is reduced to a fingerprint
//   status "|if=" interfaces "|gw=" gateways "|ip=" addresses
// and only a fingerprint that differs from the previous one counts; the
// system reports often with nothing material changed. The monitor does
// nothing to the transport itself: its owner re-checks routes and restarts
// handshakes.
//
// On Linux the path comes from rtnetlink (platform/network): the status is
// "satisfied" or "unsatisfied" (never "requiresConnection", which Linux has
// no counterpart for), interface types are read from the link and sysfs,
// and gateways are the next hops of the default routes, written
// "192.168.1.1:0" or "[fe80::1%eth0]:0".
//
// Threads: start and stop are called by the owner on its own thread. Path
// reports, fingerprinting, logging and the handler all run on the monitor's
// serial queue "net.ardvex.network.monitor"; the handler must hand its work
// to the thread that owns what it touches.
class NetworkChangeMonitor final {
 public:
  using Handler = std::function<void()>;

  // One IPv4 address of an interface that is up and not loopback.
  struct InterfaceAddress {
    std::string interfaceName;  // "eth0"
    std::string address;        // numeric host text, "192.168.1.20"

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
  };
  // Lists the current interface addresses. Called on the monitor's queue.
  using AddressSource = std::function<std::vector<InterfaceAddress>()>;

  static constexpr std::string_view kQueueLabel = "net.ardvex.network.monitor";
  static constexpr std::string_view kLogCategory = "NetworkMonitor";

  // Watches the system over rtnetlink, reads addresses with getifaddrs and
  // logs to FileLogger::shared(). Starts nothing.
  NetworkChangeMonitor();
  // For tests and other platforms: the given path source, address source
  // and log. `logger` must outlive the monitor.
  NetworkChangeMonitor(std::unique_ptr<platform::NetworkPathMonitor> pathMonitor, AddressSource addresses,
                       FileLogger& logger);
  // Stops first when the owner has not.
  ~NetworkChangeMonitor();

  NetworkChangeMonitor(const NetworkChangeMonitor&) = delete;
  NetworkChangeMonitor& operator=(const NetworkChangeMonitor&) = delete;

  // Stores `handler` (releasing any earlier one) and starts the path source
  // on the queue. The first report only records its fingerprint. Start a
  // monitor once: after stop it stays stopped, and a later start only
  // replaces the handler. A source that cannot run is logged.
  // Called on the owner's thread.
  void start(Handler handler);

  // Cancels the path source, then clears the handler and the last
  // fingerprint. When it returns no handler call is running or will happen.
  // Called on the owner's thread (or from the handler itself).
  void stop();

  // The fingerprint of the last report; none before the first report and
  // after stop. Waits for the queue (answers at once from the handler).
  // Called on the owner's thread.
  std::optional<std::string> lastFingerprint() const;

  // The fingerprint of one report. Interfaces ("type/name"), gateways and
  // addresses ("name=address") are each sorted as texts and joined by ",",
  // so the order in which the system lists them does not matter.
  static std::string fingerprint(const platform::NetworkPath& path, const std::vector<InterfaceAddress>& addresses);

  // The entries of a getifaddrs list that are up, not loopback and IPv4,
  // as numeric host text; an entry whose conversion fails is skipped.
  static std::vector<InterfaceAddress> ipv4Addresses(const ifaddrs* list);
  // ipv4Addresses of the system's current list; empty when it cannot be read.
  static std::vector<InterfaceAddress> readIPv4Addresses();

 private:
  struct State;

  static void handlePath(State& state, const platform::NetworkPath& path);

  // Touched only on the queue after construction.
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::DispatchQueue> queue_;
  // Declared after the queue so that it goes first: it delivers onto it.
  std::unique_ptr<platform::NetworkPathMonitor> pathMonitor_;
  bool started_ = false;  // owner's thread only
};

}  // namespace ardvex::transport

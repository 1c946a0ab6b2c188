#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ardvex::app {

// Host name lookups for the control plane, off the GUI thread. The GUI
// thread only reads a cache of each host's last answer (a failure is an
// empty answer), kept 30 s; a host without an answer yet counts as having
// no addresses and starts its lookup, whose answer the next question finds.
// An answer older than 30 s is still given while its refresh runs.
//
// One worker thread runs while lookups wait. It holds the shared cache only
// weakly while a lookup blocks (a resolver can take tens of seconds), is
// never joined, and ends on its own once the resolver object is gone.
class HostAddressResolver {
 public:
  static constexpr double kAnswerLifetimeSeconds = 30.0;
  // Numeric address texts of a host; empty on failure. Called on the worker.
  using Lookup = std::function<std::set<std::string>(const std::string& host)>;

  // getaddrinfo (any family, datagram sockets, AI_ADDRCONFIG), each result
  // as numeric text (getnameinfo, NI_NUMERICHOST).
  static std::set<std::string> systemLookup(const std::string& host);

  explicit HostAddressResolver(Lookup lookup);
  ~HostAddressResolver();
  HostAddressResolver(const HostAddressResolver&) = delete;
  HostAddressResolver& operator=(const HostAddressResolver&) = delete;

  // The cached answer for `host` at monotonic time `now`, or nothing when
  // none came yet. Starts a lookup when the host has no answer younger than
  // 30 s and none is running. Any one thread.
  std::optional<std::set<std::string>> addresses(const std::string& host, double now);
  // Lookups started so far.
  size_t lookupsStarted() const;
  // Waits until no lookup is queued or running (tests).
  void waitIdle() const;

 private:
  struct Shared;
  static void work(std::weak_ptr<Shared> weak);

  std::shared_ptr<Shared> shared_;
};

}  // namespace ardvex::app

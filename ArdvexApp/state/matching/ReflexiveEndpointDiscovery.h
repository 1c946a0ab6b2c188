#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ArdvexCore/transport/ArdvexSTUN.h"
#include "platform/scheduler/Scheduler.h"

namespace ardvex::app {

class BridgeAppState;

// One discovery of this machine's public UDP endpoint: STUN Binding
// requests to the configured servers over the transport's shared socket,
// one at a time, each waiting for its answer or its timeout, round after
// round until an endpoint per wanted family is known (or, at the end of a
// round, any). The server names are all resolved first, off the GUI
// thread. GUI thread; the state keeps it while it runs.
class ReflexiveEndpointDiscovery : public std::enable_shared_from_this<ReflexiveEndpointDiscovery> {
 public:
  using Endpoints = std::vector<transport::ArdvexSTUN::MappedEndpoint>;
  struct Address {
    std::string address;
    bool isIPv6 = false;
  };
  struct Target {
    std::string host;
    uint16_t port = 0;
    std::vector<Address> addresses;
  };
  // How long the names may take to resolve before the unanswered ones
  // count as having no address, and how often the resolver is asked.
  static constexpr std::chrono::milliseconds kResolveCheckInterval{50};
  static constexpr int kResolveChecks = 600;

  ReflexiveEndpointDiscovery(BridgeAppState& state, std::vector<std::pair<std::string, uint16_t>> servers, int rounds,
                             std::chrono::milliseconds perServerTimeout, std::function<bool()> cancelled,
                             std::function<void(Endpoints)> done);

  void start();

  // At most one IPv4 then (when wanted) one IPv6 address of a resolved set.
  static std::vector<Address> pickAddresses(const std::set<std::string>& resolved, bool includeIPv6);

 private:
  void resolve(int checksLeft);
  void next();
  void answered(const Address& address, std::optional<transport::ArdvexSTUN::MappedEndpoint> endpoint);
  void finish();
  bool complete() const { return found_.size() >= size_t(wantIPv6_ ? 2 : 1); }

  BridgeAppState& state_;
  std::shared_ptr<platform::Scheduler> scheduler_;
  std::vector<std::pair<std::string, uint16_t>> servers_;
  int rounds_;
  std::chrono::milliseconds perServerTimeout_;
  std::function<bool()> cancelled_;
  std::function<void(Endpoints)> done_;
  bool wantIPv6_ = false;
  std::vector<Target> targets_;
  std::map<bool, transport::ArdvexSTUN::MappedEndpoint> found_;
  // The cursor: round (from 1), target and address.
  int round_ = 1;
  size_t target_ = 0;
  size_t address_ = 0;
  std::unique_ptr<platform::Scheduler::Timer> timer_;
  bool finished_ = false;
};

}  // namespace ardvex::app

/*
 * Learns the UDP endpoints STUN servers see for this machine by walking a cursor of round, server
 * and address, with one request in flight at a time. start() fills targets_, resolve() waits for
 * the names, and next() sends a request and returns. The answer or the timeout comes back through
 * answered(), which advances the cursor and calls next() again. finish() takes the object off the
 * state's list of discoveries and hands over whatever found_ holds, possibly nothing. Callbacks
 * hold weak pointers, so that list keeps the object alive meanwhile.
 */
#include "ArdvexApp/state/matching/ReflexiveEndpointDiscovery.h"

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/NetworkInterfaceScanner.h"
#include "ArdvexApp/state/matching/UDPMatchDeployment.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::app {

ReflexiveEndpointDiscovery::ReflexiveEndpointDiscovery(BridgeAppState& state,
                                                       std::vector<std::pair<std::string, uint16_t>> servers,
                                                       int rounds, std::chrono::milliseconds perServerTimeout,
                                                       std::function<bool()> cancelled,
                                                       std::function<void(Endpoints)> done)
    : state_(state),
      scheduler_(state.platform().scheduler),
      servers_(std::move(servers)),
      rounds_(rounds),
      perServerTimeout_(perServerTimeout),
      cancelled_(std::move(cancelled)),
      done_(std::move(done)) {}

std::vector<ReflexiveEndpointDiscovery::Address> ReflexiveEndpointDiscovery::pickAddresses(
    const std::set<std::string>& resolved, bool includeIPv6) {
  std::vector<Address> out;
  auto v4 = std::find_if(resolved.begin(), resolved.end(), [](const std::string& a) { return a.find(':') == std::string::npos; });
  if (v4 != resolved.end()) out.push_back({*v4, false});
  if (includeIPv6) {
    auto v6 = std::find_if(resolved.begin(), resolved.end(), [](const std::string& a) { return a.find(':') != std::string::npos; });
    if (v6 != resolved.end()) out.push_back({*v6, true});
  }
  return out;
}

void ReflexiveEndpointDiscovery::start() {
  wantIPv6_ = NetworkInterfaceScanner::hasGlobalIPv6Address(*state_.platform().interfaces);
  for (const auto& [host, port] : servers_) targets_.push_back(Target{host, port, {}});
  resolve(kResolveChecks);
}

// Asks the control plane's resolver for every name and waits (on the
// scheduler, never blocking) until each has an answer.
void ReflexiveEndpointDiscovery::resolve(int checksLeft) {
  bool waiting = false;
  for (auto& target : targets_) {
    if (!target.addresses.empty()) continue;
    auto answer = state_.hostAddressResolverAnswer(target.host);
    if (answer) {
      // An answer without a usable address leaves the list empty but does not set waiting; next()
      // steps over such a server.
      target.addresses = pickAddresses(*answer, wantIPv6_);
    } else {
      waiting = true;
    }
  }
  // 600 checks 50 ms apart give the names about 30 seconds. After that, or on cancellation, the
  // code falls through with whatever has resolved.
  if (waiting && checksLeft > 0 && !cancelled_()) {
    std::weak_ptr<ReflexiveEndpointDiscovery> weak = weak_from_this();
    timer_ = scheduler_->singleShot(kResolveCheckInterval, [weak, checksLeft] {
      if (auto self = weak.lock()) self->resolve(checksLeft - 1);
    });
    return;
  }
  // Must come before next(), which compares the counts as size_t: a negative rounds_ would turn
  // into a huge limit there.
  if (rounds_ <= 0) return finish();
  next();
}

void ReflexiveEndpointDiscovery::next() {
  while (!finished_) {
    if (cancelled_()) return finish();
    if (size_t(round_) > size_t(rounds_)) return finish();
    if (target_ >= targets_.size()) {
      // End of a round: any endpoint ends the discovery.
      if (!found_.empty()) return finish();
      // Nothing found yet, so all servers are asked again. Three servers with one address each and
      // two rounds wait for at most six timeouts.
      ++round_;
      target_ = 0;
      address_ = 0;
      continue;
    }
    const auto& target = targets_[target_];
    if (address_ >= target.addresses.size()) {
      // When IPv6 is wanted this needs both families, so a lone IPv4 endpoint lets the round run
      // on to the remaining servers.
      if (complete()) return finish();
      ++target_;
      address_ = 0;
      continue;
    }
    const Address address = target.addresses[address_];
    if (found_.contains(address.isIPv6)) {
      ++address_;
      continue;
    }
    auto request = transport::ArdvexSTUN::makeBindingRequest();
    if (!request) {
      ++address_;
      continue;
    }
    const auto id = request->transactionID;
    std::weak_ptr<ReflexiveEndpointDiscovery> weak = weak_from_this();
    // The pending entry and the timer are both in place before the datagram leaves, so an answer
    // finds its request by transaction ID however soon it comes.
    state_.addPendingSTUNRequest(id, [weak, address](std::optional<transport::ArdvexSTUN::MappedEndpoint> endpoint) {
      if (auto self = weak.lock()) self->answered(address, std::move(endpoint));
    });
    timer_ = scheduler_->singleShot(perServerTimeout_, [this, weak, id, address] {
      auto self = weak.lock();
      if (!self) return;
      // Still waiting: the request counts as unanswered.
      if (state_.cancelPendingSTUNRequest(id)) self->answered(address, std::nullopt);
    });
    state_.transport().sendRawDatagram(std::vector<uint8_t>(request->data.begin(), request->data.end()),
                                       address.address, target.port);
    return;
  }
}

void ReflexiveEndpointDiscovery::answered(const Address& address,
                                          std::optional<transport::ArdvexSTUN::MappedEndpoint> endpoint) {
  if (finished_) return;
  timer_.reset();
  if (endpoint) {
    found_[address.isIPv6] = *endpoint;
    state_.logStatus("UDP Match: public endpoint " + wire::EndpointKeyFormat::endpointKey(endpoint->host, endpoint->port) +
                     " via STUN (" + targets_[target_].host + ", round " + std::to_string(round_) + ")");
  }
  ++address_;
  next();
}

void ReflexiveEndpointDiscovery::finish() {
  if (finished_) return;
  finished_ = true;
  timer_.reset();
  Endpoints out;
  // The map is keyed by isIPv6 and false sorts first, so an IPv4 endpoint precedes an IPv6 one.
  for (const auto& [family, endpoint] : found_) out.push_back(endpoint);
  auto done = std::move(done_);
  // Erasing the list entry may drop the last other reference; self keeps the object valid until
  // done has returned.
  auto self = shared_from_this();
  auto& running = state_.udpMatchState().discoveries;
  running.erase(std::remove(running.begin(), running.end(), self), running.end());
  if (done) done(std::move(out));
}

void BridgeAppState::discoverReflexiveEndpoints(int rounds, std::chrono::milliseconds perServerTimeout,
                                                std::function<bool()> cancelled,
                                                std::function<void(STUNEndpoints)> done) {
  assertGuiThread();
  auto servers = platform_.stunServers.value_or(UDPMatchDeployment::stunServers());
  auto discovery = std::make_shared<ReflexiveEndpointDiscovery>(*this, std::move(servers), rounds, perServerTimeout,
                                                                std::move(cancelled), std::move(done));
  // Listed before start(), because with no servers the discovery finishes at once: finish() then
  // removes the entry and done runs before this method returns.
  udpMatch_.discoveries.push_back(discovery);
  discovery->start();
}

}  // namespace ardvex::app

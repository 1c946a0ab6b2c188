/*
 * Limits how often a status line repeats, and holds back datagrams to endpoints that the bound
 * interface has no route to. scopedRouteBlocked is asked before a send; it uses a cached probe
 * result and, when blocked, reports through the same throttle. The throttle table and the probe
 * cache have separate locks, neither held while a probe or a status call runs.
 */
#include <net/if.h>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/StatusReportKey.h"

namespace ardvex::transport {

void NativeDirectTransport::reportThrottled(const std::string& text, const std::string& reportKey,
                                            double intervalSeconds) {
  if (claimThrottledReport(reportKey, intervalSeconds)) status(text);
}

// A true result is also the claim: the time is stored under the same lock as the test, so of two
// threads with one key only one reports. With an interval of 5 and a last report at 100, a call at
// 104 is refused and one at 105 passes. Refused calls do not push the time on.
bool NativeDirectTransport::claimThrottledReport(std::string_view reportKey, double intervalSeconds) {
  const double timeNow = now();
  std::lock_guard guard(throttleLock_);
  const auto last = throttledStatusReports_.find(reportKey);
  // A key never reported counts as last reported at the clock's origin.
  const double lastAt = last == throttledStatusReports_.end() ? 0.0 : last->second;
  if (timeNow - lastAt < intervalSeconds) return false;
  if (last == throttledStatusReports_.end()) {
    throttledStatusReports_.emplace(std::string(reportKey), timeNow);
  } else {
    last->second = timeNow;
  }
  return true;
}

bool NativeDirectTransport::scopedRouteBlocked(const std::string& endpointKey, const PosixUDPEndpoint& endpoint) {
  const std::shared_ptr<const ListenConfiguration> configuration = configurationSnapshot();
  if (!configuration->boundInterfaceBSDName || configuration->boundInterfaceBSDName->empty()) return false;
  {
    std::lock_guard guard(receiveStateLock_);
    const auto state = endpointStates_.find(endpointKey);
    // A confirmed handshake shows that the path works, so no probe is made.
    if (state != endpointStates_.end() && state->second.state == EndpointState::handshakeConfirmed) return false;
  }
  const std::string& interfaceName = *configuration->boundInterfaceBSDName;
  const unsigned index = ::if_nametoindex(interfaceName.c_str());
  if (index == 0) return false;  // the socket was left unpinned

  const double timeNow = now();
  std::optional<RouteReadiness> readiness;
  {
    std::lock_guard guard(routeProbeLock_);
    const auto cached = routeProbeCache_.find(endpointKey);
    // The cache is keyed by endpoint alone; an entry that has reached the age limit is ignored
    // here and overwritten below.
    if (cached != routeProbeCache_.end() && timeNow - cached->second.at < kRouteProbeMaxAgeSeconds) {
      readiness = cached->second.readiness;
    }
  }
  if (!readiness) {
    // At most one probe per endpoint per second, however many datagrams go.
    readiness = options_.routeProbe ? options_.routeProbe(endpoint, index)
                                    : probeRoute(endpoint.address(), endpoint.length, index);
    std::lock_guard guard(routeProbeLock_);
    routeProbeCache_.insert_or_assign(endpointKey, RouteProbe{*readiness, timeNow});
  }
  // Only a definite noRoute blocks; every other result lets the datagram go.
  if (*readiness != RouteReadiness::noRoute) return false;
  reportScopedNoRoute(endpointKey, interfaceName);
  return true;
}

void NativeDirectTransport::reportScopedNoRoute(const std::string& peerKey, const std::string& interfaceName) {
  StatusReportKey reportKey;
  reportKey.add(kScopedNoRouteReportKeyPrefix).add(peerKey);
  // The subnet lookup walks the interface list: only for a line that goes out.
  if (!claimThrottledReport(reportKey.view(), kScopedNoRouteReportIntervalSeconds)) return;
  status(scopedNoRouteMessage(peerKey, interfaceName, interfaceSharingSubnet(interfaceName)));
}

std::optional<std::string> NativeDirectTransport::localAddressForPeer(const std::string& host, uint16_t port) {
  // The namespace qualifier is needed: the bare name would find this member first and call itself
  // without end.
  return transport::localAddressForPeer(host, port);
}

}  // namespace ardvex::transport

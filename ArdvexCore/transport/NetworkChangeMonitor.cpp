/*
 * Reduces each network path report to one text and calls a handler when that text differs from the
 * one before. The path source delivers its reports on a serial queue, where handlePath gathers the
 * addresses, builds the text, compares it and calls out. The handler and the last text live in a
 * State used on that queue, so start, stop and lastFingerprint reach them through sync.
 */
#include "ArdvexCore/transport/NetworkChangeMonitor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "ArdvexCore/policies/FileLogger.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "platform/network/NetworkPathMonitor.h"

namespace ardvex::transport {
namespace {

// NI_MAXHOST: getnameinfo's own bound for a host text.
constexpr size_t kHostTextBytes = 1025;

// Takes its items by value, so sorting never reorders the caller's list. Items "b" and "a" give
// "a,b"; duplicates stay, and an empty list gives an empty text.
std::string sortedJoin(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ',';
    joined += items[i];
  }
  return joined;
}

}  // namespace

// Held through a shared pointer so that the path callback can keep a weak one. The logger is
// borrowed, not owned.
struct NetworkChangeMonitor::State {
  AddressSource addresses;
  FileLogger* logger = nullptr;
  std::optional<std::string> lastFingerprint;
  Handler handler;
};

NetworkChangeMonitor::NetworkChangeMonitor()
    : NetworkChangeMonitor(std::make_unique<platform::NetlinkPathMonitor>(), &NetworkChangeMonitor::readIPv4Addresses,
                           FileLogger::shared()) {}

NetworkChangeMonitor::NetworkChangeMonitor(std::unique_ptr<platform::NetworkPathMonitor> pathMonitor,
                                           AddressSource addresses, FileLogger& logger)
    : state_(std::make_shared<State>()),
      queue_(std::make_unique<platform::DispatchQueue>(std::string(kQueueLabel))),
      pathMonitor_(std::move(pathMonitor)) {
  state_->addresses = std::move(addresses);
  state_->logger = &logger;
}

NetworkChangeMonitor::~NetworkChangeMonitor() { stop(); }

void NetworkChangeMonitor::start(Handler handler) {
  // The handler is in place before the source starts, so the first change already finds it.
  // Capturing the parameter by reference works because sync returns only after the lambda has run.
  queue_->sync([state = state_.get(), &handler] { state->handler = std::move(handler); });
  if (started_) return;
  started_ = true;
  // Held weakly: a report still queued when the monitor is gone does nothing.
  const std::weak_ptr<State> weakState = state_;
  const auto failure = pathMonitor_->start(*queue_, [weakState](const platform::NetworkPath& path) {
    if (const std::shared_ptr<State> state = weakState.lock()) handlePath(*state, path);
  });
  // started_ is already true here, so a later start does not try a failed source again.
  if (failure) state_->logger->log("network monitor unavailable: " + *failure, kLogCategory);
}

// The source is cancelled before the state is cleared: in the other order, a report arriving in
// between could store a fingerprint again.
void NetworkChangeMonitor::stop() {
  pathMonitor_->cancel();
  queue_->sync([state = state_.get()] {
    state->handler = nullptr;
    state->lastFingerprint.reset();
  });
}

std::optional<std::string> NetworkChangeMonitor::lastFingerprint() const {
  return queue_->sync([state = state_.get()] { return state->lastFingerprint; });
}

void NetworkChangeMonitor::handlePath(State& state, const platform::NetworkPath& path) {
  std::string next = fingerprint(path, state.addresses ? state.addresses() : std::vector<InterfaceAddress>{});
  // Stored before the handler runs, so that a handler that stops the
  // monitor leaves no fingerprint behind.
  const std::optional<std::string> previous = std::exchange(state.lastFingerprint, next);
  // Only the latest fingerprint is compared, so going from A to B and back to A counts as two
  // changes.
  if (!previous || *previous == next) return;
  state.logger->log("network changed: " + *previous + " \u2192 " + next, kLogCategory);
  // A copy: the handler may replace itself through start.
  if (const Handler handler = state.handler) handler();
}

std::string NetworkChangeMonitor::fingerprint(const platform::NetworkPath& path,
                                              const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> interfaces;
  interfaces.reserve(path.interfaces.size());
  for (const platform::NetworkInterface& item : path.interfaces) {
    interfaces.push_back(std::string(platform::interfaceTypeText(item.type)) + "/" + item.name);
  }
  std::vector<std::string> addressItems;
  addressItems.reserve(addresses.size());
  for (const InterfaceAddress& item : addresses) addressItems.push_back(item.interfaceName + "=" + item.address);

  std::string text(platform::statusText(path.status));
  text += "|if=" + sortedJoin(std::move(interfaces));
  text += "|gw=" + sortedJoin(path.gateways);
  text += "|ip=" + sortedJoin(std::move(addressItems));
  return text;
}

std::vector<NetworkChangeMonitor::InterfaceAddress> NetworkChangeMonitor::ipv4Addresses(const ifaddrs* list) {
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    char host[kHostTextBytes] = {};
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    out.push_back({entry->ifa_name, host});
  }
  return out;
}

std::vector<NetworkChangeMonitor::InterfaceAddress> NetworkChangeMonitor::readIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The names and addresses are copied into strings, so the result stays valid once the list is
  // freed.
  std::vector<InterfaceAddress> out = ipv4Addresses(list);
  ::freeifaddrs(list);
  return out;
}

}  // namespace ardvex::transport

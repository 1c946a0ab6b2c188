#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArdvexApp/state/model/Uuid.h"
#include "platform/http/HttpClient.h"

namespace ardvex::app {

class UDPMatchSession;
class PortForwardingTest;
class ReflexiveEndpointDiscovery;

// What name matching and the port check keep in the state object, GUI
// thread only.
struct UDPMatchState {
  // The session of each row, kept after it ended until the row's next stop.
  std::map<Uuid, std::shared_ptr<UDPMatchSession>> tasks;
  // The client ID of each row's registration, until it is closed.
  std::map<Uuid, std::string> clientIDs;
  // The HTTPS client of both services (made on first use unless the
  // platform gave one).
  std::shared_ptr<platform::HttpClient> http;
  // STUN discoveries in flight.
  std::vector<std::shared_ptr<ReflexiveEndpointDiscovery>> discoveries;
  // Port tests in flight, each with its probe transport while it has one.
  std::vector<std::shared_ptr<PortForwardingTest>> portTests;
};

}  // namespace ardvex::app

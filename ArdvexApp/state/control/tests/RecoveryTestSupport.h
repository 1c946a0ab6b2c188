#pragma once

// A running state like ControlHarness's (one row "Studio B" at
// 127.0.0.3:40000 after a connect cycle), whose routes to peers a test
// scripts and whose sleep and wake come from a fake watcher.

#include <algorithm>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "platform/session/FakeSleepWatcher.h"

namespace ardvex::app::test {

struct RecoveryHarness {
  RecoveryHarness() {
    m.scheduler->setWallClock(kWallClock);
    auto p = m.platform();
    p.localAddressForPeer = [this](const std::string& host, uint16_t port) -> std::optional<std::string> {
      asked.push_back(host + " " + std::to_string(port));
      if (std::find(unroutable.begin(), unroutable.end(), host) != unroutable.end()) return std::nullopt;
      return std::string("127.0.0.1");
    };
    p.watchSleep = [this](std::function<void(bool)> onChange) { sleepWatcher.watch(std::move(onChange)); };
    state = std::make_unique<BridgeAppState>(std::move(p));
    state->setLocalName("Studio A");
    // A real port: the restarts check it as the user's text.
    state->setUdpListenPort(std::to_string(freeUDPPort()));
    ArdvexConnection row;
    row.name = "Studio B";
    row.host = "127.0.0.3";
    row.port = "40000";
    row.password = "pw";
    state->setConnections({row});
    id = row.id;
    state->beginConnect(false);
    m.newLines("Bridge");
    m.newLines("RuntimeAudit");
  }
  ~RecoveryHarness() { state.reset(); }

  const ArdvexConnection& row() const { return state->connections().at(0); }
  // This side's next handshake sequence of the row at `index`: one more per
  // control message sent to it.
  uint64_t sent(size_t index = 0) {
    return state->runtimeTables().controlHandshakeSequenceByConnectionID[state->connections().at(index).id];
  }

  TestMachine m;
  platform::FakeSleepWatcher sleepWatcher;
  std::vector<std::string> asked;      // the hosts and ports whose route was asked for
  std::vector<std::string> unroutable; // hosts without a route
  std::unique_ptr<BridgeAppState> state;
  Uuid id;
};

}  // namespace ardvex::app::test

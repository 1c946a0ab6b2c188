#pragma once

// States with one selected row, "Studio B": idle, its status and learnt
// statistics set by the test (the clock at a whole second), or started.

#include <algorithm>
#include <functional>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {

inline constexpr uint32_t kPeerStream = 0x0B0B0B0B;

struct StatusHarness : IdleHarness {
  StatusHarness() {
    auto row = direct("Studio B", "127.0.0.3", "40000");
    id = row.id;
    state->setConnections({row});
    state->setSelectedConnectionID(row.id);
    m.systemLines.clear();
  }
  void setRow(const std::function<void(ArdvexConnection&)>& change) {
    auto rows = state->connections();
    change(rows[0]);
    state->setConnections(rows);
  }
  const ArdvexConnection& row() const { return state->connections()[0]; }
  bool systemLogged(const std::string& line) {
    std::lock_guard lock(m.mutex);
    return std::find(m.systemLines.begin(), m.systemLines.end(), line) != m.systemLines.end();
  }
  ConnectionRuntimeStats& stats() { return state->runtimeTables().connectionStats[id]; }
  Uuid id;
};

// An idle state whose resolver answers "studio.example" with 10.0.0.8, the
// answer already cached as the gates' earlier lookups leave it.
struct ResolvingHarness {
  ResolvingHarness() {
    m.scheduler->setWallClock(kWallClock);
    BridgeAppStatePlatform p = m.platform();
    p.resolveHost = [](const std::string& host) {
      return host == "studio.example" ? std::set<std::string>{"10.0.0.8"} : std::set<std::string>{};
    };
    state = std::make_unique<BridgeAppState>(std::move(p));
    state->setLocalName("Studio A");
    state->resolveHostAddresses("studio.example");
    state->hostAddressResolver().waitIdle();
    m.newLines("Bridge");
    m.systemLines.clear();
  }
  ~ResolvingHarness() { state.reset(); }

  TestMachine m;
  std::unique_ptr<BridgeAppState> state;
};

// A started state (a free listen port) with one selected row, "Studio B".
struct StartedHarness : IdleHarness {
  StartedHarness() {
    state->setUdpListenPort(std::to_string(freeUDPPort()));
    auto row = direct("Studio B", "127.0.0.3", "40000");
    id = row.id;
    state->setConnections({row});
    state->setSelectedConnectionID(row.id);
    state->startConnection(false, false);
    m.newLines("Bridge");
  }
  Uuid id;
};

}  // namespace ardvex::app::test

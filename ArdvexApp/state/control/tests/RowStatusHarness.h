#pragma once

// An idle state with one selected row, "Studio B", whose status and learnt
// statistics a test sets directly; the clock stands at a whole second.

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

}  // namespace ardvex::app::test

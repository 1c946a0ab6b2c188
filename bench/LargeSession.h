#pragma once

// The large session the application-state benchmarks share (32 rows,
// 16,384 crosspoints: 512 per row, four outputs for each of its 128 receive
// channels; 4096 transmit routes and 4096 labels), and the Qt application
// the state object needs.

#include <string>


#include "ArdvexApp/state/model/ConnectConfiguration.h"
#include "bench/BenchApplication.h"

namespace ardvex::app::bench {

inline ConnectConfiguration largeSession() {
  ConnectConfiguration c;
  c.connections.resize(32);
  for (size_t i = 0; i < 32; ++i) c.connections[i].name = "Studio " + std::to_string(i);
  auto& crosspoints = c.receiveCrosspoints.emplace();
  for (int i = 0; i < 16384; ++i) {
    const int row = i % 32;
    const int k = i / 32;  // 0 … 511 within the row
    ReceiveCrosspoint x{c.connections[size_t(row)].id.uuidString(), k % 128 + 1, (k / 128) * 32 + row + 1, 7.5};
    crosspoints.emplace(x.id(), x);
  }
  auto& routes = c.transmitRoutes.emplace();
  for (int i = 0; i < 4096; ++i) {
    devices::InternalRoute r;
    r.source = {devices::InternalAudioEndpoint::Kind::coreAudioInput, "usb-interface", "Interface", i % 128 + 1};
    r.destination = {devices::InternalAudioEndpoint::Kind::connectionOutput,
                     "connection-" + c.connections[size_t(i) / 128].id.uuidString(), "Studio", i % 128 + 1};
    routes.push_back(r);
  }
  for (int i = 0; i < 4096; ++i) c.channelLabels["coreAudioOutput-dev-" + std::to_string(i)] = "Label " + std::to_string(i);
  return c;
}

// The state object needs a Qt application for its timers and hop.
inline void ensureApplication() { ardvex::bench::ensureCoreApplication(); }

}  // namespace ardvex::app::bench

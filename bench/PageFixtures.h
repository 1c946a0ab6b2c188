#pragma once

// What the window's page benchmarks fill their state with: a device with
// its channels, rows that are all live, and the Receive page's session.

#include <cstdint>
#include <string>
#include <vector>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexCore/devices/CoreAudioDeviceInfo.h"

namespace ardvex::bench {

inline devices::CoreAudioDeviceInfo pageDevice(uint32_t id, const std::string& name, int64_t inputs,
                                               int64_t outputs) {
  devices::CoreAudioDeviceInfo d;
  d.id = id;
  d.uid = "uid-" + name;
  d.name = name;
  d.inputChannels = inputs;
  d.outputChannels = outputs;
  d.nominalSampleRate = 48000;
  return d;
}

// `count` enabled rows, each subscribed to its own peer.
inline std::vector<app::ArdvexConnection> liveRows(size_t count) {
  std::vector<app::ArdvexConnection> rows(count);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].name = "Peer " + std::to_string(i);
    rows[i].host = "10.0.0." + std::to_string(i + 1);
    rows[i].enabled = true;
    rows[i].status = app::ArdvexConnectionStatus::subscribed;
  }
  return rows;
}

// The Receive page's full session: a 128-channel device chosen both ways,
// the selected row's stream (7) patched 1:1 and another row's patched in
// reverse, 256 crosspoints in all.
inline void receivePageSession(app::BridgeAppState& s) {
  s.setAudioDevices({pageDevice(4, "Desk", 128, 128)});
  s.setSelectedInputDeviceID(4);
  s.setSelectedOutputDeviceID(4);
  app::ArdvexConnection own;
  own.name = "Studio A";
  own.enabled = true;
  own.status = app::ArdvexConnectionStatus::subscribed;
  app::ArdvexConnection other;
  other.name = "Studio B";
  s.setConnections({own, other});
  s.setSelectedConnectionID(own.id);
  s.runtimeTables().connectionStreamIDs[7] = own.id;
  app::ReceiveCrosspoints crosspoints;
  for (int64_t c = 1; c <= 128; ++c) {
    app::ReceiveCrosspoint mine{own.id.uuidString(), c, c, 10};
    app::ReceiveCrosspoint theirs{other.id.uuidString(), c, 129 - c, 5};
    crosspoints.emplace(mine.id(), mine);
    crosspoints.emplace(theirs.id(), theirs);
  }
  s.setReceiveCrosspoints(crosspoints);
}

}  // namespace ardvex::bench

#pragma once

// What the window's page benchmarks fill their state with: a device with
// its channels, and rows that are all live.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace ardvex::bench

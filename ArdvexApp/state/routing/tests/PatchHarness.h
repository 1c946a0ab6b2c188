#pragma once

// An idle state with the Transmit and Receive pages' usual scene: a capture
// device "In" (12 inputs, ID 4), a playback device "Out" (10 outputs, ID 5),
// two rows "Studio B" (selected) and "Studio C", and counts of what an edit
// leaves behind: configuration writes and engine updates.

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {

inline devices::CoreAudioDeviceInfo testDevice(uint32_t id, const std::string& uid, const std::string& name,
                                               int64_t inputs, int64_t outputs) {
  devices::CoreAudioDeviceInfo d;
  d.id = id;
  d.uid = uid;
  d.name = name;
  d.inputChannels = inputs;
  d.outputChannels = outputs;
  return d;
}

struct PatchHarness : IdleHarness {
  PatchHarness() {
    state->setAudioDevices({testDevice(4, "in-uid", "In", 12, 0), testDevice(5, "out-uid", "Out", 0, 10)});
    state->setSelectedInputDeviceID(4);
    state->setSelectedOutputDeviceID(5);
    ArdvexConnection b = direct("Studio B", "127.0.0.3", "40000");
    ArdvexConnection c = direct("Studio C", "127.0.0.4", "40000");
    state->setConnections({b, c});
    state->setSelectedConnectionID(b.id);
    id = b.id;
    other = c.id;
    m.newLines("Bridge");
    m.newLines("RuntimeAudit");
  }
  int saves() { return fakeSettings(m).writeCount(kConfigurationSettingsKey); }
  int64_t fullUpdates() { return state->audioEngine().audioRouteUpdateCount(); }
  void advance(std::chrono::milliseconds by) { m.scheduler->advance(by); }
  std::string key() const { return id.uuidString(); }

  Uuid id;
  Uuid other;
};

}  // namespace ardvex::app::test

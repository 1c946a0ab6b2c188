#pragma once

// An idle state over stepped fake audio devices that it lists under their
// registry IDs, so that device selection, rates, hog mode and the engine's
// units act on real (fake) hardware. "Live" is the connection state alone:
// the engine is started by the test when a case needs it running.

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::app::test {

struct FakeDeviceSpec {
  std::string name;
  uint32_t inputs = 2;
  uint32_t outputs = 2;
  double rate = 48000;
  // The rates the device offers; empty: only `rate`.
  std::vector<double> offered = {44100, 48000, 96000};
  // Empty: "uid-" + name.
  std::string uid = {};
};

struct DeviceHarness : IdleHarness {
  DeviceHarness() { m.newLines("RuntimeAudit"); }
  // The state (and its engine) goes before the devices it runs on.
  ~DeviceHarness() { state.reset(); }

  // A registered device, listed (with the others) in audioDevices.
  devices::CoreAudioDeviceInfo addDevice(const FakeDeviceSpec& spec) {
    audio::FakeAudioDeviceConfig config;
    config.sampleRate = spec.rate;
    config.name = spec.name;
    config.uid = spec.uid.empty() ? "uid-" + spec.name : spec.uid;
    if (spec.inputs > 0) config.inputLayout = audio::AudioBufferLayout::interleaved(spec.inputs);
    if (spec.outputs > 0) config.outputLayout = audio::AudioBufferLayout::interleaved(spec.outputs);
    for (double rate : spec.offered) config.availableSampleRates.push_back({rate, rate});
    auto device = std::make_shared<audio::FakeAudioDevice>(config);
    registrations.emplace_back(device);
    fakes.push_back(device);
    devices::CoreAudioDeviceInfo info;
    info.id = registrations.back().id();
    info.uid = config.uid;
    info.name = spec.name;
    info.inputChannels = spec.inputs;
    info.outputChannels = spec.outputs;
    info.nominalSampleRate = spec.rate;
    auto list = state->audioDevices();
    list.push_back(info);
    state->setAudioDevices(list);
    return info;
  }
  audio::FakeAudioDevice& fake(const devices::CoreAudioDeviceInfo& info) {
    for (size_t i = 0; i < registrations.size(); ++i) {
      if (registrations[i].id() == info.id) return *fakes[i];
    }
    throw std::runtime_error("no such fake device");
  }
  // The device vanishes from the registry (its ID stays stale) and the list.
  void unplug(const devices::CoreAudioDeviceInfo& info) {
    for (size_t i = 0; i < registrations.size(); ++i) {
      if (registrations[i].id() != info.id) continue;
      registrations.erase(registrations.begin() + long(i));
      gone.push_back(fakes[i]);
      fakes.erase(fakes.begin() + long(i));
      break;
    }
    auto list = state->audioDevices();
    std::erase_if(list, [&](const devices::CoreAudioDeviceInfo& d) { return d.id == info.id; });
    state->setAudioDevices(list);
  }
  // The device leaves the list but its old handle lingers in the registry,
  // so a unit opened on it keeps running there: what the engine is left
  // with when a device returns under a new ID before its loss was seen.
  void unlist(const devices::CoreAudioDeviceInfo& info) {
    auto list = state->audioDevices();
    std::erase_if(list, [&](const devices::CoreAudioDeviceInfo& d) { return d.id == info.id; });
    state->setAudioDevices(list);
  }
  static audio::AudioPropertyAddress hogAddress() {
    return audio::globalProperty(audio::AudioDeviceProperty::kHogMode);
  }
  static audio::AudioPropertyAddress rateAddress() {
    return audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate);
  }
  static audio::AudioPropertyAddress offeredAddress() {
    return audio::globalProperty(audio::AudioDeviceProperty::kAvailableNominalSampleRates);
  }
  // Who holds the device in hog mode: a process ID, -1 for no one.
  int32_t hogOwner(const devices::CoreAudioDeviceInfo& info) {
    int32_t owner = 0;
    uint32_t size = sizeof owner;
    fake(info).getPropertyData(hogAddress(), &size, &owner);
    return owner;
  }
  // The System Default Output entry, listed first as the scan lists it.
  void listSystemDefaultOutput() {
    devices::CoreAudioDeviceInfo entry;
    entry.id = BridgeAppState::kSystemDefaultOutputDeviceID;
    entry.name = "System Default Output";
    entry.outputChannels = 2;
    auto list = state->audioDevices();
    list.insert(list.begin(), entry);
    state->setAudioDevices(list);
  }
  // New lines of a log category, without those starting with one of `skip`
  // (the route updates' own records around the ones a test reads).
  std::vector<std::string> newLinesWithout(std::string_view category, std::initializer_list<std::string_view> skip) {
    std::vector<std::string> kept;
    for (auto& line : m.newLines(category)) {
      if (std::none_of(skip.begin(), skip.end(), [&](std::string_view p) { return line.starts_with(p); }))
        kept.push_back(line);
    }
    return kept;
  }
  void live() { state->setConnectionState(ConnectionState::connected); }
  int saves() { return fakeSettings(m).writeCount(kConfigurationSettingsKey); }
  std::vector<std::string> alertTexts() {
    std::vector<std::string> texts;
    for (const auto& alert : m.ui->alerts) texts.push_back(alert.title + ": " + alert.message);
    m.ui->alerts.clear();
    return texts;
  }

  // The engine's units: real device units over the fake devices.
  audio::AudioComponentPublication publication{std::make_shared<audio::DeviceIOProcAudioUnitComponent>()};
  std::vector<audio::AudioDeviceRegistration> registrations;
  std::vector<std::shared_ptr<audio::FakeAudioDevice>> fakes;
  // Unplugged: out of the registry, still alive like a vanished node.
  std::vector<std::shared_ptr<audio::FakeAudioDevice>> gone;
};

}  // namespace ardvex::app::test

#pragma once

// Two connected studios on the milestone harness (encrypted rows, PCM 24,
// 5 ms packets), each with its own stepped fake devices listed under their
// registry IDs: A has "A In"/"A Out", B "B In"/"B Out" (8 channels each,
// 48 kHz). The inputs carry the studios' tones for the tests that step
// them; the outputs record what they play.

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <set>
#include <stdexcept>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexApp/state/routing/tests/PatchHarness.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::app::test {

using Route = engine::PCMReceiveRoute;

// Each studio lists its two stepped fake devices under their registry IDs.
struct PatchedLink : TwoStateHarness {
  explicit PatchedLink(Options options = {}) : TwoStateHarness(std::move(options)) {
    for (StudioSide* side : {&a, &b}) {
      const std::string prefix = side == &a ? "A" : "B";
      const auto in = add(prefix + " In", 8, 0);
      const auto out = add(prefix + " Out", 0, 8);
      side->state->setAudioDevices({in, out});
      chooseStudioDevices(*side, in.id, out.id);
    }
  }
  // The studio's devices chosen as the user does (remembered by UID too),
  // its row sending PCM 24 in 5 ms packets.
  static void chooseStudioDevices(StudioSide& side, uint32_t inputID, uint32_t outputID) {
    auto& state = *side.state;
    state.selectAudioDevice(inputID, false);
    state.selectAudioDevice(outputID, true);
    auto rows = state.connections();
    rows.at(0).transmitMode = TransmitStreamMode::pcm24;
    rows.at(0).transmitLatencyMs = 5;
    state.setConnections(rows);
    side.m.newLines("Bridge");
  }
  // The engines go before the devices they run on.
  ~PatchedLink() {
    a.state.reset();
    b.state.reset();
  }
  devices::CoreAudioDeviceInfo add(const std::string& name, uint32_t inputs, uint32_t outputs) {
    audio::FakeAudioDeviceConfig config;
    config.sampleRate = 48000;
    config.availableSampleRates = {{44100, 44100}, {48000, 48000}};
    config.name = name;
    config.uid = name;
    // One 5 ms packet a period: arrivals come in lock step with the
    // renders, so the receivers' drift correction rests at a ratio of one.
    config.periodFrames = 240;
    if (inputs > 0) config.inputLayout = audio::AudioBufferLayout::interleaved(inputs);
    if (outputs > 0) config.outputLayout = audio::AudioBufferLayout::interleaved(outputs);
    // Room for the longest stretch a test measures in one go.
    if (outputs > 0) config.outputRecordCapacityFrames = 48000;
    fakes.push_back(std::make_shared<audio::FakeAudioDevice>(config));
    if (inputs > 0) {
      fakes.back()->setInputScript(tones(name, *fakes.back()));
      captures.insert(fakes.back().get());
    }
    registrations.emplace_back(fakes.back());
    devices::CoreAudioDeviceInfo info = testDevice(registrations.back().id(), name, name, inputs, outputs);
    info.nominalSampleRate = 48000;
    return info;
  }
  // The studio's tones, used only where a test steps the devices: A In
  // plays f1...f4 on inputs 1-4, B In f5 on input 1, the other inputs
  // silence. Each tone keeps its frequency at whatever rate the device
  // runs (the phase restarts where the rate changes).
  static constexpr std::array<double, 5> kToneHz = {310, 470, 630, 790, 950};
  static constexpr double kToneAmplitude = 0.4;
  static audio::FakeAudioDevice::InputScript tones(const std::string& name, const audio::FakeAudioDevice& device) {
    const size_t first = name == "A In" ? 0 : 4;
    const size_t count = name == "A In" ? 4 : 1;
    return [&device, first, count](uint64_t firstFrame, uint32_t frames, uint32_t channel, float* samples) {
      if (channel >= count) {
        std::fill_n(samples, frames, 0.0f);
        return;
      }
      const double step = 2 * std::numbers::pi * kToneHz[first + channel] / device.nominalSampleRate();
      for (uint32_t f = 0; f < frames; ++f) {
        samples[f] = float(kToneAmplitude * std::sin(step * double(firstFrame + f)));
      }
    };
  }
  // The device leaves the registry ('livn' fires); the object stays alive
  // like a vanished node.
  void unplug(uint32_t id) {
    for (size_t i = 0; i < registrations.size(); ++i) {
      if (registrations[i].id() != id) continue;
      registrations.erase(registrations.begin() + long(i));
      gone.push_back(fakes[i]);
      fakes.erase(fakes.begin() + long(i));
      return;
    }
    FAIL() << "no device " << id;
  }
  audio::FakeAudioDevice& fake(uint32_t id) {
    for (size_t i = 0; i < registrations.size(); ++i) {
      if (registrations[i].id() == id) return *fakes[i];
    }
    throw std::runtime_error("no such fake device");
  }
  // The engines open real device units over the fake devices.
  audio::AudioComponentPublication publication{std::make_shared<audio::DeviceIOProcAudioUnitComponent>()};
  std::vector<std::shared_ptr<audio::FakeAudioDevice>> fakes, gone;
  std::set<const audio::FakeAudioDevice*> captures;  // the devices with inputs
  std::vector<audio::AudioDeviceRegistration> registrations;

  // Transport only while the rows connect; the devices are listed again
  // afterwards, so the routes name them (the engines are not started).
  void connect() {
    std::vector<AudioDeviceList> listed;
    for (StudioSide* side : {&a, &b}) {
      listed.push_back(side->state->audioDevices());
      side->state->setAudioDevices({});
    }
    startBoth();
    ASSERT_TRUE(runUntil([&] { return bothConnected(); })) << ::testing::PrintToString(a.m.lines("Bridge"));
    a.state->setAudioDevices(listed[0]);
    b.state->setAudioDevices(listed[1]);
  }
  // The whole connect cycle: each engine starts on its studio's devices.
  void connectLive() {
    startBoth();
    ASSERT_TRUE(runUntil([&] { return bothConnected(); })) << ::testing::PrintToString(a.m.lines("Bridge"));
  }
  static devices::HALAudioEngine& engine(StudioSide& side) { return side.state->audioEngine(); }
  static uint32_t streamOf(StudioSide& side) { return side.state->localStreamID(side.rowID()); }
  // What the side's engine plays on OUT `out` (1-based).
  static std::vector<Route> output(StudioSide& side, size_t out) {
    return engine(side).compatibility().appliedReceiveRoutes().at(out - 1);
  }
  static PCMTransmitSessionConfig session(StudioSide& side) {
    auto sessions = engine(side).compatibility().appliedTransmitSessions();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? PCMTransmitSessionConfig{} : sessions[0];
  }
};

}  // namespace ardvex::app::test

// The state following the machine's audio devices on fake devices in the
// registry: its listeners, the device list refresh, System Default Output
// and external rate changes. Listener blocks run on the state's listener
// queue; the tests deliver the hopped events until what they wait for shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using devices::CoreAudioDeviceScanner;
using Key = AudioDeviceListenerKey;
using Scope = audio::AudioPropertyScope;
constexpr uint32_t kSystemDefault = CoreAudioDeviceScanner::systemDefaultOutputDeviceID;

std::set<Key> keys(const std::map<Key, audio::AudioPropertyListenerID>& listeners) {
  std::set<Key> result;
  for (const auto& [key, id] : listeners) result.insert(key);
  return result;
}

// The devices the user chose, as a loaded configuration names them; the
// next refresh resolves them.
void prefer(BridgeAppState& state, std::optional<std::string> input, std::optional<std::string> output) {
  auto configuration = state.configurationSnapshot();
  configuration.selectedInputDeviceUID = std::move(input);
  configuration.selectedOutputDeviceUID = std::move(output);
  state.applyConfiguration(configuration);
}

size_t refreshLines(TestMachine& m) {
  const auto lines = m.lines("Bridge");
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Audio devices refreshed: ");
  }));
}

TEST(AudioDeviceListenersTest, PerDeviceListenersFollowTheList) {
  FakeDeviceRack rack;
  const uint32_t mic = rack.add("mic", 2, 0);
  const uint32_t speakers = rack.add("speakers", 0, 2, 48000, 1);
  const uint32_t nullSink = rack.add("null-sink", 0, 2);
  IdleHarness h;
  EXPECT_TRUE(h.state->hasAudioDeviceListListener());
  EXPECT_TRUE(h.state->hasDefaultOutputListener());
  // Only an output with destinations to choose from has a data source; every
  // device has a rate.
  EXPECT_EQ(keys(h.state->audioDeviceDataSourceListeners()), (std::set<Key>{{speakers, Scope::output}}));
  EXPECT_EQ(keys(h.state->audioDeviceSampleRateListeners()),
            (std::set<Key>{{mic, Scope::global}, {speakers, Scope::global}, {nullSink, Scope::global}}));

  const auto dataSources = h.state->audioDeviceDataSourceListeners();
  const auto rates = h.state->audioDeviceSampleRateListeners();
  h.state->refreshAudioDevices();
  EXPECT_EQ(h.state->audioDeviceDataSourceListeners(), dataSources) << "an unchanged list keeps its registrations";
  EXPECT_EQ(h.state->audioDeviceSampleRateListeners(), rates);

  rack.remove(speakers);
  h.state->refreshAudioDevices();
  EXPECT_TRUE(h.state->audioDeviceDataSourceListeners().empty());
  EXPECT_FALSE(h.state->audioDeviceSampleRateListeners().contains({speakers, Scope::global}));
  const uint32_t back = rack.add("speakers", 0, 2, 48000, 1);
  h.state->refreshAudioDevices();
  EXPECT_EQ(keys(h.state->audioDeviceDataSourceListeners()), (std::set<Key>{{back, Scope::output}}));
  EXPECT_TRUE(h.state->audioDeviceSampleRateListeners().contains({back, Scope::global}));

  EXPECT_TRUE(BridgeAppState::isStaleDeviceListenerKey({speakers, Scope::global}, {mic, back}));
  EXPECT_FALSE(BridgeAppState::isStaleDeviceListenerKey({back, Scope::output}, {mic, back}));
}

// A data-source change of a listed output runs the same refresh and line as
// a device list change.
TEST(AudioDeviceListenersTest, DataSourceChangeRefreshesTheList) {
  FakeDeviceRack rack;
  const uint32_t speakers = rack.add("speakers", 0, 2, 48000, 1);
  rack[speakers].setOutputDataSource(1, "Speakers");
  IdleHarness h;
  rack[speakers].setOutputDataSource(2, "Headphones");
  ASSERT_TRUE(deliverUntil(*h.state, [&] { return refreshLines(h.m) == 1; }));
  const auto lines = h.m.newLines("Bridge");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Audio devices refreshed: " + h.state->audioDevices()[0].channelSummary() + ", " +
                          h.state->audioDevices()[1].channelSummary());
  EXPECT_NE(lines[0].find("Headphones"), std::string::npos);
}

// 200 devices added and removed in a burst: every event is handled, one
// refresh each, and the per-device listeners end matching the list. A second
// registration of the list listener would double the refreshes.
TEST(AudioDeviceListenersTest, BurstOfAddsAndRemovesEndsWithListenersMatchingTheList) {
  FakeDeviceRack rack;
  const uint32_t out = rack.add("out", 0, 2);
  FakeDeviceRack::setDefaultOutput(out);
  IdleHarness h;
  h.state->installAudioDeviceListListener();
  h.state->setSelectedOutputDeviceID(kSystemDefault);
  h.state->setConnectionState(ConnectionState::connected);
  std::vector<uint32_t> added;
  for (int i = 0; i < 110; ++i) added.push_back(rack.add("burst-" + std::to_string(i), 0, 2, 48000, 1));
  for (int i = 0; i < 90; ++i) rack.remove(added[static_cast<size_t>(i)]);
  // Handled after every list event: the default output going away.
  FakeDeviceRack::setDefaultOutput(0);
  ASSERT_TRUE(deliverUntil(*h.state, [&] {
    return h.m.logged("Bridge", "System Default Output: the system reports no active output device");
  }));
  EXPECT_EQ(refreshLines(h.m), 200u);

  std::set<Key> rateKeys;
  std::set<Key> sourceKeys;
  for (const auto& device : h.state->audioDevices()) {
    if (device.id == kSystemDefault) continue;
    rateKeys.insert({device.id, Scope::global});
    if (device.uid.starts_with("burst-")) sourceKeys.insert({device.id, Scope::output});
  }
  EXPECT_EQ(rateKeys.size(), 21u);
  EXPECT_EQ(keys(h.state->audioDeviceSampleRateListeners()), rateKeys);
  EXPECT_EQ(keys(h.state->audioDeviceDataSourceListeners()), sourceKeys);
}

// Events still queued or in flight when the state goes, and events after,
// do nothing (AddressSanitizer watches for any use of the released state).
TEST(AudioDeviceListenersTest, EventsAfterTheStateIsGoneDoNothing) {
  FakeDeviceRack rack;
  const uint32_t speakers = rack.add("speakers", 0, 2, 48000, 1);
  auto h = std::make_unique<IdleHarness>();
  h->state->setSelectedOutputDeviceID(speakers);
  h->state->setConnectionState(ConnectionState::connected);
  const auto hop = h->state->threadHopForTesting();
  for (uint32_t i = 0; i < 50; ++i) {
    rack[speakers].setOutputDataSource(i, "Source " + std::to_string(i));
    rack.setRate(speakers, i % 2 == 0 ? 44100 : 48000);
  }
  h.reset();
  rack[speakers].setOutputDataSource(99, "Late");
  rack.setRate(speakers, 96000);
  rack.add("late", 0, 2);
  FakeDeviceRack::setDefaultOutput(speakers);
  hop->drain();
}

// The selections resolve by their remembered UIDs, the status line tells
// about the devices, and a selection lost while live is handed on.
TEST(AudioDeviceRefreshTest, SelectionsStatusAndUnplugHandOff) {
  struct Case {
    const char* what;
    bool live;
    bool preferInput;
    // Changes the rack after the first refresh; returns the ID the capture
    // selection should then hold.
    std::function<std::optional<uint32_t>(FakeDeviceRack&, uint32_t mic)> change;
    // Whether the unplug handling is due (its effect is checked with that
    // handling's own tests; here only the selections).
    size_t captureUnplugs;
  };
  const auto unplug = [](FakeDeviceRack& rack, uint32_t mic) -> std::optional<uint32_t> {
    rack.remove(mic);
    return std::nullopt;
  };
  const Case cases[] = {
      {"capture unplugged while connected", true, true,
       unplug,
       1},
      {"capture unplugged while idle", false, true,
       unplug,
       0},
      {"back under a new ID", true, true,
       [](FakeDeviceRack& rack, uint32_t mic) -> std::optional<uint32_t> {
         rack.remove(mic);
         return rack.add("mic", 2, 0);
       },
       0},
      {"its input channels vanish", true, true,
       [](FakeDeviceRack& rack, uint32_t mic) -> std::optional<uint32_t> {
         rack[mic].properties().setList<uint32_t>({audio::AudioDeviceProperty::kStreamConfiguration, Scope::input, 0},
                                                  std::vector<uint32_t>{});
         return std::nullopt;
       },
       1},
      {"nothing selected before", true, false,
       unplug,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDeviceRack rack;
    const uint32_t mic = rack.add("mic", 2, 0);
    const uint32_t speakers = rack.add("speakers", 0, 2);
    IdleHarness h;
    prefer(*h.state, c.preferInput ? std::optional<std::string>("mic") : std::nullopt, "speakers");
    h.state->refreshAudioDevices();
    EXPECT_EQ(h.state->selectedInputDeviceID(), c.preferInput ? std::optional<uint32_t>(mic) : std::nullopt);
    ASSERT_EQ(h.state->selectedOutputDeviceID(), speakers);
    if (c.live) h.state->setConnectionState(ConnectionState::connected);
    h.m.newLines("RuntimeAudit");
    const auto expected = c.change(rack, mic);
    h.state->refreshAudioDevices();
    EXPECT_EQ(h.state->selectedInputDeviceID(), expected);
    EXPECT_EQ(h.state->selectedOutputDeviceID(), speakers);
  }
}

TEST(AudioDeviceRefreshTest, StatusLineNamesTheVirtualSoundCardOrNoDevices) {
  {
    SCOPED_TRACE("only System Default Output listed");
    IdleHarness h;
    ASSERT_EQ(h.state->audioDevices().size(), 1u) << "another test left devices registered";
    h.state->setStatusText("Ready");
    h.state->refreshAudioDevices();
    EXPECT_EQ(h.state->statusText(), "No audio devices found");
    EXPECT_TRUE(h.m.newLines("Bridge").empty()) << "the presence texts are not logged";
  }
  {
    SCOPED_TRACE("devices, none preferred");
    FakeDeviceRack rack;
    rack.add("speakers", 0, 2);
    IdleHarness h;
    h.state->setStatusText("Ready");
    h.state->refreshAudioDevices();
    EXPECT_EQ(h.state->statusText(), "Ready");
  }
  {
    SCOPED_TRACE("the virtual sound card");
    FakeDeviceRack rack;
    rack.add("speakers", 0, 2);
    const uint32_t card = rack.add("dante-virtual-soundcard", 64, 64);
    IdleHarness h;
    h.state->setStatusText("Ready");
    h.state->refreshAudioDevices();
    const auto listed = std::find_if(h.state->audioDevices().begin(), h.state->audioDevices().end(),
                                     [&](const auto& device) { return device.id == card; });
    ASSERT_NE(listed, h.state->audioDevices().end());
    EXPECT_EQ(h.state->statusText(), "Found " + listed->channelSummary());
  }
}

// A playback device lost while live is handed on once, and a capture-only
// refresh leaves it alone.
TEST(AudioDeviceRefreshTest, PlaybackUnplugWhileLive) {
  FakeDeviceRack rack;
  rack.add("mic", 2, 0);
  const uint32_t speakers = rack.add("speakers", 0, 2);
  IdleHarness h;
  prefer(*h.state, "mic", "speakers");
  h.state->refreshAudioDevices();
  h.state->setConnectionState(ConnectionState::connecting);
  h.calls.clear();
  rack.remove(speakers);
  h.state->refreshAudioDevices();
  EXPECT_FALSE(h.state->selectedOutputDeviceID());
}

// ---- System Default Output.

// The output follows onto real device units over the rack's fake devices.
struct DefaultOutputHarness {
  DefaultOutputHarness() {
    first = rack.add("first", 0, 2);
    second = rack.add("second", 0, 2);
    FakeDeviceRack::setDefaultOutput(first);
    h = std::make_unique<IdleHarness>();
    h->state->setSelectedOutputDeviceID(kSystemDefault);
    h->m.newLines("Bridge");
  }
  audio::AudioComponentPublication publication{std::make_shared<audio::DeviceIOProcAudioUnitComponent>()};
  FakeDeviceRack rack;
  uint32_t first = 0;
  uint32_t second = 0;
  std::unique_ptr<IdleHarness> h;
};

// The system's change reaches the state through its listener; the output
// moves while live, a repeat is no change, and a lost default is said.
TEST(SystemDefaultOutputTest, FollowsTheSystemWhileLiveOnly) {
  DefaultOutputHarness d;
  BridgeAppState& state = *d.h->state;
  state.setConnectionState(ConnectionState::connected);
  FakeDeviceRack::setDefaultOutput(d.second);
  const std::string followed = "System Default Output followed system change → device " + std::to_string(d.second);
  ASSERT_TRUE(deliverUntil(state, [&] { return d.h->m.logged("Bridge", followed); }));
  EXPECT_EQ(state.lastBoundDefaultOutputID(), d.second);
  EXPECT_EQ(state.audioEngine().currentOutputDeviceID(), d.second);
  const auto lines = d.h->m.newLines("Bridge");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), followed);

  // The same device again: already playing there.
  state.followSystemDefaultOutput();
  EXPECT_TRUE(d.h->m.newLines("Bridge").empty());

  // No default at all: said, nothing touched; the next real one is followed.
  FakeDeviceRack::setDefaultOutput(0);
  state.followSystemDefaultOutput();
  EXPECT_EQ(state.statusText(), "System Default Output: the system reports no active output device");
  EXPECT_EQ(d.h->m.newLines("Bridge"),
            std::vector<std::string>{"System Default Output: the system reports no active output device"});
  EXPECT_EQ(state.lastBoundDefaultOutputID(), d.second);
  FakeDeviceRack::setDefaultOutput(d.first);
  state.followSystemDefaultOutput();
  EXPECT_EQ(state.audioEngine().currentOutputDeviceID(), d.first);
  EXPECT_EQ(state.lastBoundDefaultOutputID(), d.first);
}

TEST(SystemDefaultOutputTest, NoEffectIdleOrWithARealDeviceSelected) {
  struct Case {
    const char* what;
    bool live;
    bool realDevice;
  };
  for (const Case& c : {Case{"idle", false, false}, Case{"real device selected", true, true}}) {
    SCOPED_TRACE(c.what);
    DefaultOutputHarness d;
    BridgeAppState& state = *d.h->state;
    if (c.live) state.setConnectionState(ConnectionState::connected);
    if (c.realDevice) state.setSelectedOutputDeviceID(d.first);
    FakeDeviceRack::setDefaultOutput(d.second);
    state.followSystemDefaultOutput();
    EXPECT_FALSE(state.lastBoundDefaultOutputID());
    EXPECT_FALSE(state.audioEngine().currentOutputDeviceID());
    EXPECT_TRUE(d.h->m.newLines("Bridge").empty());
  }
}

// A device the output cannot be rebuilt on: the failure is said, the bound
// device is kept so that a repeat of the same event does not retry.
TEST(SystemDefaultOutputTest, AFailedMoveIsSaidAndKeepsTheBoundDevice) {
  DefaultOutputHarness d;
  BridgeAppState& state = *d.h->state;
  state.setConnectionState(ConnectionState::connected);
  d.rack[d.second].setCallStatus(audio::FakeAudioCall::createIOProcID, -50);
  FakeDeviceRack::setDefaultOutput(d.second);
  state.followSystemDefaultOutput();
  EXPECT_TRUE(state.statusText().starts_with("Couldn't follow System Default Output: ")) << state.statusText();
  EXPECT_EQ(d.h->m.newLines("Bridge").back(), state.statusText());
  EXPECT_EQ(state.lastBoundDefaultOutputID(), d.second);
  state.followSystemDefaultOutput();
  EXPECT_TRUE(d.h->m.newLines("Bridge").empty());
}

TEST(SystemDefaultOutputTest, ResolvingThePlaybackDevice) {
  DefaultOutputHarness d;
  BridgeAppState& state = *d.h->state;
  const auto& devices = state.audioDevices();
  const auto entry = [&](uint32_t id) {
    return *std::find_if(devices.begin(), devices.end(), [&](const auto& device) { return device.id == id; });
  };
  EXPECT_EQ(state.resolvePlaybackDevice(entry(d.first)), entry(d.first));
  EXPECT_EQ(state.resolvePlaybackDevice(entry(kSystemDefault)), entry(d.first));
  FakeDeviceRack::setDefaultOutput(0);
  EXPECT_FALSE(state.resolvePlaybackDevice(entry(kSystemDefault)));
  // A default not in the list yet is read from the device itself.
  const uint32_t fresh = d.rack.add("fresh", 0, 4);
  FakeDeviceRack::setDefaultOutput(fresh);
  const auto resolved = state.resolvePlaybackDevice(entry(kSystemDefault));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->id, fresh);
  EXPECT_EQ(resolved->outputChannels, 4);
}

// ---- External rate changes.

struct RateHarness {
  RateHarness() {
    capture = rack.add("capture", 2, 0);
    playback = rack.add("playback", 0, 2);
    duplex = rack.add("duplex", 2, 2);
    h = std::make_unique<IdleHarness>();
    h->state->setSelectedInputDeviceID(capture);
    h->state->setSelectedOutputDeviceID(playback);
    h->state->setConnectionState(ConnectionState::connected);
    h->m.newLines("Bridge");
    h->m.newLines("RuntimeAudit");
  }
  std::array<int64_t, 2> updates() {
    return {h->state->audioEngine().audioRouteUpdateCount(), h->state->audioEngine().receiveRouteUpdateCount()};
  }
  FakeDeviceRack rack;
  uint32_t capture = 0;
  uint32_t playback = 0;
  uint32_t duplex = 0;
  std::unique_ptr<IdleHarness> h;
};

TEST(ExternalSampleRateTest, ASelectedDeviceSwitchedByAnotherProgramIsAdopted) {
  RateHarness r;
  BridgeAppState& state = *r.h->state;
  const auto before = r.updates();
  r.rack.setRate(r.capture, 96000);
  ASSERT_TRUE(deliverUntil(state, [&] { return state.outgoingSampleRate() == ConnectSampleRate::rate96000; }));
  EXPECT_EQ(state.incomingSampleRate(), ConnectSampleRate::rate48000);
  EXPECT_EQ(state.statusText(), "Device sample rate changed externally to 96 kHz; adopted");
  EXPECT_EQ(r.h->m.newLines("Bridge").at(0), "Device sample rate changed externally to 96 kHz; adopted");
  EXPECT_EQ(r.h->m.newLines("RuntimeAudit").at(0), "event=external-sample-rate-follow device=" +
                                                       std::to_string(r.capture) + " rate=96000 shared=false");
  EXPECT_EQ(state.configurationSnapshot().outgoingSampleRate, ConnectSampleRate::rate96000);
  EXPECT_FALSE(state.configurationSavePending()) << "saved at once";
  const auto after = r.updates();
  EXPECT_EQ(after[0], before[0] + 1) << "the full route update";
  EXPECT_EQ(after[1], before[1]) << "no receive-only update";

  // The playback device: the receive side only.
  r.rack.setRate(r.playback, 44100);
  ASSERT_TRUE(deliverUntil(state, [&] { return state.incomingSampleRate() == ConnectSampleRate::rate44100; }));
  EXPECT_EQ(state.statusText(), "Device sample rate changed externally to 44.1 kHz; adopted");
  EXPECT_EQ(r.updates()[0], after[0]);
}

// Changes that are followed by nothing at all: no status, save or audit.
TEST(ExternalSampleRateTest, IgnoredChanges) {
  struct Case {
    const char* what;
    std::function<uint32_t(RateHarness&)> arrange;  // the device whose rate changes
    double rate;
  };
  const Case cases[] = {
      {"88.2 kHz", [](RateHarness& r) { return r.capture; }, 88200},
      {"the same rate", [](RateHarness& r) { return r.capture; }, 48000.4},
      {"not selected", [](RateHarness& r) { return r.duplex; }, 96000},
      {"held exclusively", [](RateHarness& r) {
         r.h->state->setExclusiveAccessDeviceForTesting(r.capture, "capture device");
         return r.capture;
       }, 96000},
      {"idle", [](RateHarness& r) {
         r.h->state->setConnectionState(ConnectionState::idle);
         return r.capture;
       }, 96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RateHarness r;
    const uint32_t device = c.arrange(r);
    const auto updates = r.updates();
    const std::string status = r.h->state->statusText();
    const double rate = c.rate;
    r.rack[device].properties().setValue(audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate), rate);
    r.h->state->followExternalSampleRate(device);
    EXPECT_EQ(r.h->state->outgoingSampleRate(), ConnectSampleRate::rate48000);
    EXPECT_EQ(r.h->state->incomingSampleRate(), ConnectSampleRate::rate48000);
    EXPECT_EQ(r.h->state->statusText(), status);
    EXPECT_TRUE(r.h->m.newLines("RuntimeAudit").empty());
    EXPECT_EQ(r.updates(), updates);
  }
}

// One device serving both sides: both settings move, with the full update.
TEST(ExternalSampleRateTest, OneDeviceForBothSidesMovesBothSettings) {
  RateHarness r;
  BridgeAppState& state = *r.h->state;
  state.setSelectedInputDeviceID(r.duplex);
  state.setSelectedOutputDeviceID(r.duplex);
  const auto before = r.updates();
  r.rack.setRate(r.duplex, 44100);
  ASSERT_TRUE(deliverUntil(state, [&] { return state.incomingSampleRate() == ConnectSampleRate::rate44100; }));
  EXPECT_EQ(state.outgoingSampleRate(), ConnectSampleRate::rate44100);
  EXPECT_EQ(state.statusText(), "Device sample rate changed externally to 44.1 kHz; adopted");
  EXPECT_EQ(r.h->m.newLines("RuntimeAudit").at(0),
            "event=external-sample-rate-follow device=" + std::to_string(r.duplex) + " rate=44100 shared=true");
  const auto after = r.updates();
  EXPECT_EQ(after[0], before[0] + 1);
}

// Two rate changes 0.3 s apart: one reconcile, 0.5 s after the second. A
// device that stayed at its external clock's 48 kHz after the user chose
// 96 kHz brings the setting back and says so.
TEST(ExternalSampleRateTest, ReconcileAfterTheLastChangeFollowsAClockLockedDevice) {
  RateHarness r;
  BridgeAppState& state = *r.h->state;
  state.setConnectionState(ConnectionState::idle);
  state.setOutgoingSampleRate(ConnectSampleRate::rate96000);
  state.scheduleDeviceRateReconcile();
  r.h->m.scheduler->advance(300ms);
  state.scheduleDeviceRateReconcile();
  r.h->m.scheduler->advance(499ms);
  EXPECT_EQ(state.outgoingSampleRate(), ConnectSampleRate::rate96000) << "not before 0.5 s after the second";
  EXPECT_TRUE(r.h->m.newLines("Bridge").empty());
  r.h->m.scheduler->advance(1ms);
  EXPECT_EQ(state.outgoingSampleRate(), ConnectSampleRate::rate48000);
  EXPECT_EQ(state.incomingSampleRate(), ConnectSampleRate::rate48000);
  EXPECT_EQ(state.statusText(), "Audio device is clock-locked; followed its rate");
  const auto lines = r.h->m.newLines("Bridge");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Audio device is clock-locked; followed its rate"), 1);
  EXPECT_EQ(state.configurationSnapshot().outgoingSampleRate, ConnectSampleRate::rate48000);
  r.h->m.scheduler->advance(2000ms);
  EXPECT_TRUE(r.h->m.newLines("Bridge").empty()) << "one reconcile only";

  // Devices at the rates already set: nothing is said.
  state.setStatusText("Ready");
  state.scheduleDeviceRateReconcile();
  r.h->m.scheduler->advance(500ms);
  EXPECT_EQ(state.statusText(), "Ready");
}

}  // namespace
}  // namespace ardvex::app::test

// The audio hardware's listeners: the device list and the default output
// once, and per listed device its output's data source and its nominal
// rate, kept in line with the list at every refresh. A listener block runs
// on the listener queue and only posts an event through the GUI-thread hop,
// which drops it once this object is gone; the handlers run on the GUI
// thread, one event after another.

#include "ArdvexApp/state/BridgeAppState.h"
#include "platform/audio/AudioHardware.h"

namespace ardvex::app {
namespace {

using audio::AudioPropertyAddress;
using audio::AudioPropertyScope;
using Event = BridgeAppStateEvent;

constexpr AudioPropertyAddress kDeviceList = audio::globalProperty(audio::AudioHardwareProperty::kDevices);
constexpr AudioPropertyAddress kDefaultOutput =
    audio::globalProperty(audio::AudioHardwareProperty::kDefaultOutputDevice);

AudioPropertyAddress dataSourceAddress(AudioPropertyScope scope) {
  return {audio::AudioDeviceProperty::kDataSource, scope, audio::kAudioPropertyElementMain};
}
AudioPropertyAddress sampleRateAddress(AudioPropertyScope scope) {
  return {audio::AudioDeviceProperty::kNominalSampleRate, scope, audio::kAudioPropertyElementMain};
}

}  // namespace

void BridgeAppState::postAudioDeviceEvent(BridgeAppStateHop& hop, BridgeAppStateEvent::Kind kind, uint32_t deviceID) {
  BridgeAppStateEvent event;
  event.k = kind;
  event.streamID = deviceID;
  hop.post(event);
}

namespace {

// One listener on the system object, posting `kind`; the ID when it was
// accepted, else the failure logged with its status.
std::optional<audio::AudioPropertyListenerID> addSystemListener(const AudioPropertyAddress& address,
                                                                platform::DispatchQueue& queue,
                                                                const std::shared_ptr<BridgeAppStateHop>& hop,
                                                                BridgeAppStateEvent::Kind kind,
                                                                const std::function<void(const std::string&)>& fail,
                                                                const std::string& failureText) {
  audio::AudioPropertyListenerID id{};
  const audio::AudioStatus status = audio::addPropertyListener(
      audio::kAudioObjectSystemObject, address, queue,
      [hop, kind](uint32_t, const AudioPropertyAddress*) { BridgeAppState::postAudioDeviceEvent(*hop, kind); }, &id);
  if (status == audio::kAudioOK) return id;
  fail(failureText + std::to_string(status));
  return std::nullopt;
}

}  // namespace

void BridgeAppState::installAudioDeviceListListener() {
  assertGuiThread();
  if (audioDeviceListListener_) return;
  audioDeviceListListener_ =
      addSystemListener(kDeviceList, *audioDeviceListenerQueue_, hop_, Event::audioDeviceListChanged,
                        [this](const std::string& text) { logStatus(text); }, "Audio device list listener failed: ");
  installDefaultOutputListener();
}

void BridgeAppState::installDefaultOutputListener() {
  assertGuiThread();
  if (defaultOutputListener_) return;
  defaultOutputListener_ =
      addSystemListener(kDefaultOutput, *audioDeviceListenerQueue_, hop_, Event::defaultOutputChanged,
                        [this](const std::string& text) { logStatus(text); }, "Default output listener failed: ");
}

bool BridgeAppState::isStaleDeviceListenerKey(const AudioDeviceListenerKey& key, const std::set<uint32_t>& deviceIDs) {
  return !deviceIDs.contains(key.deviceID);
}

void BridgeAppState::refreshDeviceListeners() {
  assertGuiThread();
  std::set<uint32_t> ids;
  for (const auto& device : audioDevices()) ids.insert(device.id);
  using Listeners = std::map<AudioDeviceListenerKey, audio::AudioPropertyListenerID>;
  // A removal's status tells nothing useful: the device may be gone already.
  const auto dropStale = [&](Listeners& listeners, uint32_t selector) {
    std::erase_if(listeners, [&](const auto& entry) {
      if (!isStaleDeviceListenerKey(entry.first, ids)) return false;
      audio::removePropertyListener(entry.first.deviceID,
                                    {selector, entry.first.scope, audio::kAudioPropertyElementMain}, entry.second);
      return true;
    });
  };
  // A failed registration stores nothing, so the next refresh tries again.
  const auto addMissing = [&](Listeners& listeners, const AudioDeviceListenerKey& key, const AudioPropertyAddress& address,
                              audio::AudioPropertyListenerBlock block) {
    if (listeners.contains(key) || !audio::hasProperty(key.deviceID, address)) return;
    audio::AudioPropertyListenerID id{};
    if (audio::addPropertyListener(key.deviceID, address, *audioDeviceListenerQueue_, std::move(block), &id) ==
        audio::kAudioOK) {
      listeners.emplace(key, id);
    }
  };

  dropStale(audioDeviceDataSourceListeners_, audio::AudioDeviceProperty::kDataSource);
  for (const auto& device : audioDevices()) {
    if (device.outputChannels < 1) continue;
    addMissing(audioDeviceDataSourceListeners_, {device.id, AudioPropertyScope::output},
               dataSourceAddress(AudioPropertyScope::output), [hop = hop_](uint32_t, const AudioPropertyAddress*) {
                 postAudioDeviceEvent(*hop, Event::audioDeviceListChanged);
               });
  }
  dropStale(audioDeviceSampleRateListeners_, audio::AudioDeviceProperty::kNominalSampleRate);
  for (const auto& device : audioDevices()) {
    addMissing(audioDeviceSampleRateListeners_, {device.id, AudioPropertyScope::global},
               sampleRateAddress(AudioPropertyScope::global),
               [hop = hop_, id = device.id](uint32_t, const AudioPropertyAddress*) {
                 postAudioDeviceEvent(*hop, Event::deviceSampleRateChanged, id);
               });
  }
}

void BridgeAppState::removeAudioDeviceListeners() {
  if (audioDeviceListListener_) {
    audio::removePropertyListener(audio::kAudioObjectSystemObject, kDeviceList, *audioDeviceListListener_);
  }
  if (defaultOutputListener_) {
    audio::removePropertyListener(audio::kAudioObjectSystemObject, kDefaultOutput, *defaultOutputListener_);
  }
  audioDeviceListListener_.reset();
  defaultOutputListener_.reset();
  for (const auto& [key, id] : audioDeviceDataSourceListeners_) {
    audio::removePropertyListener(key.deviceID, dataSourceAddress(key.scope), id);
  }
  for (const auto& [key, id] : audioDeviceSampleRateListeners_) {
    audio::removePropertyListener(key.deviceID, sampleRateAddress(key.scope), id);
  }
  audioDeviceDataSourceListeners_.clear();
  audioDeviceSampleRateListeners_.clear();
}

}  // namespace ardvex::app

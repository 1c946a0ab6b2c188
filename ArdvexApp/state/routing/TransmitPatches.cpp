// The Transmit page's model: which capture input feeds each channel of a
// connection, the channel's send gain, and the edits of its matrix and
// buttons. Patches are routes of the routing table; single edits reach the
// engine through the 50 ms audio-route debounce, bulk edits at once.

#include <algorithm>
#include <set>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/routing/TransmitPatchRules.h"

namespace ardvex::app {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

// A gain this close to unity is unity: the stored map holds only real cuts.
constexpr double kUnityGainThreshold = 0.9999;

}  // namespace

// Searches the routes for those that end at this connection. The set puts the channels in
// ascending order without repeats, which the range text requires of its input.
std::vector<int64_t> BridgeAppState::transmitPatchedChannels(const Uuid& id) const {
  const std::string routeID = connectionRouteID(id);
  std::set<int64_t> channels;
  for (const auto& [destination, route] : bridgeRouting_.routes()) {
    if (destination.kind == Kind::connectionOutput && destination.deviceUID == routeID) {
      channels.insert(destination.channel);
    }
  }
  return {channels.begin(), channels.end()};
}

std::string BridgeAppState::transmitRouteRanges(const Uuid& id) const {
  // The namespace is needed: inside the class the plain name finds this member and hides the free
  // function.
  return app::transmitRouteRanges(transmitPatchedChannels(id));
}

float BridgeAppState::transmitGain(const std::optional<Uuid>& id, int64_t channel) const {
  auto found = transmitGains().find(transmitGainKey(connectionRouteID(id), channel));
  // No entry means unity, since setTransmitGain erases gains at or near 1 instead of storing them.
  return found != transmitGains().end() ? found->second : 1.0f;
}

bool BridgeAppState::isGainKeyOutsideRoute(const std::string& gainKey, const std::string& routeID) {
  // The separator is part of the prefix, so that route "a1" does not claim the key "a12|3" of
  // route "a12".
  return !gainKey.starts_with(routeID + "|");
}

void BridgeAppState::toggleTransmitPatch(const devices::InternalAudioEndpoint& source,
                                         const devices::InternalAudioEndpoint& destination) {
  assertGuiThread();
  if (isUILocked()) return beep();
  const devices::InternalRoute* stored = bridgeRouting_.route(destination);
  const bool sameDevice =
      stored && stored->source.kind == source.kind && stored->source.deviceUID == source.deviceUID;
  // Worked out before the toggle, because stored points into the routing that toggleRoute changes.
  // It is true when the very same input already feeds the destination, which is the case where the
  // toggle removes the route.
  const bool switchedOff = sameDevice && stored->source.channel == source.channel;
  bridgeRouting_.toggleRoute(source, destination);
  if (switchedOff) {
    auto gains = transmitGains();
    // The gain leaves with the patch, so patching the channel again starts at unity. A different
    // input put on the same channel does not come through here and keeps the gain.
    gains.erase(transmitGainKey(destination.deviceUID, destination.channel));
    setTransmitGains(std::move(gains));
    scheduleRealtimeAudioRouteUpdate();
    saveConfiguration();
    setStatusText("Removed send input " + std::to_string(source.channel) + " -> connection " +
                  std::to_string(destination.channel));
    return;
  }
  scheduleRealtimeAudioRouteUpdate();
  saveConfiguration();
  setStatusText("Sending local input " + std::to_string(source.channel) + " -> connection channel " +
                std::to_string(destination.channel));
}

void BridgeAppState::setTransmitGain(const std::optional<Uuid>& id, int64_t channel, double gain) {
  assertGuiThread();
  if (isUILocked()) return beep();
  const std::string key = transmitGainKey(connectionRouteID(id), channel);
  // NaN is no gain: it reads as "at most 0", as the fader's bottom does.
  const double clamped = gain > 0.0 ? std::min(gain, 1.0) : 0.0;
  auto gains = transmitGains();
  // 0.99995 erases the entry and so reads back as 1, while 0.5 is stored. Unlike a receive mix, a
  // gain of 0 is stored too and leaves the patch in place.
  if (clamped >= kUnityGainThreshold) {
    gains.erase(key);
  } else {
    gains[key] = static_cast<float>(clamped);
  }
  setTransmitGains(std::move(gains));
  scheduleRealtimeAudioRouteUpdate();
  saveConfiguration();
}

// Feeds a run of inputs to the connection's channels from 1 up. With 8 inputs, a first channel of
// 3 and a count of 4, start is 3 and end is 6, so inputs 3-6 go to channels 1-4. Send gains are
// not touched.
void BridgeAppState::autoPatchTransmitOneToOne(const std::optional<Uuid>& id, int64_t firstInputChannel,
                                               int64_t channelCount) {
  assertGuiThread();
  if (isUILocked()) return beep();
  const auto device = selectedInputDevice();
  if (!device) return setStatusText("Choose a Transmit Capture Device first.");
  const std::string routeID = connectionRouteID(id ? id : selectedConnectionID());
  const int64_t capacity = std::min<int64_t>(device->inputChannels, kRouteChannelCount);
  if (capacity < 1) return setStatusText("Selected capture device has no input channels.");
  // Kept within 1 and the capacity: a first channel of 20 on an 8-input device becomes 8.
  const int64_t start = std::min(capacity, std::max<int64_t>(firstInputChannel, 1));
  // Capped before adding, so no count however large overflows.
  const int64_t count = std::clamp<int64_t>(channelCount, 1, kRouteChannelCount);
  // As start is at most the capacity and count at least 1, end is never below start and at least
  // one route is made.
  const int64_t end = std::min(capacity, start + count - 1);

  // Must come before the loop. toggleRoute would switch off a route that already exists, so the
  // toggles add routes only once the old ones are gone.
  bridgeRouting_.removeRoutes(routeID, Kind::connectionOutput);
  for (int64_t channel = start; channel <= end; ++channel) {
    bridgeRouting_.toggleRoute({Kind::coreAudioInput, device->uid, device->name, channel},
                               {Kind::connectionOutput, routeID, "Connection Connect", channel - start + 1});
  }
  updateAudioRoutes();
  saveConfiguration();
  setStatusText("Sending " + std::to_string(start) + "-" + std::to_string(end) + " from " + device->name +
                " to connection channels 1-" + std::to_string(end - start + 1));
}

void BridgeAppState::clearTransmitPatches(const std::optional<Uuid>& id) {
  assertGuiThread();
  // Locked, the button only beeps: no question whose answer is refused.
  if (isUILocked()) return beep();
  const std::optional<Uuid> target = id ? id : selectedConnectionID();
  // The question is asked only if there are patches to lose. Otherwise the removal runs directly,
  // which still drops gains left without a patch.
  if (target && !transmitPatchedChannels(*target).empty()) {
    if (confirmAction("Clear Transmit Patches?",
                      "This will remove all Transmit patches for the selected connection output scope.", "Clear")) {
      removeTransmitPatches(id);
    }
    return;
  }
  removeTransmitPatches(id);
}

// Removes the routes and the gains of one connection without asking. It tests the lock itself, so
// a lock set while the question was open still holds.
void BridgeAppState::removeTransmitPatches(const std::optional<Uuid>& id) {
  assertGuiThread();
  if (isUILocked()) return beep();
  const std::string routeID = connectionRouteID(id ? id : selectedConnectionID());
  bridgeRouting_.removeRoutes(routeID, Kind::connectionOutput);
  auto gains = transmitGains();
  // The negation selects the keys that do belong to this route; gains of other connections stay.
  std::erase_if(gains, [&](const auto& entry) { return !isGainKeyOutsideRoute(entry.first, routeID); });
  setTransmitGains(std::move(gains));
  updateAudioRoutes();
  saveConfiguration();
  setStatusText("Transmit patches cleared");
}

}  // namespace ardvex::app

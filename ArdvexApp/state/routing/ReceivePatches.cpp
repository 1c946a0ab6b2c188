// The Receive page's model: which of a connection's receive channels play
// on which outputs at which mix, the edits of its matrix and buttons, and
// what the rest of the state reads of them. The engine learns of an edit
// through the 50 ms receive-runtime debounce, never from here.

#include <algorithm>
#include <cstdio>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"
#include "ArdvexCore/policies/ArdvexReceiveAutoPatchPolicy.h"

namespace ardvex::app {
namespace {

// The mix scale runs from 0 to this value. It is the level of a new patch, the cap on what
// setReceiveMix stores and receiveMixValue returns, and the answer for a cell that has no patch.
constexpr double kUnityMix = 10.0;
constexpr const char* kSelectConnectionText = "Select an Ardvex Connection before editing Receive routes.";

// Also builds the probe whose id() looks a cell up. The readers pass kUnityMix whatever mix is
// stored, so id() must depend on connection and channels alone; if the mix entered it, patches at
// other levels would no longer be found.
ReceiveCrosspoint makeCrosspoint(const std::string& key, int64_t receiveChannel, int64_t outputChannel, double mix) {
  return ReceiveCrosspoint{key, receiveChannel, outputChannel, mix};
}

std::string removedPatchText(int64_t receiveChannel, int64_t outputChannel) {
  return "Removed Receive patch RX " + std::to_string(receiveChannel) + " -> OUT " + std::to_string(outputChannel);
}

}  // namespace

// Every listed connection has the same fixed capacity. No id, or one no longer in the list, gives
// 0, which makes validateReceiveChannel refuse every channel.
int64_t BridgeAppState::receiveChannelCapacity(const std::optional<Uuid>& id) const {
  if (!id) return 0;
  return indexOfConnection(*id) ? kRouteChannelCount : 0;
}

// Counts what is usable: patches above the capacity are left out, and a connection no longer
// listed counts as 0 even if crosspoints of it are still stored.
int64_t BridgeAppState::receivePatchCount(const std::optional<Uuid>& id) const {
  const int64_t capacity = receiveChannelCapacity(id);
  if (capacity < 1) return 0;
  const std::string key = id->uuidString();
  return std::count_if(receiveCrosspoints().begin(), receiveCrosspoints().end(), [&](const auto& entry) {
    return entry.second.connectionID == key && entry.second.receiveChannel <= capacity;
  });
}

// The raw count, with neither the capacity limit nor the check that the connection is listed.
// clearReceivePatches relies on this to ask before it removes patches that receivePatchCount
// leaves out.
int64_t BridgeAppState::receiveCrosspointsForConnection(const std::optional<Uuid>& id) const {
  if (!id) return 0;
  const std::string key = id->uuidString();
  return std::count_if(receiveCrosspoints().begin(), receiveCrosspoints().end(),
                       [&](const auto& entry) { return entry.second.connectionID == key; });
}

bool BridgeAppState::isReceivePatched(const std::optional<Uuid>& id, int64_t receiveChannel,
                                      int64_t outputChannel) const {
  if (!id) return false;
  return receiveCrosspoints().contains(makeCrosspoint(id->uuidString(), receiveChannel, outputChannel, kUnityMix).id());
}

// A cell without a patch reads as 10, the level toggleReceivePatch would give it, and not as 0.
// Use isReceivePatched to tell an unpatched cell from one at full mix.
double BridgeAppState::receiveMixValue(const std::optional<Uuid>& id, int64_t receiveChannel,
                                       int64_t outputChannel) const {
  if (!id) return kUnityMix;
  auto found = receiveCrosspoints().find(makeCrosspoint(id->uuidString(), receiveChannel, outputChannel, kUnityMix).id());
  if (found == receiveCrosspoints().end()) return kUnityMix;
  // A hand-edited configuration may hold anything, NaN included.
  const double mix = found->second.mixValue;
  // A stored 25 reads as 10 and a stored -3 as 0. NaN fails the comparison and so lands on 0 too;
  // std::min alone would not guarantee that.
  return mix > 0.0 ? std::min(mix, kUnityMix) : 0.0;
}

// Passes through three gates in turn: the row must be listed with both switches on, some stream
// must be assigned to it, and its status must allow receiving.
bool BridgeAppState::isConnectionReceiving(const std::optional<Uuid>& id) const {
  if (!id) return false;
  auto index = indexOfConnection(*id);
  if (!index) return false;
  const ArdvexConnection& row = connections()[*index];
  if (!row.enabled || !row.receiveEnabled) return false;
  const auto& streams = tables_.connectionStreamIDs;
  // The map runs from stream to connection, so finding a stream for this connection means
  // searching the values.
  if (std::none_of(streams.begin(), streams.end(), [&](const auto& entry) { return entry.second == *id; })) {
    return false;
  }
  switch (row.status) {
    case ArdvexConnectionStatus::validating:
    case ArdvexConnectionStatus::subscribed:
    // A disconnected row that is still enabled and holds a stream counts as receiving, just as one
    // still validating does.
    case ArdvexConnectionStatus::disconnected:
      return true;
    case ArdvexConnectionStatus::warning:
      // A warning about link health leaves the connection receiving; one caused by its
      // configuration does not.
      return !ArdvexLinkHealthWarning::isConfigurationError(row.statusReason);
    case ArdvexConnectionStatus::unknown:
      return false;
  }
  return false;
}

std::optional<std::string> BridgeAppState::connectionName(const std::optional<Uuid>& id) const {
  if (!id) return std::nullopt;
  auto index = indexOfConnection(*id);
  if (!index) return std::nullopt;
  return connections()[*index].name;
}

// The gate the receive edits pass first. An empty result means the user has already been told by
// status text, log and alert, so the caller just returns. It does not check that the id is listed;
// for single cells validateReceiveChannel does that through the capacity.
std::optional<std::string> BridgeAppState::receiveEditConnectionKey(const std::optional<Uuid>& id) {
  if (id) return id->uuidString();
  setStatusText(kSelectConnectionText);
  logStatus("Receive route edit blocked: no selected Connection");
  showAlert("Receive Route Not Changed", kSelectConnectionText);
  return std::nullopt;
}

bool BridgeAppState::validateReceiveChannel(int64_t receiveChannel, const std::optional<Uuid>& id) {
  // Without an id the check falls back to the selected connection. The edits in this file call it
  // after receiveEditConnectionKey, so they arrive with an id.
  const std::optional<Uuid> target = id ? id : selectedConnectionID();
  const int64_t capacity = std::max<int64_t>(receiveChannelCapacity(target), 0);
  if (receiveChannel >= 1 && receiveChannel <= capacity) return true;
  const std::string name = connectionName(target).value_or("selected Ardvex Connection");
  setStatusText("RX " + std::to_string(receiveChannel) + " is not available on " + name + " (" +
                std::to_string(capacity) + " channels).");
  return false;
}

bool BridgeAppState::validateOutputChannel(int64_t outputChannel) {
  const auto device = selectedOutputDevice();
  // With no playback device the limit is 0 and every output is refused. A device with more outputs
  // than the matrix has channels is cut to kRouteChannelCount, and a negative count becomes 0.
  const int64_t limit = device ? std::clamp<int64_t>(device->outputChannels, 0, kRouteChannelCount) : 0;
  if (outputChannel >= 1 && outputChannel <= limit) return true;
  const std::string name = device ? device->name : "selected playback device";
  setStatusText("OUT " + std::to_string(outputChannel) + " is not available on " + name + " (" +
                std::to_string(limit) + " outputs).");
  return false;
}

bool BridgeAppState::isOtherConnectionCrosspoint(const ReceiveCrosspoint& crosspoint,
                                                 const std::string& connectionKey) {
  return crosspoint.connectionID != connectionKey;
}

// Flips one cell. The order is lock, connection, channels, and a refusal at any of them leaves the
// crosspoints, the engine and the saved configuration as they were.
void BridgeAppState::toggleReceivePatch(const std::optional<Uuid>& id, int64_t receiveChannel, int64_t outputChannel) {
  assertGuiThread();
  if (isUILocked()) return beep();
  auto key = receiveEditConnectionKey(id);
  if (!key) return;
  // The receive channel is checked first and a failure there skips the output check, so the status
  // line keeps the first reason. Both checks apply to removing a patch as well as to adding one.
  if (!validateReceiveChannel(receiveChannel, id) || !validateOutputChannel(outputChannel)) return;

  auto crosspoints = receiveCrosspoints();
  const ReceiveCrosspoint patch = makeCrosspoint(*key, receiveChannel, outputChannel, kUnityMix);
  std::string text;
  // The erase doubles as the test: a count above 0 means the cell was patched and is now off. Its
  // mix goes with it, so switching the cell on again starts at 10, not at the earlier level.
  if (crosspoints.erase(patch.id()) > 0) {
    text = removedPatchText(receiveChannel, outputChannel);
  } else {
    crosspoints.emplace(patch.id(), patch);
    text = "Patched RX " + std::to_string(receiveChannel) + " -> OUT " + std::to_string(outputChannel);
  }
  setReceiveCrosspoints(std::move(crosspoints));
  setStatusText(text);
  // Passing true asks for the routes to be rebuilt; false would end in a buffer update, which does
  // not carry the changed crosspoints.
  scheduleRealtimeReceiveRuntimeUpdate(true);
  saveConfiguration();
}

// Sets the level of one cell and creates the patch if there is none. With 10 as the cap, 12.5 is
// stored as 10, while 0, -1 and NaN remove the patch.
void BridgeAppState::setReceiveMix(const std::optional<Uuid>& id, int64_t receiveChannel, int64_t outputChannel,
                                   double value) {
  assertGuiThread();
  if (isUILocked()) return beep();
  auto key = receiveEditConnectionKey(id);
  if (!key) return;
  if (!validateReceiveChannel(receiveChannel, id) || !validateOutputChannel(outputChannel)) return;

  // NaN is no level: it reads as "at most 0", as the slider's bottom does.
  const double mix = value > 0.0 ? std::min(value, kUnityMix) : 0.0;
  auto crosspoints = receiveCrosspoints();
  const std::string cell = makeCrosspoint(*key, receiveChannel, outputChannel, mix).id();
  std::string text;
  // Zero is expressed as a missing crosspoint, so this path stores no silent patches. The exact
  // comparison works because the clamp above yields a literal 0.0.
  if (mix == 0.0) {
    crosspoints.erase(cell);
    text = removedPatchText(receiveChannel, outputChannel);
  } else {
    auto [entry, added] = crosspoints.try_emplace(cell, makeCrosspoint(*key, receiveChannel, outputChannel, mix));
    // try_emplace leaves an existing entry as it is, so the new level has to be written here for a
    // cell that was already patched.
    entry->second.mixValue = mix;
    // Large enough for the longest text: 31 fixed characters, two channel numbers of up to 20 and
    // "10.0" make 75, plus the terminator.
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "Receive mix RX %lld -> OUT %lld set to %.1f",
                  static_cast<long long>(receiveChannel), static_cast<long long>(outputChannel), mix);
    text = buffer;
  }
  setReceiveCrosspoints(std::move(crosspoints));
  setStatusText(text);
  scheduleRealtimeReceiveRuntimeUpdate(true);
  saveConfiguration();
}

void BridgeAppState::clearReceivePatches(const std::optional<Uuid>& id) {
  assertGuiThread();
  // Locked, the button only beeps: no question whose answer is refused.
  if (isUILocked()) return beep();
  if (!receiveEditConnectionKey(id)) return;
  // With nothing to lose the question is skipped, but the removal still runs and reports that the
  // patches are cleared.
  if (receiveCrosspointsForConnection(id) == 0 ||
      confirmAction("Clear Receive Patches?", "This will remove all Receive routes for the selected Ardvex Connection.",
                    "Clear")) {
    removeReceivePatches(id);
  }
}

// Does the removal without asking. The lock is tested again here, so one that comes on while the
// question of clearReceivePatches is open still stops it.
void BridgeAppState::removeReceivePatches(const std::optional<Uuid>& id) {
  assertGuiThread();
  if (isUILocked()) return beep();
  if (!id) return setStatusText("Select an Ardvex Connection before clearing Receive routes.");
  auto crosspoints = receiveCrosspoints();
  const std::string key = id->uuidString();
  // Drops the entries of this connection and keeps those of the others, which share the same map.
  std::erase_if(crosspoints, [&](const auto& entry) { return !isOtherConnectionCrosspoint(entry.second, key); });
  setReceiveCrosspoints(std::move(crosspoints));
  scheduleRealtimeReceiveRuntimeUpdate(true);
  saveConfiguration();
  setStatusText("Receive patches cleared");
}

// Replaces all of the connection's patches with a diagonal: a range of 3 to 5 gives RX 3 -> OUT 3,
// RX 4 -> OUT 4 and RX 5 -> OUT 5, each at full mix. The early returns come before the erase, so a
// refused call keeps the old patches.
void BridgeAppState::autoPatchReceiveOneToOne(const std::optional<Uuid>& id, int64_t firstChannel,
                                              int64_t channelCount) {
  assertGuiThread();
  if (isUILocked()) return beep();
  auto key = receiveEditConnectionKey(id);
  if (!key) return;
  const auto device = selectedOutputDevice();
  // Zero stands for no device as well as for one without outputs. Past the check below, device is
  // therefore known to be set, which the status text at the end relies on when it reads the name.
  const int64_t outputs = device ? ArdvexReceiveAutoPatchPolicy::clampedChannelCount(device->outputChannels) : 0;
  if (outputs < 1) return setStatusText("Choose a Receive Playback Device first.");
  const auto range = ArdvexReceiveAutoPatchPolicy::patchRange(firstChannel, channelCount, outputs);
  if (!range) return setStatusText("No Receive routes are available for this output range.");

  auto crosspoints = receiveCrosspoints();
  std::erase_if(crosspoints, [&](const auto& entry) { return !isOtherConnectionCrosspoint(entry.second, *key); });
  // Both bounds are included, hence the <= here and the same two numbers in the status text.
  for (int64_t channel = range->lowerBound; channel <= range->upperBound; ++channel) {
    const ReceiveCrosspoint patch = makeCrosspoint(*key, channel, channel, kUnityMix);
    crosspoints.emplace(patch.id(), patch);
  }
  setReceiveCrosspoints(std::move(crosspoints));
  scheduleRealtimeReceiveRuntimeUpdate(true);
  saveConfiguration();
  setStatusText("Receive 1:1 patched " + std::to_string(range->lowerBound) + "-" + std::to_string(range->upperBound) +
                " to " + (device->name.empty() ? std::string("playback device") : device->name) + " (" +
                std::to_string(outputs) + " outputs available)");
}

}  // namespace ardvex::app

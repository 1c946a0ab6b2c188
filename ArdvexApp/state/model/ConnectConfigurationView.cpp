/*
 * Converts between the stored configuration record and a view that refers to its larger parts
 * instead of copying them. of() points the view at a record's tables, routes and optional texts,
 * which is how encodeConfiguration writes a record through the same code as a view. record() goes
 * the other way and copies what the view refers to into a record that owns its data. The source
 * must therefore stay alive and unchanged while a view of it is in use. Both directions keep an
 * absent optional apart from an empty one.
 */
#include "ArdvexApp/state/model/ConnectConfigurationView.h"

namespace ardvex::app {
namespace {

// The result points into the characters of `text`, so it must not outlive them. A present but
// empty text gives an empty view, not nullopt: the encoder writes "" for the first and omits the
// key for the second.
template <class Text>
std::optional<std::string_view> viewOf(const std::optional<Text>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string> copyOf(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

ConnectConfigurationView ConnectConfigurationView::of(const ConnectConfiguration& c) {
  ConnectConfigurationView v;
  v.schemaVersion = c.schemaVersion;
  v.localName = c.localName;
  v.udpListenPort = c.udpListenPort;
  v.engineEnabled = c.engineEnabled;
  v.startAtLogin = c.startAtLogin;
  v.showInDock = c.showInDock;
  v.incomingSampleRate = c.incomingSampleRate;
  v.outgoingSampleRate = c.outgoingSampleRate;
  v.selectedInputDeviceUID = viewOf(c.selectedInputDeviceUID);
  v.selectedOutputDeviceUID = viewOf(c.selectedOutputDeviceUID);
  v.selectedNetworkInterfaceID = viewOf(c.selectedNetworkInterfaceID);
  v.connections = c.connections;
  // The address is that of the map inside the optional, so resetting or re-emplacing the optional
  // invalidates it. A present but empty table still gets a pointer and is encoded as {}.
  if (c.receiveCrosspoints) v.receiveCrosspoints = &*c.receiveCrosspoints;
  if (c.transmitRoutes) {
    // Emplaced before the loop so that a present list with no routes stays present and is encoded
    // as []. The pointers refer to the record's vector elements, so growing that vector can leave
    // them dangling.
    auto& routes = v.transmitRoutes.emplace();
    routes.reserve(c.transmitRoutes->size());
    for (const auto& route : *c.transmitRoutes) routes.push_back(&route);
  }
  // Set even when the maps are empty, because record() and encodeConfiguration dereference both
  // pointers without a test.
  v.transmitGains = &c.transmitGains;
  v.channelLabels = &c.channelLabels;
  v.openExclusiveAccess = c.openExclusiveAccess;
  v.automaticLatencyAdjustmentEnabled = c.automaticLatencyAdjustmentEnabled;
  v.startupDelaySeconds = c.startupDelaySeconds;
  if (c.localConnectionStreamIDs) v.localConnectionStreamIDs = &*c.localConnectionStreamIDs;
  v.portCheckBackendURL = viewOf(c.portCheckBackendURL);
  v.autoSaveIntervalRaw = viewOf(c.autoSaveIntervalRaw);
  v.autoSaveFolderPath = viewOf(c.autoSaveFolderPath);
  return v;
}

ConnectConfiguration ConnectConfigurationView::record() const {
  ConnectConfiguration c;
  // The crosspoint table first: a patch edit has just freed the table it
  // replaced, and its tens of thousands of small blocks serve this copy as
  // they are; any larger allocation first would have the allocator merge
  // them all beforehand.
  if (receiveCrosspoints) c.receiveCrosspoints = *receiveCrosspoints;
  c.schemaVersion = schemaVersion;
  c.localName = localName;
  c.udpListenPort = udpListenPort;
  c.engineEnabled = engineEnabled;
  c.startAtLogin = startAtLogin;
  c.showInDock = showInDock;
  c.incomingSampleRate = incomingSampleRate;
  c.outgoingSampleRate = outgoingSampleRate;
  c.selectedInputDeviceUID = copyOf(selectedInputDeviceUID);
  c.selectedOutputDeviceUID = copyOf(selectedOutputDeviceUID);
  c.selectedNetworkInterfaceID = copyOf(selectedNetworkInterfaceID);
  c.connections.assign(connections.begin(), connections.end());
  if (transmitRoutes) {
    auto& routes = c.transmitRoutes.emplace();
    routes.reserve(transmitRoutes->size());
    // Copies the routes themselves in list order, so the record no longer depends on where the
    // pointers lead.
    for (const auto* route : *transmitRoutes) routes.push_back(*route);
  }
  c.transmitGains = *transmitGains;
  c.channelLabels = *channelLabels;
  c.openExclusiveAccess = openExclusiveAccess;
  c.automaticLatencyAdjustmentEnabled = automaticLatencyAdjustmentEnabled;
  c.startupDelaySeconds = startupDelaySeconds;
  if (localConnectionStreamIDs) c.localConnectionStreamIDs = *localConnectionStreamIDs;
  c.portCheckBackendURL = copyOf(portCheckBackendURL);
  c.autoSaveIntervalRaw = copyOf(autoSaveIntervalRaw);
  c.autoSaveFolderPath = copyOf(autoSaveFolderPath);
  return c;
}

}  // namespace ardvex::app

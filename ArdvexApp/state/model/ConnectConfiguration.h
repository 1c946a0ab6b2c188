#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/state/model/ReceiveCrosspoint.h"
#include "ArdvexApp/state/model/SettingEnumerations.h"
#include "ArdvexCore/devices/InternalRoute.h"

namespace ardvex::app {

// The one stored record of the application's settings. Optional fields keep
// "no value" apart from any value until the configuration is applied, which
// picks the defaults.
struct ConnectConfiguration {
  int64_t schemaVersion = 1;
  std::string localName = "Ardvex";
  std::string udpListenPort;
  std::optional<bool> engineEnabled;
  std::optional<bool> startAtLogin;
  std::optional<bool> showInDock;
  std::optional<ConnectSampleRate> incomingSampleRate;
  std::optional<ConnectSampleRate> outgoingSampleRate;
  std::optional<std::string> selectedInputDeviceUID;
  std::optional<std::string> selectedOutputDeviceUID;
  std::optional<std::string> selectedNetworkInterfaceID;
  std::vector<ArdvexConnection> connections;
  std::optional<std::map<std::string, ReceiveCrosspoint>> receiveCrosspoints;
  std::optional<std::vector<devices::InternalRoute>> transmitRoutes;
  // Send gain per "<route id>|<channel>"; absent reads as empty.
  std::map<std::string, float> transmitGains;
  std::map<std::string, std::string> channelLabels;
  std::optional<bool> openExclusiveAccess;
  std::optional<bool> automaticLatencyAdjustmentEnabled;
  std::optional<int64_t> startupDelaySeconds;
  std::optional<std::map<std::string, uint32_t>> localConnectionStreamIDs;
  std::optional<std::string> portCheckBackendURL;
  std::optional<std::string> autoSaveIntervalRaw;
  std::optional<std::string> autoSaveFolderPath;

  bool operator==(const ConnectConfiguration&) const = default;
};

// 0 below 1 s, else clamped to 5...60 and rounded to a multiple of 5 (halves
// up): 7 gives 5, 8 gives 10.
int64_t normalizedStartupDelaySeconds(int64_t seconds);

// Rewrites the channel-label keys of older versions,
// "coreAudioInput-<device>::connection-<rest>", to
// "coreAudioInput-connection-<rest>"; a key already in the new form keeps
// its value.
std::map<std::string, std::string> migrateLegacyChannelLabelKeys(const std::map<std::string, std::string>& labels);

// The text "20102" (trimmed) of older versions' default port.
bool isLegacyDefaultPortText(std::string_view text);

// The built-in port-check address, set at build time
// (ARDVEX_PORT_CHECK_BACKEND_URL; empty unless the build names one).
std::string_view builtInPortCheckBackendURL();
// A stored address is used only when it is https with a host and without
// user info (a credential in a stored URL would reach the service's logs);
// anything else, and no value, gives `fallback`: the deployment's address
// (the built-in one unless the site names another).
std::string effectivePortCheckBackendURL(const std::optional<std::string>& stored,
                                         std::string_view fallback = builtInPortCheckBackendURL());

// Finite gains clamped to 0...1; others dropped.
std::map<std::string, float> appliedTransmitGains(const std::map<std::string, float>& stored);

// The crosspoints loading keeps: those of a row now in `rows` (connectionID
// compared with the row's upper-case id text, exactly) with both channels in
// 1...128, re-keyed by their own id; a later one replaces an earlier one.
std::map<std::string, ReceiveCrosspoint> normalizedReceiveCrosspoints(
    std::map<std::string, ReceiveCrosspoint> crosspoints, const std::vector<ArdvexConnection>& rows);

// The stored local stream ids whose key reads as a UUID and whose value is
// not 0.
std::map<Uuid, uint32_t> appliedLocalConnectionStreamIDs(const std::map<std::string, uint32_t>& stored);

// Gives every row whose id an earlier row already has a fresh id, in place.
// Returns the (old, new) ids for the log.
std::vector<std::pair<Uuid, Uuid>> assignFreshIDsToDuplicateRows(std::vector<ArdvexConnection>& rows);

}  // namespace ardvex::app

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexApp/state/model/ConnectConfiguration.h"

namespace ardvex::app {

// One configuration as its writer reads it, holding none of its texts and
// tables: a stored record's fields, or the state object's live fields where
// they are kept. A save writes the live tables straight into the text
// instead of first copying a large session's tens of thousands of
// crosspoints, routes and labels into a record that is freed again at once.
// Valid while what it refers to lives unchanged.
struct ConnectConfigurationView {
  int64_t schemaVersion = 1;
  std::string_view localName;
  std::string_view udpListenPort;
  std::optional<bool> engineEnabled;
  std::optional<bool> startAtLogin;
  std::optional<bool> showInDock;
  std::optional<ConnectSampleRate> incomingSampleRate;
  std::optional<ConnectSampleRate> outgoingSampleRate;
  std::optional<std::string_view> selectedInputDeviceUID;
  std::optional<std::string_view> selectedOutputDeviceUID;
  std::optional<std::string_view> selectedNetworkInterfaceID;
  std::span<const ArdvexConnection> connections;
  // Null: no value.
  const std::map<std::string, ReceiveCrosspoint>* receiveCrosspoints = nullptr;
  // In the order written; no value: none.
  std::optional<std::vector<const devices::InternalRoute*>> transmitRoutes;
  // Never null.
  const std::map<std::string, float>* transmitGains = nullptr;
  const std::map<std::string, std::string>* channelLabels = nullptr;
  std::optional<bool> openExclusiveAccess;
  std::optional<bool> automaticLatencyAdjustmentEnabled;
  std::optional<int64_t> startupDelaySeconds;
  // Null: no value.
  const std::map<std::string, uint32_t>* localConnectionStreamIDs = nullptr;
  std::optional<std::string_view> portCheckBackendURL;
  std::optional<std::string_view> autoSaveIntervalRaw;
  std::optional<std::string_view> autoSaveFolderPath;

  // The view of a record, which must outlive it.
  static ConnectConfigurationView of(const ConnectConfiguration& record);
  // A record of its own holding the same settings.
  ConnectConfiguration record() const;
};

}  // namespace ardvex::app

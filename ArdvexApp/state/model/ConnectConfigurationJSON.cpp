#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "ArdvexApp/state/model/JSONFields.h"
#include "platform/settings/BoundedJSON.h"

namespace ardvex::app {
namespace {

const nlohmann::json& requireKind(const nlohmann::json& value, bool array, std::string_view key) {
  if (array ? !value.is_array() : !value.is_object()) {
    throw ConfigurationDecodeError("\"" + std::string(key) + "\" is not " + (array ? "an array" : "an object"));
  }
  return value;
}

ConnectSampleRate readSampleRate(const nlohmann::json& value, std::string_view key) {
  auto rate = connectSampleRateFromRawValue(readInt64(value, key));
  if (!rate) throw ConfigurationDecodeError("\"" + std::string(key) + "\" is no supported sample rate");
  return *rate;
}

std::vector<devices::InternalRoute> readRoutes(const nlohmann::json& value) {
  std::vector<devices::InternalRoute> routes;
  for (const auto& item : requireKind(value, true, "transmitRoutes")) {
    try {
      routes.push_back(devices::decodeRoute(item));
    } catch (const devices::RoutingDecodeError& e) {
      throw ConfigurationDecodeError(e.what());
    }
  }
  return routes;
}

void separator(std::string& out, bool& first) {
  if (!first) out += ',';
  first = false;
}

template <class T, class Write>
void member(std::string& out, bool& first, std::string_view key, const T& value, Write write) {
  separator(out, first);
  appendJSONKey(out, key);
  write(out, value);
}

void writeText(std::string& out, const std::string& text) { appendJSONString(out, text); }
void writeBool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

ConnectConfiguration decodeConfiguration(const nlohmann::json& j) {
  requireObject(j, "configuration");
  ConnectConfiguration c;
  if (const auto* v = presentMember(j, "schemaVersion")) c.schemaVersion = readInt64(*v, "schemaVersion");
  if (const auto* v = presentMember(j, "localName")) c.localName = readText(*v, "localName");
  if (const auto* v = presentMember(j, "udpListenPort")) c.udpListenPort = readText(*v, "udpListenPort");
  if (const auto* v = presentMember(j, "engineEnabled")) c.engineEnabled = readBool(*v, "engineEnabled");
  if (const auto* v = presentMember(j, "startAtLogin")) c.startAtLogin = readBool(*v, "startAtLogin");
  if (const auto* v = presentMember(j, "showInDock")) c.showInDock = readBool(*v, "showInDock");
  if (const auto* v = presentMember(j, "incomingSampleRate")) c.incomingSampleRate = readSampleRate(*v, "incomingSampleRate");
  if (const auto* v = presentMember(j, "outgoingSampleRate")) c.outgoingSampleRate = readSampleRate(*v, "outgoingSampleRate");
  for (auto [key, field] : {std::pair{"selectedInputDeviceUID", &c.selectedInputDeviceUID},
                            std::pair{"selectedOutputDeviceUID", &c.selectedOutputDeviceUID},
                            std::pair{"selectedNetworkInterfaceID", &c.selectedNetworkInterfaceID}}) {
    if (const auto* v = presentMember(j, key)) *field = readText(*v, key);
  }
  if (const auto* v = presentMember(j, "connections", "remotes")) {
    for (const auto& row : requireKind(*v, true, "connections")) c.connections.push_back(decodeConnection(row));
  }
  if (const auto* v = presentMember(j, "receiveCrosspoints", "incomingCrosspoints")) {
    auto& crosspoints = c.receiveCrosspoints.emplace();
    for (const auto& [key, item] : requireKind(*v, false, "receiveCrosspoints").items()) {
      crosspoints.emplace(key, decodeReceiveCrosspoint(item));
    }
  }
  if (const auto* v = presentMember(j, "transmitRoutes", "outgoingRoutes")) c.transmitRoutes = readRoutes(*v);
  if (const auto* v = presentMember(j, "transmitGains")) {
    for (const auto& [key, item] : requireKind(*v, false, "transmitGains").items()) {
      c.transmitGains.emplace(key, static_cast<float>(readDouble(item, "transmitGains")));
    }
  }
  if (const auto* v = presentMember(j, "channelLabels")) {
    std::map<std::string, std::string> labels;
    for (const auto& [key, item] : requireKind(*v, false, "channelLabels").items()) {
      labels.emplace(key, readText(item, "channelLabels"));
    }
    c.channelLabels = migrateLegacyChannelLabelKeys(labels);
  }
  if (const auto* v = presentMember(j, "openExclusiveAccess")) c.openExclusiveAccess = readBool(*v, "openExclusiveAccess");
  if (const auto* v = presentMember(j, "automaticLatencyAdjustmentEnabled")) {
    c.automaticLatencyAdjustmentEnabled = readBool(*v, "automaticLatencyAdjustmentEnabled");
  }
  if (const auto* v = presentMember(j, "startupDelaySeconds")) c.startupDelaySeconds = readInt64(*v, "startupDelaySeconds");
  if (const auto* v = presentMember(j, "localConnectionStreamIDs")) {
    auto& ids = c.localConnectionStreamIDs.emplace();
    for (const auto& [key, item] : requireKind(*v, false, "localConnectionStreamIDs").items()) {
      ids.emplace(key, readUInt32(item, "localConnectionStreamIDs"));
    }
  }
  for (auto [key, field] : {std::pair{"portCheckBackendURL", &c.portCheckBackendURL},
                            std::pair{"autoSaveIntervalRaw", &c.autoSaveIntervalRaw},
                            std::pair{"autoSaveFolderPath", &c.autoSaveFolderPath}}) {
    if (const auto* v = presentMember(j, key)) *field = readText(*v, key);
  }
  return c;
}

ConfigurationDecodeResult decodeConfigurationText(std::string_view text) {
  ConfigurationDecodeResult result;
  auto parsed = platform::parseBoundedJSON(text);
  if (!parsed.value) {
    result.error = std::move(parsed.error);
    return result;
  }
  try {
    result.configuration = decodeConfiguration(*parsed.value);
  } catch (const ConfigurationDecodeError& e) {
    result.error = e.what();
  }
  return result;
}

namespace {

// Room for the whole text up front: a large session's megabytes would
// otherwise be copied again at every doubling. Generous per entry (the
// fixed keys and punctuation), the variable texts counted as they are.
size_t encodedSizeEstimate(const ConnectConfiguration& c) {
  size_t size = 1024 + c.connections.size() * 1024;
  if (c.receiveCrosspoints) {
    for (const auto& [key, crosspoint] : *c.receiveCrosspoints) size += 2 * key.size() + 128;
  }
  if (c.transmitRoutes) {
    for (const auto& route : *c.transmitRoutes) {
      size += route.source.deviceUID.size() + route.source.deviceName.size() + route.destination.deviceUID.size() +
              route.destination.deviceName.size() + 192;
    }
  }
  for (const auto& [key, gain] : c.transmitGains) size += key.size() + 32;
  for (const auto& [key, label] : c.channelLabels) size += key.size() + label.size() + 8;
  // Whole mebibytes: one edit after another asks for the same size, which
  // the allocator hands back from memory already mapped instead of fresh
  // pages faulted in one by one on every save.
  constexpr size_t kMebibyte = size_t(1) << 20;
  return size < kMebibyte ? size : (size + kMebibyte - 1) / kMebibyte * kMebibyte;
}

}  // namespace

ConfigurationEncoding encodeConfiguration(const ConnectConfiguration& c, const ConfigurationEncodeOptions& options) {
  ConfigurationEncoding encoding;
  std::string& out = encoding.text;
  out.reserve(encodedSizeEstimate(c));
  bool first = true;
  out += '{';
  member(out, first, "schemaVersion", c.schemaVersion, appendJSONInteger);
  member(out, first, "localName", c.localName, writeText);
  member(out, first, "udpListenPort", c.udpListenPort, writeText);
  auto optionalBool = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) member(out, first, key, *v, writeBool);
  };
  auto optionalText = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) member(out, first, key, *v, writeText);
  };
  auto optionalRate = [&](std::string_view key, const std::optional<ConnectSampleRate>& v) {
    if (v) member(out, first, key, int64_t(rawValue(*v)), appendJSONInteger);
  };
  optionalBool("engineEnabled", c.engineEnabled);
  optionalBool("startAtLogin", c.startAtLogin);
  optionalBool("showInDock", c.showInDock);
  optionalRate("incomingSampleRate", c.incomingSampleRate);
  optionalRate("outgoingSampleRate", c.outgoingSampleRate);
  optionalText("selectedInputDeviceUID", c.selectedInputDeviceUID);
  optionalText("selectedOutputDeviceUID", c.selectedOutputDeviceUID);
  optionalText("selectedNetworkInterfaceID", c.selectedNetworkInterfaceID);

  separator(out, first);
  appendJSONKey(out, "connections");
  out += '[';
  ConnectionEncodeOptions rowOptions{.writePassword = options.writePasswords};
  for (size_t i = 0; i < c.connections.size(); ++i) {
    if (i) out += ',';
    bool nonFinite = false;
    appendJSON(out, c.connections[i], rowOptions, &nonFinite);
    if (nonFinite) encoding.replacedNonFiniteFields.push_back("connections[" + std::to_string(i) + "]");
  }
  out += ']';

  if (c.receiveCrosspoints) {
    separator(out, first);
    appendJSONKey(out, "receiveCrosspoints");
    out += '{';
    bool firstEntry = true;
    for (const auto& [key, crosspoint] : *c.receiveCrosspoints) {
      separator(out, firstEntry);
      appendJSONKey(out, key);
      bool nonFinite = false;
      appendJSON(out, crosspoint, &nonFinite);
      if (nonFinite) encoding.replacedNonFiniteFields.push_back("receiveCrosspoints[" + key + "]");
    }
    out += '}';
  }
  if (c.transmitRoutes) {
    separator(out, first);
    appendJSONKey(out, "transmitRoutes");
    out += '[';
    for (size_t i = 0; i < c.transmitRoutes->size(); ++i) {
      if (i) out += ',';
      devices::appendJSON(out, (*c.transmitRoutes)[i]);
    }
    out += ']';
  }
  separator(out, first);
  appendJSONKey(out, "transmitGains");
  out += '{';
  bool firstGain = true;
  for (const auto& [key, gain] : c.transmitGains) {
    // A gain without a value is unity, which is never stored.
    if (!std::isfinite(gain)) {
      encoding.replacedNonFiniteFields.push_back("transmitGains[" + key + "]");
      continue;
    }
    separator(out, firstGain);
    appendJSONKey(out, key);
    appendJSONNumber(out, gain);
  }
  out += '}';

  separator(out, first);
  appendJSONKey(out, "channelLabels");
  out += '{';
  bool firstLabel = true;
  for (const auto& [key, label] : c.channelLabels) {
    separator(out, firstLabel);
    appendJSONKey(out, key);
    appendJSONString(out, label);
  }
  out += '}';

  optionalBool("openExclusiveAccess", c.openExclusiveAccess);
  optionalBool("automaticLatencyAdjustmentEnabled", c.automaticLatencyAdjustmentEnabled);
  if (c.startupDelaySeconds) member(out, first, "startupDelaySeconds", *c.startupDelaySeconds, appendJSONInteger);
  if (c.localConnectionStreamIDs) {
    separator(out, first);
    appendJSONKey(out, "localConnectionStreamIDs");
    out += '{';
    bool firstID = true;
    for (const auto& [key, id] : *c.localConnectionStreamIDs) {
      separator(out, firstID);
      appendJSONKey(out, key);
      appendJSONInteger(out, id);
    }
    out += '}';
  }
  optionalText("portCheckBackendURL", c.portCheckBackendURL);
  optionalText("autoSaveIntervalRaw", c.autoSaveIntervalRaw);
  optionalText("autoSaveFolderPath", c.autoSaveFolderPath);
  out += '}';
  return encoding;
}

}  // namespace ardvex::app

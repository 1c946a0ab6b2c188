#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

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

void writeText(std::string& out, std::string_view text) { appendJSONString(out, text); }
void writeBool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

namespace {

// The receive crosspoints of one member of the top-level object ("receiveCrosspoints"
// or its legacy name), decoded while the text is parsed: each item as the
// tree would hold it, then dropped. The items that failed keep their
// message; as in the tree, a key given twice keeps its last value.
struct StreamedCrosspoints {
  std::map<std::string, ReceiveCrosspoint> decoded;
  std::map<std::string, std::string> failures;

  void clear() {
    decoded.clear();
    failures.clear();
  }
  void add(const std::string& key, const nlohmann::json& item) {
    add(key, [&] { return decodeReceiveCrosspoint(item); });
  }
  template <class Decode>
  void add(const std::string& key, Decode decode) {
    try {
      ReceiveCrosspoint crosspoint = decode();
      failures.erase(key);
      decoded.insert_or_assign(decoded.end(), key, std::move(crosspoint));
    } catch (const ConfigurationDecodeError& e) {
      decoded.erase(key);
      failures.insert_or_assign(key, e.what());
    }
  }
};

using StreamedMembers = std::map<std::string, StreamedCrosspoints, std::less<>>;

ConnectConfiguration decodeConfiguration(const nlohmann::json& j, StreamedMembers* streamed);

}  // namespace

ConnectConfiguration decodeConfiguration(const nlohmann::json& j) { return decodeConfiguration(j, nullptr); }

namespace {

ConnectConfiguration decodeConfiguration(const nlohmann::json& j, StreamedMembers* streamed) {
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
    const char* member = v == presentMember(j, "receiveCrosspoints") ? "receiveCrosspoints" : "incomingCrosspoints";
    const auto found = streamed ? streamed->find(member) : StreamedMembers::iterator();
    if (streamed && found != streamed->end()) {
      // Decoded as parsed: the first failure in key order, as the tree's
      // walk would meet it.
      if (!found->second.failures.empty()) throw ConfigurationDecodeError(found->second.failures.begin()->second);
      crosspoints = std::move(found->second.decoded);
    } else {
      for (const auto& [key, item] : requireKind(*v, false, "receiveCrosspoints").items()) {
        crosspoints.emplace_hint(crosspoints.end(), key, decodeReceiveCrosspoint(item));
      }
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

struct NestingExceeded {};

// nlohmann's tree builder with the nesting counted as containers open (the
// platform's bounded parse), except that the objects of the crosspoint
// members of the top-level object are not kept: each of their items is
// built alone, decoded and dropped, and the tree holds an empty object in
// their place. A large session's sixteen thousand crosspoints otherwise
// become a tree of as many maps, built, walked and freed again. An item
// object whose members are all plain values (every item this program
// writes) is not built as a tree either: its members are kept in a list,
// a repeated key's last value winning as in the tree, and decoded from
// there by the same readers; a member that opens a container turns the
// item back into a tree built from the members so far.
class ConfigurationTreeBuilder {
 public:
  using json = nlohmann::json;

  ConfigurationTreeBuilder(json& root, StreamedMembers& streamed) : tree_(root, true), streamed_(streamed) {}

  bool null() { return value([](auto& to) { return to.null(); }); }
  bool boolean(bool v) { return value([v](auto& to) { return to.boolean(v); }); }
  bool number_integer(json::number_integer_t v) { return value([v](auto& to) { return to.number_integer(v); }); }
  bool number_unsigned(json::number_unsigned_t v) { return value([v](auto& to) { return to.number_unsigned(v); }); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    return value([&](auto& to) { return to.number_float(v, text); });
  }
  bool string(json::string_t& v) { return value([&](auto& to) { return to.string(v); }); }
  bool binary(json::binary_t& v) { return value([&](auto& to) { return to.binary(v); }); }
  bool key(json::string_t& k) {
    if (item_) return item_->key(k);
    if (flatItem_) {
      flatKey_ = k;
      return true;
    }
    if (streaming_ && depth_ == 2) {
      itemKey_ = k;
      return true;
    }
    // A member of the top-level object whose value may be streamed.
    pendingMember_.reset();
    if (depth_ == 1 && (k == "receiveCrosspoints" || k == "incomingCrosspoints")) {
      // A member given again replaces what it held, whatever its new value.
      streamed_.erase(k);
      pendingMember_ = k;
    }
    return tree_.key(k);
  }
  bool start_object(std::size_t elements) {
    enter();
    if (item_) return item_->start_object(elements);
    if (flatItem_) return itemAsTree()->start_object(elements);
    if (streaming_ && depth_ == 3) {
      flatItem_ = true;
      flatMembers_.clear();
      return true;
    }
    if (pendingMember_ && depth_ == 2) {
      // The member's value in the tree: an empty object, its items here.
      streaming_ = &streamed_[*pendingMember_];
      streaming_->clear();
      pendingMember_.reset();
      return tree_.start_object(0) && tree_.end_object();
    }
    pendingMember_.reset();
    return tree_.start_object(elements);
  }
  bool end_object() {
    --depth_;
    if (item_) {
      const bool ok = item_->end_object();
      if (depth_ == 2) endItem();
      return ok;
    }
    if (flatItem_) {
      flatItem_ = false;
      streaming_->add(itemKey_, [this] {
        return decodeReceiveCrosspoint([this](std::string_view key) -> const json* {
          for (const auto& [name, value] : flatMembers_) {
            if (name == key) return value.is_null() ? nullptr : &value;
          }
          return nullptr;
        });
      });
      return true;
    }
    if (streaming_ && depth_ == 1) {
      streaming_ = nullptr;
      return true;
    }
    return tree_.end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    if (item_) return item_->start_array(elements);
    if (flatItem_) return itemAsTree()->start_array(elements);
    if (streaming_ && depth_ == 3) return beginItem()->start_array(elements);
    pendingMember_.reset();
    return tree_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    if (item_) {
      const bool ok = item_->end_array();
      if (depth_ == 2) endItem();
      return ok;
    }
    return tree_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return tree_.parse_error(position, token, error);
  }

 private:
  // A scalar goes to the item being built, or is an item of its own, or
  // goes to the tree.
  template <class Put>
  bool value(Put put) {
    if (item_) return put(*item_);
    if (flatItem_) {
      json member;
      nlohmann::detail::json_sax_dom_parser<json> alone(member, true);
      const bool ok = put(alone);
      auto same = std::find_if(flatMembers_.begin(), flatMembers_.end(),
                               [this](const auto& m) { return m.first == flatKey_; });
      if (same != flatMembers_.end()) {
        same->second = std::move(member);
      } else {
        flatMembers_.emplace_back(flatKey_, std::move(member));
      }
      return ok;
    }
    if (streaming_ && depth_ == 2) {
      json scalar;
      nlohmann::detail::json_sax_dom_parser<json> alone(scalar, true);
      const bool ok = put(alone);
      streaming_->add(itemKey_, scalar);
      return ok;
    }
    pendingMember_.reset();
    return put(tree_);
  }
  nlohmann::detail::json_sax_dom_parser<json>* beginItem() {
    itemValue_ = json();
    item_.emplace(itemValue_, true);
    return &*item_;
  }
  void endItem() {
    item_.reset();
    streaming_->add(itemKey_, itemValue_);
  }
  // The flat item so far as the start of a tree, for a member that opens a
  // container: the object opened and its members put as they were given.
  nlohmann::detail::json_sax_dom_parser<json>* itemAsTree() {
    flatItem_ = false;
    auto* tree = beginItem();
    tree->start_object(static_cast<std::size_t>(-1));
    for (auto& [name, value] : flatMembers_) {
      tree->key(name);
      putValue(*tree, std::move(value));
    }
    tree->key(flatKey_);
    return tree;
  }
  static void putValue(nlohmann::detail::json_sax_dom_parser<json>& to, json value) {
    switch (value.type()) {
      case json::value_t::null: to.null(); break;
      case json::value_t::boolean: to.boolean(value.get<bool>()); break;
      case json::value_t::number_integer: to.number_integer(value.get<json::number_integer_t>()); break;
      case json::value_t::number_unsigned: to.number_unsigned(value.get<json::number_unsigned_t>()); break;
      case json::value_t::number_float: to.number_float(value.get<json::number_float_t>(), {}); break;
      case json::value_t::string: to.string(value.get_ref<json::string_t&>()); break;
      default: break;  // only plain values are kept flat
    }
  }
  // A container's start counts the containers already open around it.
  void enter() {
    if (depth_ >= platform::kMaxJSONNesting) throw NestingExceeded{};
    ++depth_;
  }

  nlohmann::detail::json_sax_dom_parser<json> tree_;
  StreamedMembers& streamed_;
  size_t depth_ = 0;
  std::optional<std::string> pendingMember_;
  StreamedCrosspoints* streaming_ = nullptr;
  std::string itemKey_;
  json itemValue_;
  bool flatItem_ = false;
  std::string flatKey_;
  std::vector<std::pair<std::string, json>> flatMembers_;
  std::optional<nlohmann::detail::json_sax_dom_parser<json>> item_;
};

}  // namespace

ConfigurationDecodeResult decodeConfigurationText(std::string_view text) {
  ConfigurationDecodeResult result;
  nlohmann::json root;
  StreamedMembers streamed;
  try {
    ConfigurationTreeBuilder builder(root, streamed);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const NestingExceeded&) {
    result.error = "JSON nested deeper than " + std::to_string(platform::kMaxJSONNesting) + " levels";
    return result;
  } catch (const nlohmann::json::exception& e) {
    result.error = e.what();
    return result;
  }
  try {
    result.configuration = decodeConfiguration(root, &streamed);
  } catch (const ConfigurationDecodeError& e) {
    result.error = e.what();
  }
  return result;
}

namespace {

// Room for the whole text up front: a large session's megabytes would
// otherwise be copied again at every doubling. Generous per entry (the
// fixed keys and punctuation), the variable texts counted as they are.
size_t encodedSizeEstimate(const ConnectConfigurationView& c) {
  size_t size = 1024 + c.connections.size() * 1024;
  if (c.receiveCrosspoints) {
    for (const auto& [key, crosspoint] : *c.receiveCrosspoints) size += 2 * key.size() + 128;
  }
  if (c.transmitRoutes) {
    for (const auto* route : *c.transmitRoutes) {
      size += route->source.deviceUID.size() + route->source.deviceName.size() + route->destination.deviceUID.size() +
              route->destination.deviceName.size() + 192;
    }
  }
  for (const auto& [key, gain] : *c.transmitGains) size += key.size() + 32;
  for (const auto& [key, label] : *c.channelLabels) size += key.size() + label.size() + 8;
  // Whole mebibytes: one edit after another asks for the same size, which
  // the allocator hands back from memory already mapped instead of fresh
  // pages faulted in one by one on every save.
  constexpr size_t kMebibyte = size_t(1) << 20;
  return size < kMebibyte ? size : (size + kMebibyte - 1) / kMebibyte * kMebibyte;
}

}  // namespace

ConfigurationEncoding encodeConfiguration(const ConnectConfiguration& c, const ConfigurationEncodeOptions& options) {
  return encodeConfiguration(ConnectConfigurationView::of(c), options);
}

ConfigurationEncoding encodeConfiguration(const ConnectConfigurationView& c, const ConfigurationEncodeOptions& options) {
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
  auto optionalText = [&](std::string_view key, const std::optional<std::string_view>& v) {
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
    // The texts of the entry a few places ahead are fetched while this one
    // is written: a live table's nodes and texts lie scattered over the
    // heap, and waiting on each in turn is much of what writing it costs.
    auto ahead = c.receiveCrosspoints->begin();
    const auto end = c.receiveCrosspoints->end();
    for (int i = 0; i < 4 && ahead != end; ++i) ++ahead;
    for (const auto& [key, crosspoint] : *c.receiveCrosspoints) {
      if (ahead != end) {
        __builtin_prefetch(ahead->first.data());
        __builtin_prefetch(ahead->second.connectionID.data());
        ++ahead;
      }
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
      devices::appendJSON(out, *(*c.transmitRoutes)[i]);
    }
    out += ']';
  }
  separator(out, first);
  appendJSONKey(out, "transmitGains");
  out += '{';
  bool firstGain = true;
  for (const auto& [key, gain] : *c.transmitGains) {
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
  for (const auto& [key, label] : *c.channelLabels) {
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

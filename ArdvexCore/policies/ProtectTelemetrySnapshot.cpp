/*
 * Converts telemetry snapshots, with their meters and connections, to JSON and back under strict
 * type rules. The public to_json and from_json overloads at the end forward to one encode or
 * decode function per record, and these go field by field through the put and get overloads,
 * chosen by the field's C++ type. Lists of records lead back through the public overloads, which
 * the JSON library finds for each element. Each encode and decode works on a local value and
 * assigns the target last, so an exception leaves the target as it was. A field added to a record
 * needs a matching line in both its encoder and its decoder.
 */
#include "ArdvexCore/policies/ProtectTelemetrySnapshot.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace ardvex {
namespace {

// Encoders write ordered_json, the flavour that keeps the field order;
// decoders read either flavour through one implementation.
//
// Encoders build into a local value and move it out at the end: when a
// non-finite number throws midway, the library's converting constructor
// would otherwise leak the half-built object it is constructing.

template <typename Json>
void requireFinite(const Json& j, const char* key, double value) {
  // Left unchecked, the library would write NaN or infinity as null, which the decoder rejects for
  // a required number and reads as absent for an optional one.
  if (!std::isfinite(value)) {
    throw nlohmann::json::other_error::create(501, std::string("\"") + key + "\" is not a finite number", &j);
  }
}

// The put overloads are selected by the exact field type; a plain int field, for example, would be
// ambiguous between the bool, integer and floating-point versions. In ordered_json a new key is
// appended, so the order of the put calls is the order of the keys in the text.
template <typename Json>
void put(Json& j, const char* key, const std::string& value) {
  j[key] = value;
}
template <typename Json>
void put(Json& j, const char* key, bool value) {
  j[key] = value;
}
template <typename Json>
void put(Json& j, const char* key, int64_t value) {
  j[key] = value;
}
template <typename Json>
void put(Json& j, const char* key, double value) {
  requireFinite(j, key, value);
  j[key] = value;
}
// A float widens to double exactly, and the writer prints doubles so that
// they read back bit for bit, so the level survives the round trip.
template <typename Json>
void put(Json& j, const char* key, float value) {
  put(j, key, static_cast<double>(value));
}
// An empty optional writes no key at all, and the matching get turns a missing key back into an
// empty optional, so the round trip holds.
template <typename Json>
void put(Json& j, const char* key, const std::optional<double>& value) {
  if (value) put(j, key, *value);
}
template <typename Json, typename Element>
void put(Json& j, const char* key, const std::vector<Element>& values) {
  Json array = Json::array();
  // Json(element) uses the library's conversion, which for meters and connections calls their
  // to_json overloads. An empty vector still yields an empty array, which the decoder needs
  // because the key is required.
  for (const Element& element : values) array.push_back(Json(element));
  j[key] = std::move(array);
}

// Builds the message from the key, the expected form and the actual JSON type, for example: "port"
// must be a string, is number. The key is the bare name, without the path of the enclosing
// objects.
template <typename Json>
[[noreturn]] void wrongType(const Json& value, const char* key, const char* expected) {
  throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be " + expected + ", is " +
                                                    value.type_name(),
                                           &value);
}

// Returns a reference into j, so it is valid only as long as j is. A key whose value is null
// counts as present here; the type check of the calling get then rejects it.
template <typename Json>
const Json& require(const Json& j, const char* key) {
  // The lookup is meaningful only on an object, so an array or a bare number is reported as a type
  // error rather than as a missing key.
  if (!j.is_object()) wrongType(j, key, "in an object");
  const auto it = j.find(key);
  if (it == j.end()) throw nlohmann::json::out_of_range::create(403, std::string("key \"") + key + "\" not found", &j);
  return *it;
}

template <typename Json>
void get(const Json& j, const char* key, std::string& out) {
  const Json& value = require(j, key);
  if (!value.is_string()) wrongType(value, key, "a string");
  out = value.template get<std::string>();
}
template <typename Json>
void get(const Json& j, const char* key, bool& out) {
  const Json& value = require(j, key);
  // Only true and false pass; the numbers 0 and 1 are not taken as booleans.
  if (!value.is_boolean()) wrongType(value, key, "a boolean");
  out = value.template get<bool>();
}
// Integers must be JSON integers: a fraction such as 1.5 is the wrong type,
// and an unsigned value beyond int64 must not wrap to a negative one.
template <typename Json>
void get(const Json& j, const char* key, int64_t& out) {
  const Json& value = require(j, key);
  // This test holds for both signed and unsigned integers, so the range check below is needed only
  // for the unsigned kind. 9223372036854775807 passes, 9223372036854775808 throws.
  if (!value.is_number_integer()) wrongType(value, key, "an integer");
  if (value.is_number_unsigned() &&
      value.template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw nlohmann::json::out_of_range::create(406, std::string("\"") + key + "\" does not fit a signed 64-bit integer",
                                               &value);
  }
  out = value.template get<int64_t>();
}
// Split from the double version of get so that the float and optional versions share the same
// check. Integers are accepted too: a JSON 5 reads as 5.0.
template <typename Json>
void getNumber(const Json& value, const char* key, double& out) {
  if (!value.is_number()) wrongType(value, key, "a number");
  out = value.template get<double>();
}
template <typename Json>
void get(const Json& j, const char* key, double& out) {
  getNumber(require(j, key), key, out);
}
template <typename Json>
void get(const Json& j, const char* key, float& out) {
  const Json& value = require(j, key);
  double wide = 0;
  getNumber(value, key, wide);
  // Checked before narrowing: the language leaves the conversion of a double
  // beyond the float range undefined, even where IEEE hardware gives infinity.
  if (!(std::fabs(wide) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    throw nlohmann::json::out_of_range::create(406, std::string("\"") + key + "\" does not fit a 32-bit float", &value);
  }
  out = static_cast<float>(wide);
}
// Does not go through require, because a missing key is a normal case here. A value that is
// present but not a number still throws.
template <typename Json>
void get(const Json& j, const char* key, std::optional<double>& out) {
  if (!j.is_object()) wrongType(j, key, "in an object");
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  double value = 0;
  getNumber(*it, key, value);
  out = value;
}
template <typename Json, typename Element>
void get(const Json& j, const char* key, std::vector<Element>& out) {
  const Json& value = require(j, key);
  if (!value.is_array()) wrongType(value, key, "an array");
  // Collected separately and moved into out at the end, so a bad element in the middle does not
  // leave a half-filled list.
  std::vector<Element> elements;
  elements.reserve(value.size());
  for (const Json& element : value) {
    if constexpr (std::is_same_v<Element, std::string>) {
      // Checked here so that the error names the key. Meters and connections need no such test, as
      // their own decoders check each field.
      if (!element.is_string()) wrongType(element, key, "an array of strings");
    }
    elements.push_back(element.template get<Element>());
  }
  out = std::move(elements);
}

// The local object replaces target only after both fields are written; a non-finite level throws
// before that.
void encodeMeter(nlohmann::ordered_json& target, const ProtectTelemetrySnapshot::ChannelMeter& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "channel", v.channel);
  put(j, "level", v.level);
  target = std::move(j);
}

template <typename Json>
void decodeMeter(const Json& j, ProtectTelemetrySnapshot::ChannelMeter& v) {
  ProtectTelemetrySnapshot::ChannelMeter decoded;
  get(j, "channel", decoded.channel);
  get(j, "level", decoded.level);
  v = decoded;
}

// The order of these calls fixes the key order of a connection in the text. audioLatencyMs appears
// only when it has a value.
void encodeConnection(nlohmann::ordered_json& target, const ProtectTelemetrySnapshot::Connection& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "name", v.name);
  put(j, "enabled", v.enabled);
  put(j, "host", v.host);
  put(j, "port", v.port);
  put(j, "encryption", v.encryption);
  put(j, "status", v.status);
  put(j, "txMbps", v.txMbps);
  put(j, "rxMbps", v.rxMbps);
  put(j, "lossPercent", v.lossPercent);
  put(j, "jitterMs", v.jitterMs);
  put(j, "latencyMs", v.latencyMs);
  put(j, "audioLatencyMs", v.audioLatencyMs);
  target = std::move(j);
}

// Every key except audioLatencyMs is required. The port is text in the record, so a JSON number
// there is a type error.
template <typename Json>
void decodeConnection(const Json& j, ProtectTelemetrySnapshot::Connection& v) {
  ProtectTelemetrySnapshot::Connection d;
  get(j, "name", d.name);
  get(j, "enabled", d.enabled);
  get(j, "host", d.host);
  get(j, "port", d.port);
  get(j, "encryption", d.encryption);
  get(j, "status", d.status);
  get(j, "txMbps", d.txMbps);
  get(j, "rxMbps", d.rxMbps);
  get(j, "lossPercent", d.lossPercent);
  get(j, "jitterMs", d.jitterMs);
  get(j, "latencyMs", d.latencyMs);
  get(j, "audioLatencyMs", d.audioLatencyMs);
  v = std::move(d);
}

// The call order is the key order of the exported text, so moving a line changes the output.
// Because the decoder requires nearly every key, removing a line here makes decodeSnapshot throw
// on the result unless its line goes too.
void encodeSnapshot(nlohmann::ordered_json& target, const ProtectTelemetrySnapshot& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "localName", v.localName);
  put(j, "udpListenPort", v.udpListenPort);
  put(j, "connectionState", v.connectionState);
  put(j, "route", v.route);
  put(j, "statusText", v.statusText);
  put(j, "receiveChannels", v.receiveChannels);
  put(j, "transmitChannels", v.transmitChannels);
  put(j, "txMbps", v.txMbps);
  put(j, "rxMbps", v.rxMbps);
  put(j, "captureDevice", v.captureDevice);
  put(j, "playbackDevice", v.playbackDevice);
  put(j, "queueDepth", v.queueDepth);
  put(j, "underruns", v.underruns);
  put(j, "conceal", v.conceal);
  put(j, "drops", v.drops);
  put(j, "targetMs", v.targetMs);
  put(j, "effectiveTargetMs", v.effectiveTargetMs);
  put(j, "inputPeak", v.inputPeak);
  put(j, "outputPeak", v.outputPeak);
  put(j, "receiveLossPercent", v.receiveLossPercent);
  put(j, "receiveJitterMs", v.receiveJitterMs);
  put(j, "linkLatencyMs", v.linkLatencyMs);
  put(j, "audioLatencyMs", v.audioLatencyMs);
  put(j, "transmitMode", v.transmitMode);
  put(j, "transmitPacketLatency", v.transmitPacketLatency);
  put(j, "transmitBitrate", v.transmitBitrate);
  put(j, "transmitFEC", v.transmitFEC);
  // The three record lists are encoded element by element through the to_json overloads below, so
  // a non-finite value inside a single meter or connection makes the whole snapshot throw.
  put(j, "receiveMeters", v.receiveMeters);
  put(j, "transmitMeters", v.transmitMeters);
  put(j, "connections", v.connections);
  put(j, "diagnostics", v.diagnostics);
  target = std::move(j);
}

// Keys are looked up by name, so their order in the input does not matter; the order of the calls
// only decides which fault is reported first when there are several.
template <typename Json>
void decodeSnapshot(const Json& j, ProtectTelemetrySnapshot& v) {
  // Decoded into a fresh record and moved out only once every key has been
  // read, so a failing decode leaves the caller's record untouched.
  ProtectTelemetrySnapshot d;
  get(j, "localName", d.localName);
  get(j, "udpListenPort", d.udpListenPort);
  get(j, "connectionState", d.connectionState);
  get(j, "route", d.route);
  get(j, "statusText", d.statusText);
  get(j, "receiveChannels", d.receiveChannels);
  get(j, "transmitChannels", d.transmitChannels);
  get(j, "txMbps", d.txMbps);
  get(j, "rxMbps", d.rxMbps);
  get(j, "captureDevice", d.captureDevice);
  get(j, "playbackDevice", d.playbackDevice);
  get(j, "queueDepth", d.queueDepth);
  get(j, "underruns", d.underruns);
  get(j, "conceal", d.conceal);
  get(j, "drops", d.drops);
  get(j, "targetMs", d.targetMs);
  get(j, "effectiveTargetMs", d.effectiveTargetMs);
  get(j, "inputPeak", d.inputPeak);
  get(j, "outputPeak", d.outputPeak);
  get(j, "receiveLossPercent", d.receiveLossPercent);
  get(j, "receiveJitterMs", d.receiveJitterMs);
  get(j, "linkLatencyMs", d.linkLatencyMs);
  get(j, "audioLatencyMs", d.audioLatencyMs);
  get(j, "transmitMode", d.transmitMode);
  get(j, "transmitPacketLatency", d.transmitPacketLatency);
  get(j, "transmitBitrate", d.transmitBitrate);
  get(j, "transmitFEC", d.transmitFEC);
  get(j, "receiveMeters", d.receiveMeters);
  get(j, "transmitMeters", d.transmitMeters);
  get(j, "connections", d.connections);
  get(j, "diagnostics", d.diagnostics);
  v = std::move(d);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ProtectTelemetrySnapshot& value) { encodeSnapshot(j, value); }
// The conversion runs to_json above and throws on non-finite numbers; dump() then throws as well
// if a string is not valid UTF-8.
std::string toJSONText(const ProtectTelemetrySnapshot& value) { return nlohmann::ordered_json(value).dump(); }
// Both JSON flavours need an overload of their own, since the library looks for from_json with the
// exact type it is decoding; the shared template keeps their rules identical.
void from_json(const nlohmann::json& j, ProtectTelemetrySnapshot& value) { decodeSnapshot(j, value); }
void from_json(const nlohmann::ordered_json& j, ProtectTelemetrySnapshot& value) { decodeSnapshot(j, value); }

void to_json(nlohmann::ordered_json& j, const ProtectTelemetrySnapshot::ChannelMeter& value) { encodeMeter(j, value); }
void from_json(const nlohmann::json& j, ProtectTelemetrySnapshot::ChannelMeter& value) { decodeMeter(j, value); }
void from_json(const nlohmann::ordered_json& j, ProtectTelemetrySnapshot::ChannelMeter& value) {
  decodeMeter(j, value);
}

void to_json(nlohmann::ordered_json& j, const ProtectTelemetrySnapshot::Connection& value) {
  encodeConnection(j, value);
}
void from_json(const nlohmann::json& j, ProtectTelemetrySnapshot::Connection& value) { decodeConnection(j, value); }
void from_json(const nlohmann::ordered_json& j, ProtectTelemetrySnapshot::Connection& value) {
  decodeConnection(j, value);
}

}  // namespace ardvex

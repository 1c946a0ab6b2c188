/*
 * Converts audio endpoints to and from JSON and supplies the text id and the hash by which they
 * are told apart. Decoding checks one key after another and throws RoutingDecodeError at the first
 * problem, so a caller gets a complete endpoint or none. Encoding appends straight to the caller's
 * string and builds a JSON value only for texts that need escaping. One table of kind texts serves
 * both directions, while the legacy names are understood by the decoder alone.
 */
#include "ArdvexCore/devices/InternalAudioEndpoint.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

namespace ardvex::devices {
namespace {

using Kind = InternalAudioEndpoint::Kind;

// Indexed by the enum's numeric value, so the order must match Kind. A new kind needs a text here
// and a higher loop bound in endpointKindFromRawValue.
constexpr std::string_view kKindTexts[] = {"connectionInput", "connectionOutput", "coreAudioInput",
                                           "coreAudioOutput"};

// The result refers into j and is valid only as long as j is. The record text merely names the
// object in the error message.
const nlohmann::json& requiredKey(const nlohmann::json& j, const char* key, const char* record) {
  if (!j.is_object()) throw RoutingDecodeError(std::string("The ") + record + " is not a JSON object");
  auto it = j.find(key);
  if (it == j.end()) throw RoutingDecodeError(std::string("The ") + record + " has no key \"" + key + "\"");
  return *it;
}

std::string requiredText(const nlohmann::json& j, const char* key) {
  const auto& value = requiredKey(j, key, "audio endpoint");
  if (!value.is_string()) throw RoutingDecodeError(std::string("\"") + key + "\" of an audio endpoint is not a text");
  return value.get<std::string>();
}

int64_t requiredChannel(const nlohmann::json& j) {
  const auto& value = requiredKey(j, "channel", "audio endpoint");
  if (value.is_number_integer()) {
    // nlohmann counts unsigned numbers as integers too. 9223372036854775808 is one above the
    // int64_t maximum and would turn negative in the conversion below.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      throw RoutingDecodeError("\"channel\" of an audio endpoint is out of range");
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    // The other platform's encoder writes whole numbers of some records as
    // doubles; a fraction, though, is no channel.
    double d = value.get<double>();
    // The bounds lie just inside the int64_t range of about 9.223e18, because casting a double
    // beyond it is undefined. Infinity, NaN and fractions fall through to the throw.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  throw RoutingDecodeError("\"channel\" of an audio endpoint is not an integer");
}

void appendQuoted(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or backslash is written as it stands,
  // which is what the escaping below gives it, without a JSON value made
  // per text: a large session writes thousands of these.
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    // 0x7F passes as plain too, since JSON requires escapes only for the quote, the backslash and
    // characters below 0x20.
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // nlohmann's own escaping, so the text reads back byte for byte; a device
  // name that is not well-formed UTF-8 gets U+FFFD instead of failing the
  // whole configuration's save.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The view points at static text, so it may be kept.
std::string_view rawValue(Kind kind) { return kKindTexts[static_cast<int>(kind)]; }

std::optional<Kind> endpointKindFromRawValue(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kKindTexts[i] == text) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// Uses the same fields as operator==, leaving out the name. A UID may contain dashes itself, so
// the id should be compared whole and not split.
std::string InternalAudioEndpoint::id() const {
  std::string out(rawValue(kind));
  out += '-';
  out += deviceUID;
  out += '-';
  out += std::to_string(channel);
  return out;
}

// Kind is checked first, then UID, name and channel; with several faults the earliest in that
// order decides the message.
InternalAudioEndpoint decodeEndpoint(const nlohmann::json& j) {
  const auto& kindValue = requiredKey(j, "kind", "audio endpoint");
  if (!kindValue.is_string()) throw RoutingDecodeError("\"kind\" of an audio endpoint is not a text");
  const auto& kindText = kindValue.get_ref<const std::string&>();
  std::optional<Kind> kind;
  if (kindText == "remoteInput") {
    kind = Kind::connectionInput;
  } else if (kindText == "remoteOutput") {
    kind = Kind::connectionOutput;
  } else {
    kind = endpointKindFromRawValue(kindText);
  }
  if (!kind) throw RoutingDecodeError("Unknown audio endpoint kind " + kindText);

  InternalAudioEndpoint endpoint;
  endpoint.kind = *kind;
  endpoint.deviceUID = requiredText(j, "deviceUID");
  endpoint.deviceName = requiredText(j, "deviceName");
  endpoint.channel = requiredChannel(j);
  return endpoint;
}

void appendJSON(std::string& out, const InternalAudioEndpoint& endpoint) {
  out += "{\"kind\":";
  appendQuoted(out, rawValue(endpoint.kind));
  out += ",\"deviceUID\":";
  appendQuoted(out, endpoint.deviceUID);
  out += ",\"deviceName\":";
  appendQuoted(out, endpoint.deviceName);
  out += ",\"channel\":";
  // Written as an integer, so a channel that was read as 80.0 is saved as 80.
  out += std::to_string(endpoint.channel);
  out += '}';
}

}  // namespace ardvex::devices

// Mixes exactly the fields operator== compares. Adding the name would give equal endpoints
// different hashes, and lookups in the routing table would miss after a rename.
size_t std::hash<ardvex::devices::InternalAudioEndpoint>::operator()(
    const ardvex::devices::InternalAudioEndpoint& e) const noexcept {
  size_t h = std::hash<std::string>{}(e.deviceUID);
  h ^= std::hash<int64_t>{}(e.channel) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(e.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

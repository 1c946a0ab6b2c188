/*
 * Cleans, describes, compares, hashes and stores one connection row. Decoding starts from a
 * default row and overwrites what the JSON holds, cleaning only the channel count, so a loaded row
 * still has to pass through normalized(). Encoding writes the configured fields and leaves out the
 * live figures and status, which therefore come back as defaults. Equality and the hash cover the
 * same fields, live ones included; a field that equality ignores must not enter the hash, or equal
 * rows could land in different buckets.
 */
#include "ArdvexApp/state/model/ArdvexConnection.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "ArdvexApp/state/model/JSONFields.h"
#include "ArdvexApp/state/model/TextFilters.h"
#include "ArdvexApp/state/model/UnicodeEquality.h"
#include "ArdvexCore/policies/ArdvexCodecPolicy.h"
#include "ArdvexCore/policies/ArdvexReceiveChannelCapacityPolicy.h"
#include "ArdvexCore/policies/ArdvexTransmitModePolicy.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

// Indexed by the numeric value of ArdvexConnectionStatus, so the order here must follow the
// enum's.
constexpr std::string_view kStatusTexts[] = {"unknown", "validating", "subscribed", "warning", "disconnected"};
// Counted in Unicode scalars, not bytes, so a password can take more than 64 bytes.
constexpr size_t kMaxPasswordCharacters = 64;

// NaN counts as equal to NaN; with plain == a row holding one would differ from its own copy.
bool sameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The helpers write the comma first, so they work only after another member; appendJSON opens the
// object with "id" for that reason.
void appendBoolMember(std::string& out, std::string_view key, bool value) {
  out += ',';
  appendJSONKey(out, key);
  out += value ? "true" : "false";
}

void appendDoubleMember(std::string& out, std::string_view key, double value, double fallback, bool* nonFinite) {
  out += ',';
  appendJSONKey(out, key);
  bool finite = std::isfinite(value);
  // The flag is set but never cleared, so one bool can gather the result over several members or
  // rows.
  if (!finite && nonFinite) *nonFinite = true;
  appendJSONNumber(out, finite ? value : fallback);
}

void appendTextMember(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  appendJSONKey(out, key);
  appendJSONString(out, value);
}

}  // namespace

// The status indexes the table without a range check, so it must be one of the enumerators.
std::string_view rawValue(ArdvexConnectionStatus status) { return kStatusTexts[static_cast<int>(status)]; }

// The match is exact, case included; other text gives nullopt and leaves the choice of a default
// to the caller.
std::optional<ArdvexConnectionStatus> connectionStatusFromRawValue(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatusTexts); ++i) {
    if (kStatusTexts[i] == text) return static_cast<ArdvexConnectionStatus>(i);
  }
  return std::nullopt;
}

// Works on a copy and reads the untouched originals, so the row itself does not change.
ArdvexConnection ArdvexConnection::normalized() const {
  ArdvexConnection row = *this;
  row.name = removeControlCharacters(platform::nfcComposed(name));
  row.host = removeNonASCIIAndControlCharacters(host);
  std::string cleanPassword = removeWhitespaceAndControlCharacters(platform::nfcComposed(password));
  // The cut comes after blanks and controls are gone, so they use up none of the 64 characters. It
  // falls on a scalar boundary and cannot split a multi-byte character.
  cleanPassword.resize(prefixBytesForScalarCount(cleanPassword, kMaxPasswordCharacters));
  row.password = std::move(cleanPassword);
  // The allowed latencies depend on the transmit mode, so a change of mode can move the latency
  // too.
  row.transmitLatencyMs = ArdvexTransmitModePolicy::nearestAllowedLatency(rawValue(transmitMode), transmitLatencyMs);
  row.receiveAudioBufferMs = ArdvexCodecPolicy::nearestReceiveBufferMs(receiveAudioBufferMs);
  row.lastKnownReceiveChannelCount =
      ArdvexReceiveChannelCapacityPolicy::clampedReceiveChannelCount(lastKnownReceiveChannelCount);
  std::string cleanPort = platform::trimmingWhitespaceAndNewlines(removeNonASCIIAndControlCharacters(port));
  // Both "32102" and " 32102 " end up empty, so an empty port stands for the default and code that
  // reads a normalized row must treat it so.
  row.port = cleanPort == kDefaultPortText ? std::string() : std::move(cleanPort);
  return row;
}

std::string ArdvexConnection::statusDisplayText() const {
  // A configuration issue outranks the live status, but only on an enabled row; an issue of
  // nothing but blanks falls through to the status.
  if (enabled && configIssue) {
    std::string issue = platform::trimmingWhitespaceAndNewlines(*configIssue);
    if (!issue.empty()) return issue;
  }
  switch (status) {
    case ArdvexConnectionStatus::unknown: return "No Connection";
    case ArdvexConnectionStatus::validating: return "Connecting\u2026";
    case ArdvexConnectionStatus::subscribed: {
      // With both options on the text reads "Connected · Encryption · UDP punching". The suffixes
      // follow the row's settings, not anything measured.
      std::string text = "Connected";
      if (encryption) text += " \u00B7 Encryption";
      if (udpMatchEnabled) text += " \u00B7 UDP punching";
      return text;
    }
    case ArdvexConnectionStatus::warning: {
      // The reason is shown for a warning only; the other states have fixed wording even when a
      // reason is set.
      std::string reason = platform::trimmingWhitespaceAndNewlines(statusReason);
      return reason.empty() ? "Connection problem" : reason;
    }
    case ArdvexConnectionStatus::disconnected: return "Disconnected";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "No Connection";
}

bool ArdvexConnection::operator==(const ArdvexConnection& o) const {
  // An absent issue differs from a present empty one; the presence check also keeps the
  // dereference below valid.
  auto sameIssue = [&] {
    if (configIssue.has_value() != o.configIssue.has_value()) return false;
    return !configIssue || canonicallyEqual(*configIssue, *o.configIssue);
  };
  // Text fields compare by canonical equivalence, so a precomposed "é" equals an "e" followed by a
  // combining accent even though the bytes differ.
  return id == o.id && canonicallyEqual(name, o.name) && enabled == o.enabled && encryption == o.encryption &&
         canonicallyEqual(host, o.host) && canonicallyEqual(port, o.port) && canonicallyEqual(password, o.password) &&
         udpMatchEnabled == o.udpMatchEnabled && receiveEnabled == o.receiveEnabled &&
         transmitEnabled == o.transmitEnabled && receiveBufferAutoEnabled == o.receiveBufferAutoEnabled &&
         sameDouble(receiveAudioBufferMs, o.receiveAudioBufferMs) && encoderBitRate == o.encoderBitRate &&
         lastKnownReceiveChannelCount == o.lastKnownReceiveChannelCount && transmitMode == o.transmitMode &&
         sameDouble(transmitLatencyMs, o.transmitLatencyMs) && sameDouble(txMbps, o.txMbps) &&
         sameDouble(rxMbps, o.rxMbps) && sameDouble(lossPercent, o.lossPercent) && sameDouble(jitterMs, o.jitterMs) &&
         status == o.status && canonicallyEqual(statusReason, o.statusReason) && sameIssue();
}

// Each field is touched only when its key is present, so the defaults of the new row survive for
// the rest.
ArdvexConnection decodeConnection(const nlohmann::json& j) {
  requireObject(j, "connection");
  ArdvexConnection c;
  if (const auto* v = presentMember(j, "id")) {
    auto id = Uuid::parse(readText(*v, "id"));
    // An unreadable id is an error and not a reason to keep the random one: the row would
    // otherwise silently lose its identity.
    if (!id) throw ConfigurationDecodeError("\"id\" of a connection is not a UUID");
    c.id = *id;
  }
  if (const auto* v = presentMember(j, "name")) c.name = readText(*v, "name");
  if (const auto* v = presentMember(j, "enabled")) c.enabled = readBool(*v, "enabled");
  if (const auto* v = presentMember(j, "encryption")) c.encryption = readBool(*v, "encryption");
  if (const auto* v = presentMember(j, "host")) c.host = readText(*v, "host");
  if (const auto* v = presentMember(j, "port")) c.port = readText(*v, "port");
  if (const auto* v = presentMember(j, "password")) c.password = readText(*v, "password");
  if (const auto* v = presentMember(j, "udpMatchEnabled")) c.udpMatchEnabled = readBool(*v, "udpMatchEnabled");
  // The field name passed to the reader is the new one even when the value came from the legacy
  // key.
  if (const auto* v = presentMember(j, "receiveEnabled", "incomingEnabled")) c.receiveEnabled = readBool(*v, "receiveEnabled");
  if (const auto* v = presentMember(j, "transmitEnabled", "outgoingEnabled")) {
    c.transmitEnabled = readBool(*v, "transmitEnabled");
  }
  if (const auto* v = presentMember(j, "receiveBufferAutoEnabled")) {
    c.receiveBufferAutoEnabled = readBool(*v, "receiveBufferAutoEnabled");
  }
  if (const auto* v = presentMember(j, "receiveAudioBufferMs", "incomingAudioBufferMs")) {
    c.receiveAudioBufferMs = readDouble(*v, "receiveAudioBufferMs");
  }
  if (const auto* v = presentMember(j, "encoderBitRate")) {
    c.encoderBitRate = decodeLenientEncoderBitRate(readText(*v, "encoderBitRate"));
  }
  if (const auto* v = presentMember(j, "lastKnownReceiveChannelCount")) {
    c.lastKnownReceiveChannelCount =
        ArdvexReceiveChannelCapacityPolicy::clampedReceiveChannelCount(readInt64(*v, "lastKnownReceiveChannelCount"));
  }
  if (const auto* v = presentMember(j, "transmitMode", "outgoingMode")) {
    c.transmitMode = decodeLenientTransmitStreamMode(readText(*v, "transmitMode"));
  }
  if (const auto* v = presentMember(j, "transmitLatencyMs", "outgoingLatencyMs")) {
    // Taken as stored; snapping to an allowed latency is left to normalized().
    c.transmitLatencyMs = readDouble(*v, "transmitLatencyMs");
  }
  return c;
}

void appendJSON(std::string& out, const ArdvexConnection& c, const ConnectionEncodeOptions& options, bool* nonFinite) {
  // Supplies the fallback figures. They are the values decodeConnection starts from, so a
  // non-finite buffer is written as 80 and a non-finite latency as 10.
  const ArdvexConnection defaults;
  out += '{';
  appendJSONKey(out, "id");
  appendJSONString(out, c.id.uuidString());
  appendTextMember(out, "name", c.name);
  appendBoolMember(out, "enabled", c.enabled);
  appendBoolMember(out, "encryption", c.encryption);
  appendTextMember(out, "host", c.host);
  appendTextMember(out, "port", c.port);
  // The key is written even when the password is withheld, so the set of keys stays the same.
  appendTextMember(out, "password", options.writePassword ? std::string_view(c.password) : std::string_view());
  appendBoolMember(out, "udpMatchEnabled", c.udpMatchEnabled);
  appendBoolMember(out, "receiveEnabled", c.receiveEnabled);
  appendBoolMember(out, "transmitEnabled", c.transmitEnabled);
  appendBoolMember(out, "receiveBufferAutoEnabled", c.receiveBufferAutoEnabled);
  appendDoubleMember(out, "receiveAudioBufferMs", c.receiveAudioBufferMs, defaults.receiveAudioBufferMs, nonFinite);
  appendTextMember(out, "transmitMode", rawValue(c.transmitMode));
  appendDoubleMember(out, "transmitLatencyMs", c.transmitLatencyMs, defaults.transmitLatencyMs, nonFinite);
  appendTextMember(out, "encoderBitRate", rawValue(c.encoderBitRate));
  out += ',';
  appendJSONKey(out, "lastKnownReceiveChannelCount");
  appendJSONInteger(out, c.lastKnownReceiveChannelCount);
  out += '}';
}

}  // namespace ardvex::app

size_t std::hash<ardvex::app::ArdvexConnection>::operator()(const ardvex::app::ArdvexConnection& c) const noexcept {
  using ardvex::app::canonicalHash;
  // Multiplying before the xor makes the order of the fields count, so swapping the texts of two
  // fields normally changes the hash.
  auto mix = [](size_t h, size_t v) { return h * 1099511628211ull ^ v; };
  // -0.0 equals 0.0 in the comparison, so both are hashed as 0.0.
  auto d = [](double v) { return std::hash<double>{}(v == 0 ? 0.0 : v); };
  size_t h = std::hash<ardvex::app::Uuid>{}(c.id);
  h = mix(h, canonicalHash(c.name));
  // Packs the six flags into one number: a default row has enabled, receive and transmit set,
  // which gives 1 + 8 + 16 = 25.
  h = mix(h, (size_t(c.enabled) << 0) | (size_t(c.encryption) << 1) | (size_t(c.udpMatchEnabled) << 2) |
                 (size_t(c.receiveEnabled) << 3) | (size_t(c.transmitEnabled) << 4) |
                 (size_t(c.receiveBufferAutoEnabled) << 5));
  h = mix(h, canonicalHash(c.host));
  h = mix(h, canonicalHash(c.port));
  h = mix(h, canonicalHash(c.password));
  h = mix(h, d(c.receiveAudioBufferMs));
  h = mix(h, std::hash<std::string_view>{}(ardvex::app::rawValue(c.encoderBitRate)));
  h = mix(h, std::hash<int64_t>{}(c.lastKnownReceiveChannelCount));
  h = mix(h, std::hash<std::string_view>{}(ardvex::app::rawValue(c.transmitMode)));
  h = mix(h, d(c.transmitLatencyMs));
  h = mix(h, d(c.txMbps));
  h = mix(h, d(c.rxMbps));
  h = mix(h, d(c.lossPercent));
  h = mix(h, d(c.jitterMs));
  h = mix(h, std::hash<std::string_view>{}(ardvex::app::rawValue(c.status)));
  h = mix(h, canonicalHash(c.statusReason));
  // An absent issue adds 0; should a present one hash to 0 as well, equality still tells them
  // apart.
  h = mix(h, c.configIssue ? canonicalHash(*c.configIssue) : 0);
  return h;
}

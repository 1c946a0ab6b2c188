/*
 * Turns a snapshot of the app's state into the text of a diagnostics export: a banner, an indented
 * JSON object and then the event log. The JSON is assembled from plain members, one object per
 * connection and the engine's audio record, which takes a detour so that non-finite figures end up
 * as null. Bad text is repaired instead of refused, and a JSON exception costs only the JSON part,
 * so the log is still written.
 */
#include "ArdvexApp/state/lifecycle/DiagnosticBundle.h"

#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

#include "ArdvexCore/wire/Utf8Repair.h"

namespace ardvex::app {
namespace {

using Json = nlohmann::json;  // std::map objects: keys sorted bytewise

// The engine's record refuses non-finite figures; each becomes null here
// instead, so the rest of the record still says what it knows.
template <class Record>
struct FloatField {
  // Points at a string literal made by the macro below, so the keys handed on stay valid after the
  // record is gone.
  std::string_view key;
  double (*get)(const Record&);
  // Zero is only a finite placeholder that lets the record convert; the null written later
  // replaces it.
  void (*clear)(Record&);
};

// The member's name doubles as its JSON key, so it must match the key the record's own conversion
// writes; otherwise the null would land in an extra entry beside the placeholder zero.
#define ARDVEX_FLOAT_FIELD(Record, member) \
  FloatField<Record>{ #member, [](const Record& r) { return double(r.member); }, [](Record& r) { r.member = 0; } }

// A figure not listed here reaches the conversion unchecked, so a new floating-point member needs
// its own row.
const FloatField<engine::PCMAudioDiagnostics> kAudioFloats[] = {
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, inputPeak),
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, outputPeak),
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, effectiveJitterTargetMs),
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, jitterTargetMs),
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, receiveLossPercent),
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, receiveJitterMs),
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, effectivePacketLatencyMs),
    ARDVEX_FLOAT_FIELD(engine::PCMAudioDiagnostics, asrcAppliedRatioPeakPpm),
};
const FloatField<engine::PCMReceiveStreamDiagnostics> kStreamFloats[] = {
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, queuedLatencyMs),
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, queuedLatencyMeanMs),
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, lossPercent),
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, fractionLostInterval),
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, jitterMs),
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, senderIntervalJitterMs),
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, arrivalIntervalJitterMs),
    ARDVEX_FLOAT_FIELD(engine::PCMReceiveStreamDiagnostics, relativeDelayP95Ms),
};
#undef ARDVEX_FLOAT_FIELD

// Clears the record's non-finite figures and returns their keys.
template <class Record, size_t M>
std::vector<std::string_view> clearNonFinite(Record& record, const FloatField<Record> (&fields)[M]) {
  std::vector<std::string_view> keys;
  for (const auto& field : fields) {
    if (!std::isfinite(field.get(record))) {
      keys.push_back(field.key);
      field.clear(record);
    }
  }
  return keys;
}

// Takes the record by value because clearing overwrites figures, and the bundle must keep its own.
// The order matters: clear, convert, then put the nulls in.
Json audioDiagnosticsJSON(engine::PCMAudioDiagnostics record) {
  const auto topKeys = clearNonFinite(record, kAudioFloats);
  std::vector<std::vector<std::string_view>> streamKeys;
  // A stream without bad figures still adds an empty list, keeping indexes aligned. If only stream
  // 1 has a NaN jitterMs, the lists are {} and {jitterMs}, and the null goes to receiveStreams[1].
  for (auto& stream : record.receiveStreams) streamKeys.push_back(clearNonFinite(stream, kStreamFloats));
  nlohmann::ordered_json ordered = record;
  // The trip through text changes the object type from insertion order to sorted keys, like the
  // rest of the bundle.
  Json j = Json::parse(ordered.dump());
  for (auto key : topKeys) j[std::string(key)] = nullptr;
  for (size_t i = 0; i < streamKeys.size(); ++i) {
    for (auto key : streamKeys[i]) j["receiveStreams"][i][std::string(key)] = nullptr;
  }
  return j;
}

// nlohmann writes a non-finite double as null, which is what we want.
Json connectionJSON(const DiagnosticBundle::Connection& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["enabled"] = c.enabled;
  j["host"] = c.host;
  j["port"] = c.port;
  j["receiveEnabled"] = c.receiveEnabled;
  j["transmitEnabled"] = c.transmitEnabled;
  j["status"] = c.status;
  j["txMbps"] = c.txMbps;
  j["rxMbps"] = c.rxMbps;
  j["lossPercent"] = c.lossPercent;
  j["jitterMs"] = c.jitterMs;
  j["latencyMs"] = c.latencyMs;
  // Without a value the key is left out, so a missing key differs from null, which marks a
  // non-finite figure.
  if (c.audioLatencyMs) j["audioLatencyMs"] = *c.audioLatencyMs;
  return j;
}

std::string repaired(std::string_view text) {
  return wire::utf8Repaired(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string DiagnosticBundle::json() const {
  try {
    Json j = Json::object();
    j["exportedAt"] = exportedAt;
    j["localName"] = localName;
    j["udpListenPort"] = udpListenPort;
    j["networkInterface"] = networkInterface;
    j["connectionState"] = connectionState;
    j["route"] = route;
    j["statusText"] = statusText;
    if (inputDevice) j["inputDevice"] = *inputDevice;
    if (outputDevice) j["outputDevice"] = *outputDevice;
    j["incomingSampleRate"] = incomingSampleRate;
    j["outgoingSampleRate"] = outgoingSampleRate;
    j["audioDiagnostics"] = audioDiagnosticsJSON(audioDiagnostics);
    Json rows = Json::array();
    for (const auto& connection : connections) rows.push_back(connectionJSON(connection));
    j["connections"] = std::move(rows);
    j["diagnostics"] = Json::array();
    // Non-ASCII text stays as UTF-8, and invalid bytes become the replacement character; the
    // default handler would throw and lose the whole object.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::string DiagnosticBundle::fileText(std::string_view bannerTime, std::string_view eventLog) const {
  std::string text = "=== Ardvex Diagnostics Export ";
  text += bannerTime;
  text += " ===\n\n";
  text += json();
  text += "\n\n=== Ardvex Event Log ===\n";
  // The log sits outside the JSON, where dump() cannot mend its bytes, so it is repaired
  // separately.
  text += repaired(eventLog);
  return text;
}

}  // namespace ardvex::app

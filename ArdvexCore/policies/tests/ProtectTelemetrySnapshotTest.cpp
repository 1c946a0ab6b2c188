/*
 * Checks how a telemetry snapshot is turned into JSON text and read back. Encoding goes through
 * ordered_json, whose key order follows the fields, while decoding accepts both the ordered and
 * the sorting flavour. A filled sample record feeds the round trips, and the refusal cases damage
 * one copy of its JSON at a time. Together they fix the rules of the format: all keys but the
 * optional latency are required, unknown keys are ignored, and a failed decode throws.
 */
#include "ArdvexCore/policies/ProtectTelemetrySnapshot.h"

#include <functional>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ardvex {
namespace {

using Snapshot = ProtectTelemetrySnapshot;
using nlohmann::json;
using nlohmann::ordered_json;

// Gives every field a value other than its empty default where that helps a round trip notice a
// lost field. Text includes non-ASCII letters, quotes and a newline to exercise UTF-8 and
// escaping.
Snapshot fullSnapshot() {
  Snapshot s;
  s.localName = "Studió A";
  s.udpListenPort = 42000;
  s.connectionState = "connected";
  s.route = "direct";
  s.statusText = "Streaming";
  s.receiveChannels = 64;
  s.transmitChannels = 32;
  s.txMbps = 12.345678901234567;
  s.rxMbps = 0.1;
  s.captureDevice = "Interface In";
  s.playbackDevice = "Interface Out";
  s.queueDepth = 3;
  s.underruns = -1;
  // The int64 extremes would not both survive a detour through double, which holds 53 significant
  // bits.
  s.conceal = std::numeric_limits<int64_t>::max();
  s.drops = std::numeric_limits<int64_t>::min();
  s.targetMs = 5;
  s.effectiveTargetMs = 7.5;
  s.inputPeak = 0.1f;  // not a short decimal as a double: must still read back bit for bit
  s.outputPeak = 1.0f / 3.0f;
  s.receiveLossPercent = 0.25;
  s.receiveJitterMs = 1e-9;
  s.linkLatencyMs = 12.5;
  s.audioLatencyMs = 21.3;
  s.transmitMode = "PCM";
  s.transmitPacketLatency = "2.5 ms";
  s.transmitBitrate = "—";
  s.transmitFEC = "Off";
  s.receiveMeters = {{0, 0.5f}, {1, 1e-7f}};
  s.transmitMeters = {{127, 0.7f}};
  Snapshot::Connection known{"Peer", true, "10.0.0.2", "42000", true, "OK", 1, 2, 3, 4, 5, 6.5};
  // This one has no audio latency, so both states of the optional are covered. Its port "x" shows
  // that the port is plain text and need not be a number.
  Snapshot::Connection unknown{"Other", false, "host.example", "x", false, "Waiting", 0, 0, 0, 0, 0, std::nullopt};
  s.connections = {known, unknown};
  s.diagnostics = {"line one", "line \"two\"\n"};
  return s;
}

// Regression: encoders into plain nlohmann::json, whose objects sort their
// keys, wrote every record sorted. Only the order-keeping flavour can take
// the records now, so no caller can pick the sorting one by mistake.
static_assert(!std::is_constructible_v<json, Snapshot>);
// The nested records can be encoded on their own too, so the check on the outer type would not
// cover them.
static_assert(!std::is_constructible_v<json, Snapshot::Connection>);
static_assert(!std::is_constructible_v<json, Snapshot::ChannelMeter>);

TEST(ProtectTelemetrySnapshotTest, EmptySnapshotEncodesEveryKeyInFieldOrder) {
  const ordered_json j = Snapshot{};
  std::vector<std::string> keys;
  // items() walks an ordered_json in insertion order, so this list shows the order in which the
  // encoder wrote the keys.
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "localName",         "udpListenPort",   "connectionState",       "route",           "statusText",
      "receiveChannels",   "transmitChannels", "txMbps",               "rxMbps",          "captureDevice",
      "playbackDevice",    "queueDepth",      "underruns",             "conceal",         "drops",
      "targetMs",          "effectiveTargetMs", "inputPeak",           "outputPeak",      "receiveLossPercent",
      "receiveJitterMs",   "linkLatencyMs",   "transmitMode",          "transmitPacketLatency", "transmitBitrate",
      "transmitFEC",       "receiveMeters",   "transmitMeters",        "connections",     "diagnostics"};
  EXPECT_EQ(keys, expected);  // no "audioLatencyMs" without a value
  // Empty lists must be written as [] and not be left out or become null, since the decoder
  // requires these keys.
  for (const char* array : {"receiveMeters", "transmitMeters", "connections", "diagnostics"}) {
    SCOPED_TRACE(array);
    EXPECT_TRUE(j.at(array).is_array());
    EXPECT_TRUE(j.at(array).empty());
  }
  // A zero port must stay an integer in JSON and not turn into 0.0.
  EXPECT_TRUE(j.at("udpListenPort").is_number_integer());
  EXPECT_TRUE(j.at("localName").is_string());
}

TEST(ProtectTelemetrySnapshotTest, NestedRecordsInFieldOrder) {
  const ordered_json connection = fullSnapshot().connections[0];
  // Comparing the text also fixes the number style: doubles holding whole values are written as
  // 1.0, not 1.
  EXPECT_EQ(connection.dump(),
            R"({"name":"Peer","enabled":true,"host":"10.0.0.2","port":"42000","encryption":true,"status":"OK",)"
            R"("txMbps":1.0,"rxMbps":2.0,"lossPercent":3.0,"jitterMs":4.0,"latencyMs":5.0,"audioLatencyMs":6.5})");
  // An absent latency leaves its key out instead of writing null.
  EXPECT_FALSE(ordered_json(fullSnapshot().connections[1]).contains("audioLatencyMs"));
  EXPECT_EQ(ordered_json(Snapshot::ChannelMeter{3, 0.5f}).dump(), R"({"channel":3,"level":0.5})");
}

TEST(ProtectTelemetrySnapshotTest, RoundTripsThroughTextInBothFlavours) {
  const Snapshot original = fullSnapshot();
  const std::string ordered = ordered_json(original).dump();
  EXPECT_EQ(ordered_json::parse(ordered).get<Snapshot>(), original);
  // Plain json sorts the keys while parsing, so this passes only if decoding looks fields up by
  // name and not by position.
  EXPECT_EQ(json::parse(ordered).get<Snapshot>(), original);
  EXPECT_EQ(toJSONText(original), ordered);

  Snapshot noLatency = original;
  // Without a latency the key is missing from the text, and decoding must give back an empty
  // optional, not 0.
  noLatency.audioLatencyMs.reset();
  EXPECT_EQ(json::parse(ordered_json(noLatency).dump()).get<Snapshot>(), noLatency);
}

TEST(ProtectTelemetrySnapshotTest, DecodeRefusesMissingNullAndWrongTypes) {
  const json valid = json::parse(toJSONText(fullSnapshot()));
  // Each edit breaks one rule in an otherwise valid document, so a throw can be traced to that
  // rule. For example, 1 << 63 is one more than the largest int64, and 1 is not accepted for a
  // bool.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  } cases[] = {
      {"missing transmitFEC", [](json& j) { j.erase("transmitFEC"); }},
      {"missing diagnostics", [](json& j) { j.erase("diagnostics"); }},
      {"null localName", [](json& j) { j["localName"] = nullptr; }},
      {"fractional integer", [](json& j) { j["udpListenPort"] = 42000.5; }},
      {"integer beyond int64", [](json& j) { j["queueDepth"] = uint64_t{1} << 63; }},
      {"number as text", [](json& j) { j["txMbps"] = "12"; }},
      {"bool as number", [](json& j) { j["connections"][0]["enabled"] = 1; }},
      {"connection port as number", [](json& j) { j["connections"][0]["port"] = 42000; }},
      {"connection without latencyMs", [](json& j) { j["connections"][1].erase("latencyMs"); }},
      {"meter without level", [](json& j) { j["receiveMeters"][0].erase("level"); }},
      {"level beyond float range", [](json& j) { j["inputPeak"] = 1e300; }},
      {"audio latency as text", [](json& j) { j["audioLatencyMs"] = "21"; }},
      {"diagnostic line as number", [](json& j) { j["diagnostics"][0] = 1; }},
      {"array field as object", [](json& j) { j["connections"] = json::object(); }},
      {"not an object", [](json& j) { j = json::array(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json edited = valid;
    c.edit(edited);
    // The target is already filled, to show what a failed decode does to it. In the "missing
    // diagnostics" case, a decoder writing straight into the target in field order would have
    // replaced localName before it threw.
    Snapshot target = fullSnapshot();
    target.localName = "untouched";
    EXPECT_THROW(edited.get_to(target), json::exception);
    EXPECT_EQ(target.localName, "untouched");
  }
}

TEST(ProtectTelemetrySnapshotTest, OptionalLatencyAndUnknownKeys) {
  json j = json::parse(toJSONText(fullSnapshot()));
  j.erase("audioLatencyMs");
  j["futureField"] = {1, 2};
  // For this optional field null means the same as a missing key, unlike localName, where null is
  // refused. The sample held 6.5 here, so an empty result comes from the null.
  j["connections"][0]["audioLatencyMs"] = nullptr;
  const Snapshot decoded = j.get<Snapshot>();
  EXPECT_FALSE(decoded.audioLatencyMs);
  EXPECT_FALSE(decoded.connections[0].audioLatencyMs);
  EXPECT_EQ(decoded.transmitFEC, "Off");
}

// Either sign beyond the float range is refused; the largest float is not.
TEST(ProtectTelemetrySnapshotTest, LevelMustFitAFloat) {
  // 1e39 lies just beyond the largest float, about 3.4e38, yet is an ordinary double, so the JSON
  // parser or value type alone would not object.
  for (const double level : {1e300, -1e300, 1e39}) {
    SCOPED_TRACE(level);
    ordered_json j = Snapshot::ChannelMeter{};
    j["level"] = level;
    EXPECT_THROW(j.get<Snapshot::ChannelMeter>(), json::exception);
  }
  ordered_json largest = Snapshot::ChannelMeter{};
  // Every float converts to double exactly, so the limit itself must come back unchanged.
  largest["level"] = static_cast<double>(std::numeric_limits<float>::max());
  EXPECT_EQ(largest.get<Snapshot::ChannelMeter>().level, std::numeric_limits<float>::max());
}

TEST(ProtectTelemetrySnapshotTest, EncodingANonFiniteNumberFails) {
  Snapshot s;
  s.txMbps = std::numeric_limits<double>::quiet_NaN();
  // By default the library's dump() writes NaN as null without an error, so the exception has to
  // come from the snapshot's own encoding.
  EXPECT_THROW(ordered_json(s).dump(), json::exception);
  Snapshot level;
  // An infinite float inside a nested meter must be caught as well, this time through
  // toJSONText().
  level.receiveMeters = {{0, std::numeric_limits<float>::infinity()}};
  EXPECT_THROW(toJSONText(level), json::exception);
}

}  // namespace
}  // namespace ardvex

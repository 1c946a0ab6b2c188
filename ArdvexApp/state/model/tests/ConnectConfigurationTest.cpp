/*
 * Checks how connection settings are read from JSON text, written back to it, and tidied before
 * use. Tests that expect readable text go through decoded(), which returns the
 * ConnectConfiguration and reports the decoder's message on failure; tests that include unreadable
 * text call decodeConfigurationText directly, since a failure can be the right answer there.
 * Encoding tests compare the written text, read it back, or both. The remaining tests cover
 * helpers for label keys, start-up delay, port check address, gains, row ids and crosspoints,
 * which work on plain values without JSON. The tests share no state and need no particular order.
 */
#include "ArdvexApp/state/model/ConnectConfiguration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/model/Uuid.h"

namespace ardvex::app {
namespace {

using nlohmann::json;

// A failed decode is recorded with EXPECT, not ASSERT, and a default configuration is returned, so
// the calling test carries on. After such a failure, later mismatches in the same test may only be
// consequences of it.
ConnectConfiguration decoded(std::string_view text) {
  auto result = decodeConfigurationText(text);
  EXPECT_TRUE(result.configuration) << result.error;
  return result.configuration.value_or(ConnectConfiguration{});
}

// Missing keys are not errors: required fields take their defaults and optional ones stay unset.
// Unset differs from false or empty here, because the encoder leaves unset keys out.
TEST(ConnectConfigurationTest, EmptyObject) {
  auto c = decoded("{}");
  EXPECT_EQ(c, ConnectConfiguration{});
  EXPECT_EQ(c.schemaVersion, 1);
  EXPECT_EQ(c.localName, "Ardvex");
  EXPECT_FALSE(c.receiveCrosspoints);
  EXPECT_FALSE(c.transmitRoutes);
  EXPECT_FALSE(c.incomingSampleRate);
}

// Written as the other platform's encoder writes: keys unsorted, "/" escaped,
// whole doubles as integers, upper-case UUIDs, older key names.
TEST(ConnectConfigurationTest, ReadsTheOtherPlatformsFixture) {
  // Unknown keys such as someFutureKey must be skipped, not refused, so that settings with extra
  // keys still load. The older names remotes, incomingCrosspoints and outgoingRoutes fill
  // connections, receiveCrosspoints and transmitRoutes.
  auto c = decoded(R"({
    "channelLabels": {"coreAudioInput-X::connection-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3-3": "Kick",
                      "coreAudioOutput-Y-1": "Left"},
    "remotes": [{"transmitLatencyMs": 5, "id": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
                 "incomingAudioBufferMs": 80, "name": "Studio", "host": "10.0.0.5", "outgoingMode": "Opus Voice",
                 "encoderBitRate": "High"}],
    "incomingCrosspoints": {"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3:1->2":
        {"mixValue": 7, "remoteChannel": 1, "outputChannel": 2, "connectionID": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"}},
    "outgoingRoutes": [{"destination": {"kind": "remoteOutput", "deviceUID": "connection-0A1B", "deviceName": "S", "channel": 1},
                        "source": {"channel": 2.0, "deviceName": "Mic", "deviceUID": "usb", "kind": "coreAudioInput"}}],
    "autoSaveFolderPath": "\/Users\/me\/Backups",
    "incomingSampleRate": 96000,
    "startupDelaySeconds": 10.0,
    "localConnectionStreamIDs": {"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3": 4294967295},
    "someFutureKey": {"anything": [1, 2]},
    "schemaVersion": 1
  })");
  // ASSERT stops the test here, because the next line indexes the first row and would read past an
  // empty vector.
  ASSERT_EQ(c.connections.size(), 1u);
  const auto& row = c.connections[0];
  EXPECT_EQ(row.name, "Studio");
  // Older value names are translated as well as older keys: "Opus Voice" reads as voice, and
  // "High" reads as kbps128.
  EXPECT_EQ(row.transmitMode, TransmitStreamMode::voice);
  EXPECT_EQ(row.encoderBitRate, EncoderBitRate::kbps128);
  EXPECT_EQ(row.receiveAudioBufferMs, 80);
  ASSERT_TRUE(c.receiveCrosspoints);
  EXPECT_EQ(c.receiveCrosspoints->begin()->second.mixValue, 7);
  ASSERT_TRUE(c.transmitRoutes);
  // The fixture writes this channel as 2.0. A whole number in floating form is accepted for an
  // integer field, while a fraction such as 1.5 is refused, as the unreadable cases below show.
  EXPECT_EQ((*c.transmitRoutes)[0].source.channel, 2);
  EXPECT_EQ(c.autoSaveFolderPath, "/Users/me/Backups");
  EXPECT_EQ(c.incomingSampleRate, ConnectSampleRate::rate96000);
  EXPECT_EQ(c.startupDelaySeconds, 10);
  // 4294967295 is the largest uint32_t, so this fails if the id passes through a signed 32-bit
  // type on the way.
  EXPECT_EQ((*c.localConnectionStreamIDs).begin()->second, 4294967295u);
  // Decoding also migrates label keys: the "X::" part of the fixture's key is dropped, so the
  // label is found under the shorter key.
  EXPECT_EQ(c.channelLabels.count("coreAudioInput-connection-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3-3"), 1u);
}

TEST(ConnectConfigurationTest, LegacyKeysOnlyWhenCurrentOnesAreAbsent) {
  // An empty array still counts as present, so the row under the older key is not taken. A user
  // who removed all rows must not get old ones back.
  auto c = decoded(R"({"connections": [], "remotes": [{}]})");
  EXPECT_TRUE(c.connections.empty());
  // An explicit null counts as absent, so here the older key is used. Its empty item {} is
  // accepted too, with defaults for every member.
  c = decoded(R"({"receiveCrosspoints": null, "incomingCrosspoints": {"k": {}}})");
  ASSERT_TRUE(c.receiveCrosspoints);
  EXPECT_EQ(c.receiveCrosspoints->size(), 1u);
  // The older value has the wrong type, yet causes no error: once the current key is present, the
  // older one is not checked.
  c = decoded(R"({"transmitRoutes": [], "outgoingRoutes": "ignored"})");
  EXPECT_TRUE(c.transmitRoutes && c.transmitRoutes->empty());
}

TEST(ConnectConfigurationTest, HostileInputIsUnreadableWithoutCrashing) {
  // Nesting this deep could exhaust the stack of a decoder that recurses once per bracket. The
  // first text closes all its brackets, so only its depth and its not being an object can make it
  // unreadable; the second opens them inside a row's name and ends there.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string deepInside = R"({"connections": [{"name": )" + std::string(100000, '[');
  // Each text must be refused as a whole, even when only one member is wrong. Several sit just
  // past a limit: 4294967296 is one more than a uint32_t holds, and 1e999 is beyond the range of a
  // double. Text such as "true" is not converted to a Bool, in current or older rows.
  const std::pair<const char*, std::string> cases[] = {
      {"not an object", "[1, 2]"},
      {"text", "\"Ardvex\""},
      {"1e999", R"({"startupDelaySeconds": 1e999})"},
      {"1e999 double", R"({"connections": [{"receiveAudioBufferMs": 1e999}]})"},
      {"88200", R"({"incomingSampleRate": 88200})"},
      {"fraction for integer", R"({"schemaVersion": 1.5})"},
      {"string Bool top", R"({"engineEnabled": "true"})"},
      {"string Bool row", R"({"connections": [{"encryption": "true"}]})"},
      {"string Bool legacy row", R"({"remotes": [{"outgoingEnabled": "no"}]})"},
      {"number for crosspoint channel text", R"({"receiveCrosspoints": {"k": {"receiveChannel": "1"}}})"},
      {"route key missing", R"({"transmitRoutes": [{"source": {}}]})"},
      {"label not text", R"({"channelLabels": {"a": 1}})"},
      {"stream id negative", R"({"localConnectionStreamIDs": {"a": -1}})"},
      {"stream id too large", R"({"localConnectionStreamIDs": {"a": 4294967296}})"},
      {"gain not number", R"({"transmitGains": {"a": "1"}})"},
      {"ill-formed UTF-8", "{\"localName\": \"\xff\xfe\"}"},
      {"truncated", R"({"localName": "x")"},
      {"trailing text", "{} {}"},
      {"100000 deep", deep},
      {"100000 deep inside a row", deepInside},
  };
  // Both halves matter: no configuration may come back, and the message must not be empty, so that
  // a caller has something to report.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto result = decodeConfigurationText(text);
    EXPECT_FALSE(result.configuration);
    EXPECT_FALSE(result.error.empty());
  }
}

// The crosspoints are decoded while the text is parsed, never held as a
// tree: every text gives what decoding the whole tree gives, the same value
// or the same message, whatever the crosspoint members hold or repeat.
TEST(ConnectConfigurationTest, CrosspointsDecodedWhileParsedAsTheTreeWouldGive) {
  // x1 uses the current member names. x2 uses the older remoteChannel, writes it as 3.0, leaves
  // out mixValue and carries an unknown nested member, so that one item exercises several paths of
  // the reader.
  const std::string x1 = R"({"connectionID": "A", "receiveChannel": 1, "outputChannel": 2, "mixValue": 5})";
  const std::string x2 = R"({"connectionID": "B", "remoteChannel": 3.0, "outputChannel": 4, "extra": {"a": [1, {"b": null}]}})";
  // The hard cases are those where reading order and tree order differ. In "first failure in key
  // order" the text has "b" before "a", but a tree sorts its keys and so reports the fault in "a";
  // the streaming reader cannot simply stop at the first fault it meets. Likewise a bad item must
  // be forgotten when a good one follows under the same key, because the last value wins.
  const std::pair<const char*, std::string> cases[] = {
      {"two items", R"({"receiveCrosspoints": {"k1": )" + x1 + R"(, "k2": )" + x2 + "}}"},
      {"keys out of order", R"({"receiveCrosspoints": {"z": )" + x1 + R"(, "a": )" + x2 + "}}"},
      {"key twice, last wins", R"({"receiveCrosspoints": {"k": )" + x1 + R"(, "k": )" + x2 + "}}"},
      {"bad item then good under its key", R"({"receiveCrosspoints": {"k": 7, "k": )" + x1 + "}}"},
      {"good item then bad under its key", R"({"receiveCrosspoints": {"k": )" + x1 + R"(, "k": []}})"},
      {"first failure in key order", R"({"receiveCrosspoints": {"b": {"outputChannel": "x"}, "a": {"connectionID": 1}}})"},
      {"item not an object", R"({"receiveCrosspoints": {"k": "text"}})"},
      {"item an array", R"({"receiveCrosspoints": {"k": [1, [2]]}})"},
      {"item null", R"({"receiveCrosspoints": {"k": null}})"},
      {"member null, legacy used", R"({"receiveCrosspoints": null, "incomingCrosspoints": {"k": )" + x1 + "}}"},
      {"legacy alone", R"({"incomingCrosspoints": {"k": )" + x2 + "}}"},
      {"both, current wins", R"({"incomingCrosspoints": {"old": )" + x1 + R"(}, "receiveCrosspoints": {"new": )" + x2 + "}}"},
      {"member twice, object then null", R"({"receiveCrosspoints": {"k": )" + x1 + R"(}, "receiveCrosspoints": null})"},
      {"member twice, object then array", R"({"receiveCrosspoints": {"k": )" + x1 + R"(}, "receiveCrosspoints": []})"},
      {"member twice, two objects", R"({"receiveCrosspoints": {"k": )" + x1 + R"(}, "receiveCrosspoints": {"j": )" + x2 + "}}"},
      {"member an array", R"({"receiveCrosspoints": [1]})"},
      {"empty member", R"({"receiveCrosspoints": {}})"},
      {"nested member of that name",
       R"({"connections": [{"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "receiveCrosspoints": {"k": 1}}],
           "localName": "n"})"},
      {"error elsewhere first", R"({"connections": [{"encryption": "x"}], "receiveCrosspoints": {"k": 1}})"},
      {"deep inside an item", R"({"receiveCrosspoints": {"k": {"extra": )" + std::string(600, '[') + std::string(600, ']') + "}}}"},
      {"truncated inside an item", R"({"receiveCrosspoints": {"k": {"connectionID": "A")"},
      {"trailing text", R"({"receiveCrosspoints": {"k": )" + x1 + "}} x"},
      // Items of plain members, and items that open a container after some.
      {"member repeated, last wins", R"({"receiveCrosspoints": {"k": {"mixValue": 1, "connectionID": "A", "mixValue": 2}}})"},
      {"member null then value", R"({"receiveCrosspoints": {"k": {"outputChannel": null, "outputChannel": 3}}})"},
      {"member value then null", R"({"receiveCrosspoints": {"k": {"outputChannel": 3, "outputChannel": null}}})"},
      {"current channel null, legacy used", R"({"receiveCrosspoints": {"k": {"receiveChannel": null, "remoteChannel": 6}}})"},
      {"container after plain members",
       R"({"receiveCrosspoints": {"k": {"connectionID": "A", "receiveChannel": 2, "mixValue": 1.5, "on": true,
           "n": null, "big": 18446744073709551615, "extra": {"a": [1]}, "outputChannel": 3, "mixValue": 2}}})"},
      {"array after plain members", R"({"receiveCrosspoints": {"k": {"connectionID": "A", "extra": [1, "x"], "outputChannel": 4}}})"},
      {"member a container, then plain", R"({"receiveCrosspoints": {"k": {"mixValue": [1], "mixValue": 4}}})"},
      {"member plain, then a container", R"({"receiveCrosspoints": {"k": {"mixValue": 4, "mixValue": {}}}})"},
      {"whole float channel", R"({"receiveCrosspoints": {"k": {"receiveChannel": 80.0, "outputChannel": -2}}})"},
      {"fraction in a channel", R"({"receiveCrosspoints": {"k": {"receiveChannel": 80.5}}})"},
      {"text for a level", R"({"receiveCrosspoints": {"k": {"mixValue": "5"}}})"},
      {"number for the connection", R"({"receiveCrosspoints": {"k": {"connectionID": 5}}})"},
      {"Bool for a channel", R"({"receiveCrosspoints": {"k": {"outputChannel": false}}})"},
      {"empty item", R"({"receiveCrosspoints": {"k": {}}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // This is the reference result. It stays wholly empty, with neither configuration nor message,
    // when the text is not valid JSON or is the deeply nested case.
    ConfigurationDecodeResult tree;
    // With exceptions turned off, a syntax error gives a discarded value instead of throwing. The
    // search for "[[[[" keeps out the item nested 600 deep: the library would parse that into a
    // tree, but the text decoder is expected to refuse it.
    if (auto parsed = json::parse(text, nullptr, false); !parsed.is_discarded() && text.find("[[[[") == std::string::npos) {
      try {
        tree.configuration = decodeConfiguration(parsed);
      } catch (const ConfigurationDecodeError& e) {
        // Only the decoder's own error type is caught, so any other exception escapes and fails
        // the test instead of passing for an ordinary message.
        tree.error = e.what();
      }
    }
    const auto streamed = decodeConfigurationText(text);
    // Compares the optionals, so a text that only one of the two ways can read fails here, as does
    // a difference in any decoded value.
    EXPECT_EQ(streamed.configuration, tree.configuration);
    if (tree.configuration || !tree.error.empty()) {
      // On success the reference message is empty, so this also requires the streamed result to
      // carry no message alongside its configuration.
      EXPECT_EQ(streamed.error, tree.error);
    } else {
      EXPECT_FALSE(streamed.error.empty());  // unreadable either way
    }
  }
}

TEST(ConnectConfigurationTest, RoundTripWithEveryField) {
  ConnectConfiguration c;
  // The accent, line break, quotes and backslash make the text need both UTF-8 and escaping.
  // Fields set to false further down are optional ones, where false must come back as false and
  // not as unset.
  c.localName = "Booth \u00e9\n\"q\"\\";
  c.udpListenPort = "9000";
  c.engineEnabled = true;
  c.startAtLogin = false;
  c.showInDock = true;
  c.incomingSampleRate = ConnectSampleRate::rate44100;
  c.outgoingSampleRate = ConnectSampleRate::rate96000;
  c.selectedInputDeviceUID = "in";
  c.selectedOutputDeviceUID = "out";
  c.selectedNetworkInterfaceID = "eth0";
  ArdvexConnection row;
  row.name = "Studio";
  row.password = "pw";
  // The second row keeps its defaults, so a row that was never edited is covered next to an edited
  // one.
  c.connections = {row, ArdvexConnection{}};
  c.receiveCrosspoints = std::map<std::string, ReceiveCrosspoint>{{"a:1->2", ReceiveCrosspoint{"a", 1, 2, 0.25}}};
  devices::InternalRoute route;
  route.source = {devices::InternalAudioEndpoint::Kind::coreAudioInput, "usb", "Mic", 2};
  route.destination = {devices::InternalAudioEndpoint::Kind::connectionOutput, "connection-X", "S", 1};
  c.transmitRoutes = std::vector{route};
  c.transmitGains = {{"connection-X|1", 0.7f}};
  c.channelLabels = {{"coreAudioOutput-Y-1", "Left"}};
  c.openExclusiveAccess = true;
  c.automaticLatencyAdjustmentEnabled = false;
  c.startupDelaySeconds = 15;
  // The key comes from the row's own id. The row was copied into the configuration above, id
  // included, so both name the same connection.
  c.localConnectionStreamIDs = std::map<std::string, uint32_t>{{row.id.uuidString(), 7}};
  c.portCheckBackendURL = "https://check.example/";
  c.autoSaveIntervalRaw = "m5";
  c.autoSaveFolderPath = "/backups";

  auto encoding = encodeConfiguration(c);
  EXPECT_TRUE(encoding.replacedNonFiniteFields.empty());
  // The gain is a float and must be written with the digits a float needs. Widened to double
  // first, 0.7f would appear as 0.699999988079071 and clutter the stored text.
  EXPECT_NE(encoding.text.find("\"transmitGains\":{\"connection-X|1\":0.7}"), std::string::npos);
  EXPECT_EQ(decoded(encoding.text), c);

  // Without passwords the text still decodes, and the row comes back with an empty password.
  auto stored = encodeConfiguration(c, {.writePasswords = false});
  auto back = decoded(stored.text);
  EXPECT_EQ(back.connections[0].password, "");
}

TEST(ConnectConfigurationTest, NonFiniteValuesWriteDefaultsAndAreNamed) {
  ConnectConfiguration c;
  c.connections.resize(2);
  // JSON has no way to write infinity or NaN, so the encoder must replace such values or the text
  // could not be read back. The fault is put in the second row to show that the reported index is
  // the row's position.
  c.connections[1].transmitLatencyMs = std::numeric_limits<double>::infinity();
  c.transmitGains = {{"g", std::numeric_limits<float>::quiet_NaN()}, {"h", 0.5f}};
  c.receiveCrosspoints = std::map<std::string, ReceiveCrosspoint>{{"k", {"a", 1, 1, -std::numeric_limits<double>::infinity()}}};
  auto encoding = encodeConfiguration(c);
  // The names point to the row or entry, not to the field inside it, and follow the order in which
  // the keys are written: connections, then crosspoints, then gains.
  EXPECT_EQ(encoding.replacedNonFiniteFields,
            (std::vector<std::string>{"connections[1]", "receiveCrosspoints[k]", "transmitGains[g]"}));
  auto back = decoded(encoding.text);
  // What replaces the value depends on the place. The latency and the mix level each fall back to
  // their default of 10, while a gain that is not finite is left out altogether, so only "h"
  // survives.
  EXPECT_EQ(back.connections[1].transmitLatencyMs, 10);
  EXPECT_EQ(back.receiveCrosspoints->at("k").mixValue, 10);
  EXPECT_EQ(back.transmitGains, (std::map<std::string, float>{{"h", 0.5f}}));
}

TEST(ConnectConfigurationTest, IllFormedTextsStillEncodeToJSON) {
  ConnectConfiguration c;
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape and swallow the b.
  c.localName = "a\xff" "b";
  devices::InternalRoute route;
  // A lead byte with nothing after it, placed in a route because route texts have a writer of
  // their own.
  route.source.deviceName = "\xc3";
  c.transmitRoutes = std::vector{route};
  auto encoding = encodeConfiguration(c);
  // The bad byte becomes U+FFFD and its neighbours are kept. Writing it through unchanged would
  // give text that the decoder refuses, so one bad name would make all the settings unreadable.
  EXPECT_EQ(decoded(encoding.text).localName, "a\uFFFD" "b");
}

TEST(ConnectConfigurationTest, TextsAreEscapedAlikeInEveryField) {
  // Row texts and route endpoint texts take different writers: both must
  // write the same JSON and read back byte for byte.
  const struct {
    // The case holding a NUL is built with an explicit length of 5, since a string made from the
    // bare literal would end after "nul". The expected JSON includes the surrounding quotes.
    // Control characters below 0x20 must be escaped, but 0x7f is written as it is.
    std::string text;
    std::string json;
  } cases[] = {
      {"Studio A-1", R"("Studio A-1")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\in", R"("C:\\in")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"Caf\u00e9 \u6f14", "\"Caf\u00e9 \u6f14\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ConnectConfiguration config;
    config.localName = c.text;
    devices::InternalRoute route;
    route.source = {devices::InternalAudioEndpoint::Kind::coreAudioInput, "usb", c.text, 1};
    route.destination = {devices::InternalAudioEndpoint::Kind::connectionOutput, c.text, "", 1};
    config.transmitRoutes = std::vector{route};
    const std::string text = encodeConfiguration(config).text;
    EXPECT_NE(text.find("\"localName\":" + c.json), std::string::npos) << text;
    // The channel and the "destination" key after the name tie this match to the source endpoint.
    // The destination's own deviceName is empty and could otherwise satisfy the search in the
    // empty case.
    EXPECT_NE(text.find("\"deviceName\":" + c.json + ",\"channel\":1},\"destination\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"deviceUID\":" + c.json), std::string::npos) << text;
    EXPECT_EQ(decoded(text), config);
  }
}

// The stored text itself, byte for byte: stored files and the other
// platform read these keys in this order, and a save must write the text an
// earlier version wrote for the same settings.
TEST(ConnectConfigurationTest, EncodedTextIsExactlyTheStoredForm) {
  // A fixed id is needed because default rows get distinct ids of their own, which could not be
  // matched against a literal.
  const Uuid rowID = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
  ArdvexConnection row;
  row.id = rowID;
  row.name = "Stu\u0301dio \u6f14 \"A\"";
  row.password = "pw";
  ConnectConfiguration everything;
  everything.localName = "Caf\u00e9 \U0001F3B5\n";
  everything.udpListenPort = "9000";
  everything.engineEnabled = true;
  everything.startAtLogin = false;
  everything.showInDock = true;
  everything.incomingSampleRate = ConnectSampleRate::rate44100;
  everything.outgoingSampleRate = ConnectSampleRate::rate96000;
  everything.selectedInputDeviceUID = "in";
  // Set but empty, which is not the same as unset: the expected text has this key with "", while
  // the first case leaves it out.
  everything.selectedOutputDeviceUID = "";
  everything.selectedNetworkInterfaceID = "eth0";
  everything.connections = {row};
  const std::string id = rowID.uuidString();
  // The map writes its entries in byte order of their keys, so the one starting with the digit 0
  // comes before the one starting with é. The level 10 is written as 10, without a decimal part.
  everything.receiveCrosspoints = std::map<std::string, ReceiveCrosspoint>{
      {id + ":1->2", ReceiveCrosspoint{id, 1, 2, 0.25}}, {"\u00e9:3->4", ReceiveCrosspoint{"\u00e9", 3, 4, 10}}};
  devices::InternalRoute route;
  route.source = {devices::InternalAudioEndpoint::Kind::coreAudioInput, "usb", "Mic \u00e9", 2};
  route.destination = {devices::InternalAudioEndpoint::Kind::connectionOutput, "connection-" + id, "S", 1};
  // The same route twice: the encoder writes both entries and does not merge them.
  everything.transmitRoutes = std::vector{route, route};
  everything.transmitGains = {{"connection-X|1", 0.7f}};
  everything.channelLabels = {{"coreAudioOutput-Y-1", "Left \u6f14"}, {"coreAudioOutput-Y-2", ""}};
  everything.openExclusiveAccess = true;
  everything.automaticLatencyAdjustmentEnabled = false;
  everything.startupDelaySeconds = 15;
  // The two ends of the uint32_t range. An id of 0 is still written here, even though the helper
  // that applies stream ids may treat entries differently.
  everything.localConnectionStreamIDs = std::map<std::string, uint32_t>{{id, 4294967295u}, {"x", 0}};
  everything.portCheckBackendURL = "https://check.example/";
  everything.autoSaveIntervalRaw = "m5";
  everything.autoSaveFolderPath = "/backups/\u00e9";

  ConnectConfiguration emptyTables;
  // emplace() sets each optional to an empty container. These must be written as {} or [], so that
  // reading them back does not turn "empty" into "unset" and let an older key take over.
  emptyTables.receiveCrosspoints.emplace();
  emptyTables.transmitRoutes.emplace();
  emptyTables.localConnectionStreamIDs.emplace();

  const struct {
    const char* name;
    ConnectConfiguration configuration;
    // The raw string pieces join without separators, so every comma between keys stands at the
    // start of a piece. A new key has to be added at its exact place in the order.
    std::string text;
  } cases[] = {
      {"no optional key", ConnectConfiguration{}, R"({"schemaVersion":1,"localName":"Ardvex","udpListenPort":"")"
       R"(,"connections":[])"
       R"(,"transmitGains":{})"
       R"(,"channelLabels":{}})"},
      {"empty tables", emptyTables, R"({"schemaVersion":1,"localName":"Ardvex","udpListenPort":"")"
       R"(,"connections":[])"
       R"(,"receiveCrosspoints":{})"
       R"(,"transmitRoutes":[])"
       R"(,"transmitGains":{})"
       R"(,"channelLabels":{})"
       R"(,"localConnectionStreamIDs":{}})"},
      {"every key", everything, R"({"schemaVersion":1,"localName":"Café 🎵\n","udpListenPort":"9000")"
       R"(,"engineEnabled":true,"startAtLogin":false,"showInDock":true,"incomingSampleRate":44100,"outgoingSampleRate":96000)"
       R"(,"selectedInputDeviceUID":"in","selectedOutputDeviceUID":"","selectedNetworkInterfaceID":"eth0")"
       R"(,"connections":[{"id":"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3","name":"Stúdio 演 \"A\"","enabled":true,"encryption":false,"host":"","port":"32102","password":"pw","udpMatchEnabled":false,"receiveEnabled":true,"transmitEnabled":true,"receiveBufferAutoEnabled":false,"receiveAudioBufferMs":80,"transmitMode":"Audio","transmitLatencyMs":10,"encoderBitRate":"Default","lastKnownReceiveChannelCount":0}])"
       R"(,"receiveCrosspoints":{"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3:1->2":{"connectionID":"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3","receiveChannel":1,"outputChannel":2,"mixValue":0.25},"é:3->4":{"connectionID":"é","receiveChannel":3,"outputChannel":4,"mixValue":10}})"
       R"(,"transmitRoutes":[{"source":{"kind":"coreAudioInput","deviceUID":"usb","deviceName":"Mic é","channel":2},"destination":{"kind":"connectionOutput","deviceUID":"connection-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3","deviceName":"S","channel":1}})"
       R"(,{"source":{"kind":"coreAudioInput","deviceUID":"usb","deviceName":"Mic é","channel":2},"destination":{"kind":"connectionOutput","deviceUID":"connection-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3","deviceName":"S","channel":1}}])"
       R"(,"transmitGains":{"connection-X|1":0.7})"
       R"(,"channelLabels":{"coreAudioOutput-Y-1":"Left 演","coreAudioOutput-Y-2":""})"
       R"(,"openExclusiveAccess":true,"automaticLatencyAdjustmentEnabled":false,"startupDelaySeconds":15)"
       R"(,"localConnectionStreamIDs":{"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3":4294967295,"x":0})"
       R"(,"portCheckBackendURL":"https://check.example/","autoSaveIntervalRaw":"m5","autoSaveFolderPath":"/backups/é"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeConfiguration(c.configuration).text, c.text);
  }
  // What the settings store gets: the same text with the password left out.
  std::string stored = cases[2].text;
  const std::string password = R"("password":"pw")";
  stored.replace(stored.find(password), password.size(), R"("password":"")");
  EXPECT_EQ(encodeConfiguration(everything, {.writePasswords = false}).text, stored);
}

TEST(ConnectConfigurationTest, ChannelLabelMigration) {
  using Map = std::map<std::string, std::string>;
  // The part up to and including "::" is cut out between the kind and "connection-". When the new
  // key already exists its label wins over the migrated one, and the kind is matched with exact
  // letter case, so the last map comes back unchanged.
  EXPECT_EQ(migrateLegacyChannelLabelKeys(Map{{"coreAudioInput-X::connection-U-3", "Kick"}}),
            (Map{{"coreAudioInput-connection-U-3", "Kick"}}));
  EXPECT_EQ(migrateLegacyChannelLabelKeys(
                Map{{"coreAudioInput-X::connection-U-3", "Old"}, {"coreAudioInput-connection-U-3", "New"}}),
            (Map{{"coreAudioInput-connection-U-3", "New"}}));
  EXPECT_EQ(migrateLegacyChannelLabelKeys(Map{{"coreaudioinput-X::connection-U-3", "k"}}),
            (Map{{"coreaudioinput-X::connection-U-3", "k"}}));
}

TEST(ConnectConfigurationTest, StartupDelayNormalisation) {
  // Values go to the nearest multiple of 5, so 7 gives 5 and 8 gives 10. Two limits bend this: 1
  // and 2 would round to 0 but give 5, so that a wanted delay is not lost, and results stay within
  // 0 to 60, so 1000 gives 60 and -5 gives 0.
  const std::pair<int64_t, int64_t> cases[] = {{0, 0},   {1, 5},   {4, 5},   {5, 5},    {7, 5},   {8, 10},
                                               {12, 10}, {13, 15}, {60, 60}, {61, 60}, {1000, 60}, {-5, 0}};
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizedStartupDelaySeconds(in), out);
  }
}

TEST(ConnectConfigurationTest, PortCheckAddressRule) {
  // A stored address is kept only if it has the https scheme in any letter case, a host, and no
  // user name or password before the host. It is returned exactly as stored, capitals included.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"https://check.example/api", true}, {"HTTPS://check.example", true},
      {"http://check.example", false},     {"https://", false},
      {"https:///path", false},            {"https://user:pw@check.example", false},
      {"check.example", false},            {std::nullopt, false},
  };
  for (const auto& [stored, kept] : cases) {
    SCOPED_TRACE(stored.value_or("(none)"));
    // The stored optional is dereferenced only when the case says it is kept, so the unset case is
    // not read.
    EXPECT_EQ(effectivePortCheckBackendURL(stored), kept ? *stored : std::string(builtInPortCheckBackendURL()));
    // What the site names stands in for the built-in address.
    EXPECT_EQ(effectivePortCheckBackendURL(stored, "https://site.example"), kept ? *stored : "https://site.example");
  }
}

TEST(ConnectConfigurationTest, GainsDuplicatesAndOldDefaultPort) {
  // Finite gains are clamped to 0 through 1, so 1.5 gives 1 and -1 gives 0. Infinity is dropped,
  // not clamped to 1, because it is no usable setting.
  EXPECT_EQ(appliedTransmitGains({{"a", 1.5f}, {"b", -1.0f}, {"c", 0.3f}, {"d", std::numeric_limits<float>::infinity()}}),
            (std::map<std::string, float>{{"a", 1.0f}, {"b", 0.0f}, {"c", 0.3f}}));

  std::vector<ArdvexConnection> rows(3);
  // Makes the last row a duplicate of the first. The earlier row must keep its id, and the
  // returned pair holds the old id and then the new one, so that a caller can follow the change.
  rows[2].id = rows[0].id;
  auto changed = assignFreshIDsToDuplicateRows(rows);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, rows[0].id);
  EXPECT_EQ(changed[0].second, rows[2].id);
  EXPECT_NE(rows[2].id, rows[0].id);
  EXPECT_NE(rows[2].id, rows[1].id);

  // Surrounding blanks and line breaks are ignored, but the rest must match in full: "201020" only
  // begins with the same digits as the old port.
  EXPECT_TRUE(isLegacyDefaultPortText(" 20102\n"));
  EXPECT_FALSE(isLegacyDefaultPortText("201020"));
}

}  // namespace
}  // namespace ardvex::app

namespace ardvex::app {
namespace {

TEST(ConnectConfigurationApplyTest, CrosspointsKeptOnlyForRowsAndChannels) {
  std::vector<ArdvexConnection> rows(1);
  std::string id = rows[0].id.uuidString();
  std::string lower = id;
  // The cast to unsigned char is required, because tolower is undefined for negative values and
  // char may be signed.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Channels 0 and 129 are out of range, and "default" names no row. The "keep" and "z-later"
  // entries describe the same crosspoint, and the map visits "z-later" last.
  std::map<std::string, ReceiveCrosspoint> stored = {
      {"keep", {id, 1, 2, 5}},        {"zero", {id, 0, 2, 5}},      {"high", {id, 1, 129, 5}},
      {"lower", {lower, 1, 2, 5}},    {"other", {"default", 1, 1, 5}}, {"z-later", {id, 1, 2, 9}},
  };
  auto kept = normalizedReceiveCrosspoints(stored, rows);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->first, id + ":1->2");
  EXPECT_EQ(kept.begin()->second.mixValue, 9);  // the later entry replaced it
  EXPECT_TRUE(normalizedReceiveCrosspoints(stored, {}).empty());

  // Keys that are already the ids stay; any other key, even one that only
  // looks like an id, is replaced by the crosspoint's own, wherever that
  // sorts; a later entry of the same id replaces the earlier one.
  const std::map<std::string, ReceiveCrosspoint> mixed = {
      {id + ":01->2", {id, 1, 2, 6}}, {id + ":1->2", {id, 1, 2, 5}}, {id + ":1->3", {id, 1, 3, 5}},
      {id + ":9->9", {id, 2, 2, 3}},  {"a", {id, 1, 3, 7}},            {"b", {id, 1, 1, 4}},
  };
  const std::map<std::string, ReceiveCrosspoint> normalized = {
      {id + ":1->1", {id, 1, 1, 4}},
      {id + ":1->2", {id, 1, 2, 5}},
      {id + ":1->3", {id, 1, 3, 7}},
      {id + ":2->2", {id, 2, 2, 3}},
  };
  EXPECT_EQ(normalizedReceiveCrosspoints(mixed, rows), normalized);

  // The result is keyed by Uuid instead of text. "nope" names no row, and the entry under the
  // lower-case id holds 0; neither may disturb the 7 stored for the row.
  auto ids = appliedLocalConnectionStreamIDs({{id, 7}, {"nope", 8}, {lower, 0}});
  EXPECT_EQ(ids, (std::map<Uuid, uint32_t>{{rows[0].id, 7}}));
}

}  // namespace
}  // namespace ardvex::app

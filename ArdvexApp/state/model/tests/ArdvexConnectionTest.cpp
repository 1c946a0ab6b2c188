/*
 * Checks a connection row through decoding, encoding, normalizing, its status text and its
 * equality. The larger tests are tables: each case has a name for the failure trace, an input or
 * an edit of a default row, and the expected result or a check of it. The expected numbers and
 * texts here pin down stored formats and defaults, so a change to either has to be made in both
 * places.
 */
#include "ArdvexApp/state/model/ArdvexConnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ArdvexApp/state/model/JSONFields.h"

namespace ardvex::app {
namespace {

using nlohmann::json;

TEST(ArdvexConnectionTest, EmptyObjectDecodesToDefaults) {
  auto a = decodeConnection(json::object());
  auto b = decodeConnection(json::object());
  EXPECT_NE(a.id, b.id);  // fresh ids
  // Once the ids match, comparing the whole rows shows that the other compared fields decode to
  // the same defaults each time.
  b.id = a.id;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.name, "Connection");
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.port, "32102");
  EXPECT_EQ(a.receiveAudioBufferMs, 80);
  EXPECT_EQ(a.transmitLatencyMs, 10);
  EXPECT_EQ(a.statusReason, "Not connected");
  EXPECT_FALSE(a.configIssue);
}

// Each case gives only the keys it is about. Together they show that an older key counts when the
// newer one is absent or null, that the newer one wins when both have values, and that a channel
// count is clamped to 0...128 instead of being refused.
TEST(ArdvexConnectionTest, LegacyKeysNullsAndClamps) {
  struct Case {
    const char* name;
    const char* text;
    // A plain function pointer, so the lambdas in the table cannot capture; what they check has to
    // come from the decoded row.
    void (*check)(const ArdvexConnection&);
  };
  const Case cases[] = {
      {"legacy receive", R"({"incomingEnabled": false})", [](const ArdvexConnection& c) { EXPECT_FALSE(c.receiveEnabled); }},
      {"new key wins", R"({"receiveEnabled": true, "incomingEnabled": false})",
       [](const ArdvexConnection& c) { EXPECT_TRUE(c.receiveEnabled); }},
      {"null reads legacy", R"({"receiveEnabled": null, "incomingEnabled": false})",
       [](const ArdvexConnection& c) { EXPECT_FALSE(c.receiveEnabled); }},
      {"legacy mode and latency", R"({"outgoingMode": "Voice", "outgoingLatencyMs": 20})",
       [](const ArdvexConnection& c) {
         EXPECT_EQ(c.transmitMode, TransmitStreamMode::voice);
         EXPECT_EQ(c.transmitLatencyMs, 20);
       }},
      {"channel count below", R"({"lastKnownReceiveChannelCount": -4})",
       [](const ArdvexConnection& c) { EXPECT_EQ(c.lastKnownReceiveChannelCount, 0); }},
      {"channel count above", R"({"lastKnownReceiveChannelCount": 500})",
       [](const ArdvexConnection& c) { EXPECT_EQ(c.lastKnownReceiveChannelCount, 128); }},
      {"whole double as integer", R"({"lastKnownReceiveChannelCount": 80.0})",
       [](const ArdvexConnection& c) { EXPECT_EQ(c.lastKnownReceiveChannelCount, 80); }},
      {"lower-case id", R"({"id": "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"})",
       [](const ArdvexConnection& c) { EXPECT_EQ(c.id.uuidString(), "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"); }},
      {"integer for a double", R"({"receiveAudioBufferMs": 80})",
       [](const ArdvexConnection& c) { EXPECT_EQ(c.receiveAudioBufferMs, 80.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(decodeConnection(json::parse(c.text)));
  }
}

// A value of the wrong type throws for the whole row and is not replaced by a default, unlike a
// number that is merely out of range. A count of 80.5 fails where 80.0 passes, because it is not
// whole. The last id has a trailing blank, which makes 37 characters where Uuid::parse wants 36.
TEST(ArdvexConnectionTest, WrongTypesFailTheRow) {
  const char* cases[] = {
      R"({"id": "not-a-uuid"})",       R"({"enabled": "yes"})",
      R"({"lastKnownReceiveChannelCount": 80.5})", R"({"transmitMode": 3})",
      R"({"receiveAudioBufferMs": "80"})", R"([])",
      R"({"id": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3 "})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeConnection(json::parse(text)), ConfigurationDecodeError);
  }
}

TEST(ArdvexConnectionTest, EncodeThenDecodeKeepsStoredFieldsAndResetsRuntime) {
  ArdvexConnection row;
  // The quotes in the name make the round trip depend on proper JSON escaping.
  row.name = "Studio \"B\"";
  row.host = "10.0.0.5";
  row.password = "secret";
  row.transmitMode = TransmitStreamMode::pcm24;
  row.encoderBitRate = EncoderBitRate::kbps96;
  row.receiveAudioBufferMs = 140;
  row.lastKnownReceiveChannelCount = 32;
  // This and the next two are runtime fields, set away from their defaults so that the test would
  // notice if they survived the round trip.
  row.txMbps = 3;
  row.status = ArdvexConnectionStatus::subscribed;
  row.configIssue = "x";
  std::string text;
  appendJSON(text, row, {});
  auto back = decodeConnection(json::parse(text));
  // Starts from the full row and resets just the runtime fields, so a stored field lost on the way
  // shows up as a difference.
  ArdvexConnection expected = row;
  expected.txMbps = 0;
  expected.status = ArdvexConnectionStatus::unknown;
  expected.configIssue.reset();
  EXPECT_EQ(back, expected);
  // Counts the keys written. A field added to or dropped from the stored form has to change this
  // number.
  EXPECT_EQ(json::parse(text).size(), 16u);

  std::string stored;
  // Without the password the key stays, holding an empty text, so the record keeps its shape.
  appendJSON(stored, row, {.writePassword = false});
  EXPECT_EQ(json::parse(stored)["password"], "");
}

// JSON has no form for infinity or NaN. The encoder has to report them through the flag and still
// write text that parses, with the defaults 80 and 10 in their place.
TEST(ArdvexConnectionTest, NonFiniteFieldsWriteTheirDefaults) {
  ArdvexConnection row;
  row.receiveAudioBufferMs = std::numeric_limits<double>::infinity();
  row.transmitLatencyMs = std::numeric_limits<double>::quiet_NaN();
  std::string text;
  // Starts at false so that the expectation below proves the encoder set it.
  bool nonFinite = false;
  appendJSON(text, row, {}, &nonFinite);
  EXPECT_TRUE(nonFinite);
  auto back = decodeConnection(json::parse(text));
  EXPECT_EQ(back.receiveAudioBufferMs, 80);
  EXPECT_EQ(back.transmitLatencyMs, 10);
}

// normalized() returns the adjusted row, so each case edits a default row and checks the returned
// value.
TEST(ArdvexConnectionTest, Normalized) {
  struct Case {
    const char* name;
    void (*edit)(ArdvexConnection&);
    void (*check)(const ArdvexConnection&);
  };
  // The default port becomes the empty text, even with blanks around it. Latencies go to an
  // allowed step: 7 is nearer to 5 than to 10, and the tie at 7.5 goes down to 5. The composed
  // password expects "e" plus an accent to become one character. The bell case splits its literal
  // because "\x07b" would take the b as another hexadecimal digit.
  const Case cases[] = {
      {"default port with blanks", [](ArdvexConnection& c) { c.port = " 32102 "; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.port, ""); }},
      {"other port kept", [](ArdvexConnection& c) { c.port = "9000"; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.port, "9000"); }},
      {"non-ASCII digits", [](ArdvexConnection& c) { c.port = "\u0663\u0662"; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.port, ""); }},
      {"password cut to 64", [](ArdvexConnection& c) { c.password = std::string(70, 'p'); },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.password, std::string(64, 'p')); }},
      {"password blanks and tab", [](ArdvexConnection& c) { c.password = "a b\tc"; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.password, "abc"); }},
      {"password composed", [](ArdvexConnection& c) { c.password = "e\u0301"; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.password, "\u00e9"); }},
      {"name keeps line feed", [](ArdvexConnection& c) { c.name = "a\nb"; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.name, "a\nb"); }},
      {"name loses bell", [](ArdvexConnection& c) { c.name = "a\x07" "b"; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.name, "ab"); }},
      {"host loses accent", [](ArdvexConnection& c) { c.host = "caf\u00e9"; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.host, "caf"); }},
      {"latency 7", [](ArdvexConnection& c) { c.transmitLatencyMs = 7; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.transmitLatencyMs, 5); }},
      {"latency 7.5 tie", [](ArdvexConnection& c) { c.transmitLatencyMs = 7.5; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.transmitLatencyMs, 5); }},
      {"latency 30", [](ArdvexConnection& c) { c.transmitLatencyMs = 30; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.transmitLatencyMs, 20); }},
      {"voice latency 5",
       [](ArdvexConnection& c) {
         // The mode decides which latencies are allowed: 5 is a valid result in the cases above,
         // but voice raises it to 20.
         c.transmitMode = TransmitStreamMode::voice;
         c.transmitLatencyMs = 5;
       },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.transmitLatencyMs, 20); }},
      {"buffer 3", [](ArdvexConnection& c) { c.receiveAudioBufferMs = 3; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.receiveAudioBufferMs, 5); }},
      {"buffer 30", [](ArdvexConnection& c) { c.receiveAudioBufferMs = 30; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.receiveAudioBufferMs, 20); }},
      {"buffer 80", [](ArdvexConnection& c) { c.receiveAudioBufferMs = 80; },
       [](const ArdvexConnection& c) { EXPECT_EQ(c.receiveAudioBufferMs, 80); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row for each case, so that no edit carries over into the next.
    ArdvexConnection row;
    c.edit(row);
    c.check(row.normalized());
  }
}

// Covers which source wins for the text shown to the user: an issue shows only on an enabled row
// and only when something is left after trimming; otherwise the status decides.
TEST(ArdvexConnectionTest, StatusDisplayText) {
  struct Case {
    const char* name;
    void (*edit)(ArdvexConnection&);
    const char* text;
  };
  const Case cases[] = {
      {"idle", [](ArdvexConnection&) {}, "No Connection"},
      {"blank issue", [](ArdvexConnection& c) { c.configIssue = "  "; }, "No Connection"},
      {"issue trimmed", [](ArdvexConnection& c) { c.configIssue = " Bad host\n"; }, "Bad host"},
      {"disabled hides issue",
       [](ArdvexConnection& c) {
         // The issue is set as well, to show that disabling the row hides it.
         c.enabled = false;
         c.configIssue = "Bad host";
       },
       "No Connection"},
      {"validating", [](ArdvexConnection& c) { c.status = ArdvexConnectionStatus::validating; }, "Connecting\u2026"},
      {"subscribed with both",
       [](ArdvexConnection& c) {
         // Both extras are on, which fixes their order and the middle dot between the parts.
         c.status = ArdvexConnectionStatus::subscribed;
         c.encryption = true;
         c.udpMatchEnabled = true;
       },
       "Connected \u00B7 Encryption \u00B7 UDP punching"},
      {"warning blank reason",
       [](ArdvexConnection& c) {
         // A warning whose reason is blank after trimming needs the general text instead of an
         // empty one.
         c.status = ArdvexConnectionStatus::warning;
         // Built, not assigned from "\n": g++ 12 at -O3 warns falsely
         // (-Wrestrict) about that assignment.
         c.statusReason = std::string(1, '\n');
       },
       "Connection problem"},
      {"disconnected", [](ArdvexConnection& c) { c.status = ArdvexConnectionStatus::disconnected; }, "Disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArdvexConnection row;
    c.edit(row);
    EXPECT_EQ(row.statusDisplayText(), c.text);
  }
}

TEST(ArdvexConnectionTest, EqualityAndHash) {
  ArdvexConnection a;
  // Copied so that both rows share one id and differ only in what is changed below.
  ArdvexConnection b = a;
  // The same name in two spellings, "e" with a combining accent here and the single character
  // below. Rows that compare equal must also hash alike, or lookups in unordered containers would
  // miss them.
  b.name = "Cafe\u0301";
  a.name = "Caf\u00e9";
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ArdvexConnection>{}(a), std::hash<ArdvexConnection>{}(b));
  // A runtime field takes part in equality although decoding resets it, so a changed rate makes
  // the rows differ.
  b.txMbps = 1;
  EXPECT_NE(a, b);
  EXPECT_EQ(connectionStatusFromRawValue("warning"), ArdvexConnectionStatus::warning);
  // The status lookup is exact about letter case and gives nothing on a miss.
  EXPECT_FALSE(connectionStatusFromRawValue("Warning"));
}

}  // namespace
}  // namespace ardvex::app

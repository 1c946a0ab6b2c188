/*
 * Pins the JSON the matching codec writes and the answers it accepts. Requests are compared as
 * whole strings, so member order and left-out members count. Answers go through the decoders for
 * poll, register and close, which hand back either a value or an error text. Those errors name the
 * member by its path, and the size limits are probed just past their edges.
 */
#include "ArdvexApp/state/matching/codec/UDPMatchCodec.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

// An unset optional leaves no key behind, while the candidate list is written even when empty, as
// [].
TEST(UDPMatchCodecTest, RequestsAreWrittenInRecordOrderWithoutAbsentMembers) {
  UDPMatchRegisterRequest bare;
  bare.localName = "A";
  bare.peerName = "B";
  bare.listenPort = 32102;
  EXPECT_EQ(UDPMatchCodec::encode(bare), R"({"localName":"A","peerName":"B","listenPort":32102,"candidates":[]})");

  UDPMatchRegisterRequest full = bare;
  full.clientID = "c1";
  full.passwordHash = std::string(64, 'a');
  // The second candidate has no kind, so its object ends after the port instead of carrying a
  // null.
  full.candidates = {{"192.168.1.2", 32102, "host"}, {"203.0.113.7", 40000, std::nullopt}};
  full.publicEndpoint = UDPMatchEndpoint{"203.0.113.7", 40000};
  EXPECT_EQ(UDPMatchCodec::encode(full),
            R"({"clientID":"c1","localName":"A","peerName":"B","passwordHash":")" + std::string(64, 'a') +
                R"(","listenPort":32102,"candidates":[{"host":"192.168.1.2","port":32102,"kind":"host"},)"
                R"({"host":"203.0.113.7","port":40000}],"publicEndpoint":{"host":"203.0.113.7","port":40000}})");
  // The ampersand goes out as it is, with no escape.
  EXPECT_EQ(UDPMatchCodec::encode(UDPMatchCloseRequest{"x&y"}), R"({"clientID":"x&y"})");
}

TEST(UDPMatchCodecTest, PollAnswersDecodeOnlyWithEveryMemberOfItsType) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
  };
  const std::string prefix = "UDP Match answer could not be read: ";
  // A null counts as absent: fine for "peer" and "error", but "ok is missing" for a required
  // member. Paths include list positions, as in peer.candidates.0.host. The port
  // 9223372036854775808 is 2^63, one more than int64_t holds, so it is reported as out of range
  // and not wrapped. The third row is read again after the loop by its index, so new rows belong
  // after it.
  const std::vector<Case> cases{
      {R"({"ok":true,"matched":false})", ""},
      {R"({"ok":true,"matched":false,"peer":null,"error":null,"extra":[1,{"a":2}]})", ""},
      {R"({"ok":true,"matched":true,"peer":{"name":"B","publicEndpoint":{"host":"203.0.113.7","port":40000},)"
       R"("candidates":[{"host":"192.168.1.20","port":40000,"kind":"host","x":1}],"punchAtUnixMs":1700000000000}})",
       ""},
      {R"({"matched":false})", "\"ok\" is missing"},
      {R"({"ok":null,"matched":false})", "\"ok\" is missing"},
      {R"({"ok":"true","matched":false})", "\"ok\" is not a boolean"},
      {R"({"ok":true,"matched":true,"peer":{"name":"B"}})", "\"peer.publicEndpoint\" is missing"},
      {R"({"ok":true,"matched":true,"peer":{"name":"B","publicEndpoint":{"host":"h","port":1},"punchAtUnixMs":"1"}})",
       "\"peer.punchAtUnixMs\" is not an integer"},
      {R"({"ok":true,"matched":true,"peer":{"name":"B","publicEndpoint":{"host":"h","port":1.5}}})",
       "\"peer.publicEndpoint.port\" is not an integer"},
      {R"({"ok":true,"matched":true,"peer":{"name":"B","publicEndpoint":{"host":"h","port":9223372036854775808}}})",
       "\"peer.publicEndpoint.port\" is out of range"},
      {R"({"ok":true,"matched":true,"peer":{"name":"B","publicEndpoint":{"host":"h","port":1},"candidates":[{"port":2}]}})",
       "\"peer.candidates.0.host\" is missing"},
      {R"({"ok":true,"matched":false,"error":7})", "\"error\" is not a string"},
      {"[]", "answer is not an object"},
      {"", "empty answer"},
      {"{\"ok\":tru", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto decoded = UDPMatchCodec::decodePollResponse(c.body);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(decoded.value) << decoded.error;
    } else {
      EXPECT_FALSE(decoded.value);
      EXPECT_EQ(decoded.error, prefix + c.error);
    }
  }
  // Index 2 is the row with a full peer. Its candidate also had an unknown "x", which must leave
  // no trace in the decoded record.
  const auto peer = UDPMatchCodec::decodePollResponse(cases[2].body).value->peer;
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->publicEndpoint, (UDPMatchEndpoint{"203.0.113.7", 40000}));
  EXPECT_EQ(peer->candidates, (std::vector<UDPMatchCandidate>{{"192.168.1.20", 40000, "host"}}));
  EXPECT_EQ(peer->punchAtUnixMs, 1700000000000);
}

TEST(UDPMatchCodecTest, SizeLimitsBoundTheAnswerAndItsStrings) {
  // One byte over the limit for a string the record keeps.
  const std::string longString(1025, 'x');
  auto registered = UDPMatchCodec::decodeRegisterResponse(R"({"ok":false,"error":")" + longString + "\"}");
  EXPECT_EQ(registered.error, "UDP Match answer could not be read: \"error\" is longer than 1024 bytes");
  // An unknown member may be long: the body cap bounds it.
  EXPECT_TRUE(UDPMatchCodec::decodeRegisterResponse(R"({"ok":true,"clientID":"c","pad":")" + longString + "\"}").value);
  // The padding alone is 65536 bytes, so the braces and keys around it push the body over the cap.
  const std::string huge = R"({"ok":true,"pad":")" + std::string(64 * 1024, 'x') + "\"}";
  EXPECT_EQ(UDPMatchCodec::decodeRegisterResponse(huge).error,
            "UDP Match answer could not be read: answer larger than 65536 bytes");
  // Twenty nested lists are well-formed JSON but no answer object; only the lack of a value is
  // checked, not the wording.
  EXPECT_FALSE(UDPMatchCodec::decodeRegisterResponse(std::string(20, '[') + std::string(20, ']')).value);
}

// A literal null is a valid close answer, but an empty body is not the same thing and fails.
TEST(UDPMatchCodecTest, TheCloseAnswerIsNullOrAnObjectOfBooleans) {
  EXPECT_TRUE(UDPMatchCodec::decodeCloseResponse("null").value);
  EXPECT_TRUE(UDPMatchCodec::decodeCloseResponse(R"({"ok":true,"closed":false})").value);
  EXPECT_FALSE(UDPMatchCodec::decodeCloseResponse(R"({"ok":"yes"})").value);
  EXPECT_FALSE(UDPMatchCodec::decodeCloseResponse("").value);
}

}  // namespace
}  // namespace ardvex::app

/*
 * Pins the JSON form of DirectCandidate in both directions: an object with the keys type, host and
 * port. Decoding is strict about those three, raising the JSON library's exception on a missing
 * key, a wrong type or a port outside 0 to 65535, and ignores further keys.
 */
#include "ArdvexCore/transport/DirectCandidate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ardvex::transport {
namespace {

TEST(DirectCandidateTest, RoundTripsThroughItsJSONForm) {
  const DirectCandidate candidate{"udp", "192.168.1.20", 32102};
  const nlohmann::json j = candidate;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"udp","host":"192.168.1.20","port":32102})"));
  EXPECT_EQ(j.get<DirectCandidate>(), candidate);
}

TEST(DirectCandidateTest, DecodingRequiresEveryKeyWithItsType) {
  // Each text must stay valid JSON: a parse error belongs to the same exception family and would
  // pass the check without reaching the decoder.
  const char* rejected[] = {
      R"({"host":"10.0.0.1","port":5000})",               // no type
      R"({"type":"udp","port":5000})",                     // no host
      R"({"type":"udp","host":"10.0.0.1"})",               // no port
      R"({"type":"udp","host":"10.0.0.1","port":"5000"})",  // port as text
      R"({"type":"udp","host":"10.0.0.1","port":65536})",   // would wrap to 0
      R"({"type":"udp","host":"10.0.0.1","port":-1})",
      R"({"type":"udp","host":"10.0.0.1","port":50.5})",
      R"({"type":1,"host":"10.0.0.1","port":5000})",
      R"(["udp","10.0.0.1",5000])",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_THROW(nlohmann::json::parse(text).get<DirectCandidate>(), nlohmann::json::exception);
  }
}

TEST(DirectCandidateTest, AcceptsPortBoundsAndIgnoresUnknownKeys) {
  // The outer parentheses keep the macro from splitting the braced initialiser at its commas.
  EXPECT_EQ((nlohmann::json::parse(R"({"type":"udp","host":"h","port":0,"x":1})").get<DirectCandidate>()),
            (DirectCandidate{"udp", "h", 0}));
  EXPECT_EQ((nlohmann::json::parse(R"({"type":"UDP","host":"h","port":65535})").get<DirectCandidate>()),
            (DirectCandidate{"UDP", "h", 65535}));
}

}  // namespace
}  // namespace ardvex::transport

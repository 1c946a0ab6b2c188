/*
 * Pins how makeCandidates turns host texts, one local port and reflexive endpoints into a single
 * candidate list, and how a Kind maps to and from its text. The candidate cases are rows of one
 * table, each compared as a whole list, so order counts too: hosts as given, then reflexive
 * endpoints.
 */
#include "ArdvexCore/transport/ArdvexICECandidatePolicy.h"

#include <gtest/gtest.h>

namespace ardvex::transport {
namespace {

using namespace ArdvexICECandidatePolicy;

TEST(ArdvexICECandidatePolicyTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    int localPort;
    std::vector<Endpoint> reflexive;
    std::vector<Candidate> expected;
  } cases[] = {
      {"blank and padded duplicates", {"192.168.1.5", " ", "  192.168.1.5\t"}, 32102, {},
       {{"192.168.1.5", 32102, Kind::host}}},
      {"mapped prefix dropped", {"::FFFF:10.0.0.2"}, 1, {}, {{"10.0.0.2", 1, Kind::host}}},
      {"ipv6 host keeps no brackets", {"fe80::1"}, 32102, {}, {{"fe80::1", 32102, Kind::host}}},
      {"no local port: reflexive only", {"10.0.0.2"}, 0, {{"203.0.113.7", 50000}},
       {{"203.0.113.7", 50000, Kind::srflx}}},
      {"reflexive equal to host dropped, repeats dropped",
       {"10.0.0.2"},
       32102,
       {{"10.0.0.2", 32102}, {"203.0.113.7", 50000}, {"203.0.113.7", 50000}},
       {{"10.0.0.2", 32102, Kind::host}, {"203.0.113.7", 50000, Kind::srflx}}},
      {"reflexive ports out of range", {}, 32102, {{"203.0.113.7", 70000}, {"203.0.113.7", -1}}, {}},
      {"letter case makes a different key", {"Host.example", "host.example"}, 5, {},
       {{"Host.example", 5, Kind::host}, {"host.example", 5, Kind::host}}},
      {"line break is not trimmed", {"10.0.0.2\n"}, 5, {}, {{"10.0.0.2\n", 5, Kind::host}}},
      {"empty", {}, 32102, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeCandidates(c.hosts, c.localPort, c.reflexive), c.expected);
  }
}

// The texts match exactly, letter case included: HOST gives nullopt, not Kind::host.
TEST(ArdvexICECandidatePolicyTest, KindRawValues) {
  EXPECT_EQ(kindFromRawValue("host"), Kind::host);
  EXPECT_EQ(kindFromRawValue("srflx"), Kind::srflx);
  EXPECT_EQ(kindFromRawValue("HOST"), std::nullopt);
  EXPECT_EQ(rawValue(Kind::srflx), "srflx");
}

}  // namespace
}  // namespace ardvex::transport

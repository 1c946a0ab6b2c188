#include "ArdvexCore/policies/ArdvexConnectionIdentityPolicy.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(ArdvexConnectionIdentityPolicyTest, NamesMatchAfterComposingTrimmingAndIgnoringCase) {
  struct Case {
    const char* expected;
    const char* received;
    bool match;
  } cases[] = {
      {"Studio A", " studio a\n", true},
      {"", "Anything", true},                  // an empty name matches any
      {"Desk", " \t\n", true},                 // empty once trimmed
      {"Studio", "Studio B", false},
      {"Caf\u00E9 Room", "Cafe\u0301 Room", true},  // precomposed vs decomposed accent
      {"Cafe Room", "Caf\u00E9 Room", false},        // an accent is not case
      {"\u00A0Stra\u00DFe\u2029", "STRASSE", true},  // Unicode blanks trimmed, ß folds to ss
      {"Studio  A", "Studio A", false},               // inner blanks count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " / " + c.received);
    EXPECT_EQ(ArdvexConnectionIdentityPolicy::namesMatch(c.expected, c.received), c.match);
    EXPECT_EQ(ArdvexConnectionIdentityPolicy::namesMatch(c.received, c.expected), c.match);
  }
}

TEST(ArdvexConnectionIdentityPolicyTest, NormalizedNameTrimsWithoutComposing) {
  using ArdvexConnectionIdentityPolicy::normalizedName;
  EXPECT_EQ(normalizedName(std::string("  ")), std::nullopt);
  EXPECT_EQ(normalizedName(std::string("")), std::nullopt);
  EXPECT_EQ(normalizedName(std::nullopt), std::nullopt);
  EXPECT_EQ(normalizedName(std::string(" Desk ")), "Desk");
  EXPECT_EQ(normalizedName(std::string("\nStudio A\t")), "Studio A");
  // Decomposed stays decomposed.
  EXPECT_EQ(normalizedName(std::string(" Cafe\u0301 ")), "Cafe\u0301");
}

}  // namespace
}  // namespace ardvex

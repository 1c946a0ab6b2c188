#include "ArdvexCore/policies/DecimalText.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(DecimalTextTest, ShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {7, "7.0"},
      {2.5, "2.5"},
      {19.995, "19.995"},
      {0.1, "0.1"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-3, "-3.0"},
      {120, "120.0"},
      {9007199254740991.0, "9007199254740991.0"},  // 2^53 - 1, the largest plain whole number
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e-5, "1e-05"},
      {1e22, "1e+22"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = shortestDecimalText(c.value);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(std::stod(text), c.value);
  }
}

// Regression: the unconstrained shortest form prefers exponent notation
// whenever it is shorter, so whole numbers from 100000 up lost their ".0"
// ("1e+05") and 0.0001 came out as "1e-04".
TEST(DecimalTextTest, WholeNumbersAndSmallFractionsStayPlain) {
  EXPECT_EQ(shortestDecimalText(100000), "100000.0");
  EXPECT_EQ(shortestDecimalText(60000), "60000.0");
  EXPECT_EQ(shortestDecimalText(1e15), "1000000000000000.0");
  EXPECT_EQ(shortestDecimalText(0.0001), "0.0001");
  EXPECT_EQ(shortestDecimalText(-0.00012), "-0.00012");
}

}  // namespace
}  // namespace ardvex

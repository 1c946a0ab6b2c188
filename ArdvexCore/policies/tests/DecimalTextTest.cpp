#include "ArdvexCore/policies/DecimalText.h"

#include <charconv>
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
      {9007199254740991.0, "9007199254740991.0"},  // 2^53 - 1
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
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

// Regression: below 1e-4 and from 2^53 up the text switched to exponent
// form ("… is not valid at 1e-05 ms."). Plain notation holds for every
// finite double, still with the fewest digits that read back the same.
TEST(DecimalTextTest, NeverWritesExponentForm) {
  struct Case {
    const char* name;
    double value;
    const char* text;  // nullptr: only checked to be plain and to read back
  };
  const Case cases[] = {
      {"just below 1e-4", 0.00009, "0.00009"},
      {"1e-5", 1e-5, "0.00001"},
      {"small with several digits", -1.25e-7, "-0.000000125"},
      {"2^53", 9007199254740992.0, "9007199254740992.0"},
      {"2^53 + 2", 9007199254740994.0, "9007199254740994.0"},
      {"1e20", 1e20, "100000000000000000000.0"},
      {"1e22", -1e22, "-10000000000000000000000.0"},
      {"largest double", std::numeric_limits<double>::max(), nullptr},
      {"smallest normal", std::numeric_limits<double>::min(), nullptr},
      {"smallest subnormal", -std::numeric_limits<double>::denorm_min(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = shortestDecimalText(c.value);
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_NE(text.find('.'), std::string::npos) << text;
    // from_chars, not stod: strtod reports a subnormal result as a range error.
    double readBack = 0;
    std::from_chars(text.data(), text.data() + text.size(), readBack);
    EXPECT_EQ(readBack, c.value);
  }
}

}  // namespace
}  // namespace ardvex

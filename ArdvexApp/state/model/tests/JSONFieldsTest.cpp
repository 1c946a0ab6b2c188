// The numbers of the stored configuration: whatever path writes them, the
// text is the one every earlier version wrote (the shortest that reads back
// as the same double), so old and new files compare byte for byte.

#include "ArdvexApp/state/model/JSONFields.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace ardvex::app {
namespace {

std::string reference(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value == 0 ? 0.0 : value);
  return std::string(buffer, result.ptr);
}

TEST(JSONFieldsTest, NumbersAreTheShortestTextThatReadsBack) {
  std::vector<double> values;
  // Every hundredth and thousandth across the levels' and gains' range and
  // beyond it, where some products with 100 land on a whole number and some
  // just miss.
  for (int64_t n = -1'200'000; n <= 1'200'000; ++n) values.push_back(static_cast<double>(n) / 100);
  for (int64_t n = -30'000; n <= 30'000; ++n) values.push_back(static_cast<double>(n) / 1000);
  for (double edge : {0.01, 10000.0, 9999.99, 0.1 + 0.2, 10.0 / 3, 1e-5, 1e21, 1e22, 123456789.25,
                      std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                      std::numeric_limits<double>::max(), -0.0}) {
    for (double v : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, HUGE_VAL)}) {
      if (!std::isfinite(v)) continue;
      values.push_back(v);
      values.push_back(-v);
    }
  }
  std::mt19937_64 random(26);
  while (values.size() < 2'600'000) {
    const double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
  }

  int mismatches = 0;
  for (double v : values) {
    std::string written;
    appendJSONNumber(written, v);
    const std::string expected = reference(v);
    if (written == expected) continue;
    if (++mismatches <= 5) ADD_FAILURE() << "wrote " << written << " for " << expected;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace ardvex::app

/*
 * Checks that a key built by chained add calls, from text parts and a signed number, reads back as
 * their plain concatenation, for totals below, exactly at and just past 128 bytes, and for one too
 * long before the number is added.
 */
#include "ArdvexCore/transport/StatusReportKey.h"

#include <gtest/gtest.h>

#include <string>

namespace ardvex::transport {
namespace {

TEST(StatusReportKeyTest, ComposesTextAndDecimalNumbersWhateverTheLength) {
  // 9 + 120 + 6 = 135 characters, so this part alone exceeds 128.
  const std::string longHost = "[fe80::1%" + std::string(120, 'x') + "]:5000";  // spills past the inline room
  const struct {
    const char* name;
    std::string first;
    std::string second;
    int64_t number;
    std::string expected;
  } cases[] = {
      {"short", "send-failed:", "10.0.0.2:5000", 101, "send-failed:10.0.0.2:5000:101"},
      {"an empty part and a negative number", "k:", "", -42, "k::-42"},
      // 100 + 25 + ":" + "12" = 128 bytes, the inline room; then one more.
      {"exactly the inline room", std::string(100, 'a'), std::string(25, 'b'), 12,
       std::string(100, 'a') + std::string(25, 'b') + ":12"},
      {"one past it", std::string(100, 'a'), std::string(26, 'b'), 12,
       std::string(100, 'a') + std::string(26, 'b') + ":12"},
      {"spilled from the start", "send-failed:", longHost, 90, "send-failed:" + longHost + ":90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReportKey key;
    // The test adds this colon itself, so an empty second part still leaves two in a row: "k:" +
    // "" + ":" + "-42" gives "k::-42".
    key.add(c.first).add(c.second).add(":").add(c.number);
    EXPECT_EQ(key.view(), c.expected);
  }
}

}  // namespace
}  // namespace ardvex::transport

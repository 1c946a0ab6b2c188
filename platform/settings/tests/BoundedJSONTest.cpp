// The bounded parser: the nesting limit at its edge, the parser's own
// failures, and large flat containers read as nlohmann reads them.

#include "platform/settings/BoundedJSON.h"

#include <gtest/gtest.h>

#include <string>

namespace ardvex::platform {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJSONTest, NestingLimitAndParseFailures) {
  const struct {
    const char* what;
    std::string text;
    size_t maxNesting;
    std::string error;  // empty: parsed
  } cases[] = {
      {"at the limit", nested(4), 4, ""},
      {"one beyond", nested(5), 4, "JSON nested deeper than 4 levels"},
      {"objects count too", R"({"a":{"b":{"c":[]}}})", 3, "JSON nested deeper than 3 levels"},
      {"siblings do not add up", R"([[1],[2],{"a":[3]}])", 3, ""},
      {"default limit", nested(kMaxJSONNesting), kMaxJSONNesting, ""},
      {"100000 deep", nested(100000), kMaxJSONNesting, "JSON nested deeper than 512 levels"},
      {"scalar", "7", 0, ""},
      {"no containers allowed", "[]", 0, "JSON nested deeper than 0 levels"},
      {"trailing text", "{} {}", 4, "?"},
      {"truncated", R"({"a": [1, )", 4, "?"},
      {"ill-formed UTF-8", "\"\xff\"", 4, "?"},
      {"out of double range", "1e999", 4, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BoundedJSONResult result = parseBoundedJSON(c.text, c.maxNesting);
    if (c.error.empty()) {
      ASSERT_TRUE(result.value) << result.error;
      EXPECT_EQ(*result.value, nlohmann::json::parse(c.text));
      EXPECT_TRUE(result.error.empty());
    } else {
      EXPECT_FALSE(result.value);
      if (c.error == "?") {
        EXPECT_FALSE(result.error.empty());  // the parser's own message
      } else {
        EXPECT_EQ(result.error, c.error);
      }
    }
  }
}

TEST(BoundedJSONTest, ObjectOfManyObjectsReadsWhole) {
  // The shape of a large session's crosspoints: every member kept, in key
  // order, with its own value.
  nlohmann::json expected = nlohmann::json::object();
  for (int i = 0; i < 3000; ++i) {
    // Appended rather than "k" + to_string: g++ 12 at -O3 warns (falsely)
    // that the concatenation's copy may overlap.
    std::string key = "k";
    key += std::to_string(i);
    expected[key] = {{"receiveChannel", i}, {"mix", i * 0.5}};
  }
  const BoundedJSONResult result = parseBoundedJSON(expected.dump());
  ASSERT_TRUE(result.value) << result.error;
  EXPECT_EQ(*result.value, expected);
}

}  // namespace
}  // namespace ardvex::platform

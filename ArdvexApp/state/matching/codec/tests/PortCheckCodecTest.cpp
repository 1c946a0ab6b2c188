/*
 * Feeds whole answer bodies to PortCheckCodec::decode and checks both outcomes: a value with typed
 * members, or no value and an error that names the offending member behind a fixed prefix.
 */
#include "ArdvexApp/state/matching/codec/PortCheckCodec.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

TEST(PortCheckCodecTest, DecodesTheAnswerWithTypesChecked) {
  // The unknown member "x" holds a list and is passed over.
  auto full = PortCheckCodec::decode(R"({"ok":true,"durationMs":12,"publicHost":"203.0.113.7","publicPort":32102,"x":[]})");
  ASSERT_TRUE(full.value) << full.error;
  EXPECT_TRUE(full.value->ok);
  EXPECT_EQ(full.value->durationMs, 12);
  EXPECT_EQ(full.value->publicHost, "203.0.113.7");
  EXPECT_EQ(full.value->publicPort, 32102);

  struct Case {
    std::string body;
    std::string error;
  };
  // The last body is 16385 blanks, one byte over the cap, and is refused for its size.
  const std::vector<Case> failures{
      {"{}", "\"ok\" is missing"},
      {R"({"ok":true,"durationMs":1.5})", "\"durationMs\" is not an integer"},
      {R"({"ok":false,"error":["x"]})", "\"error\" is not a string"},
      {std::string(16 * 1024 + 1, ' '), "answer larger than 16384 bytes"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const auto decoded = PortCheckCodec::decode(c.body);
    EXPECT_FALSE(decoded.value);
    EXPECT_EQ(decoded.error, "Port check answer could not be read: " + c.error);
  }
}

}  // namespace
}  // namespace ardvex::app

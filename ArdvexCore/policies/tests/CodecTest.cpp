/*
 * Checks the forms of a codec against one table: a wire number from 1 to 5, a text, and JSON.
 * Unknown numbers and texts give an empty result, while unknown JSON values throw.
 */
#include "ArdvexCore/policies/Codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ardvex {
namespace {

TEST(CodecTest, WireCodesAndRawTexts) {
  struct Case {
    Codec codec;
    uint8_t wire;
    const char* raw;
    bool pcm;
  } cases[] = {{Codec::pcm, 1, "pcm", true},
               {Codec::voice, 2, "voice", false},
               {Codec::opus, 3, "opus", false},
               {Codec::pcm16, 4, "pcm16", true},
               {Codec::pcm24, 5, "pcm24", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(wireCode(c.codec), c.wire);
    EXPECT_EQ(codecFromWireCode(c.wire), c.codec);
    EXPECT_EQ(rawValue(c.codec), c.raw);
    EXPECT_EQ(codecFromRawValue(c.raw), c.codec);
    EXPECT_EQ(isPCM(c.codec), c.pcm);
    EXPECT_EQ(nlohmann::json(c.codec), c.raw);
    EXPECT_EQ(nlohmann::json(c.raw).get<Codec>(), c.codec);
  }
  EXPECT_FALSE(codecFromWireCode(0));
  EXPECT_FALSE(codecFromWireCode(6));
  EXPECT_FALSE(codecFromRawValue("PCM"));
  // JSON carries the text and not the wire number, so 3 is rejected here although
  // codecFromWireCode(3) is opus.
  for (const nlohmann::json& bad : {nlohmann::json("flac"), nlohmann::json("Opus"), nlohmann::json(""),
                                    nlohmann::json(3), nlohmann::json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(bad.get<Codec>(), nlohmann::json::exception);
  }
}

}  // namespace
}  // namespace ardvex

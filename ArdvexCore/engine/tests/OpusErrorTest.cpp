/*
 * Pins down how raw application numbers become enum values and how library codes become error
 * text. An error is a kind with either a code or a frame count, and the accessor that does not
 * apply gives 0. Its description joins a prefix fixed by the kind to the text of codeText(),
 * except for an invalid frame size, which has a sentence of its own.
 */
#include "ArdvexCore/engine/OpusError.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <limits>
#include <string>

#include "ArdvexCore/engine/OpusApplication.h"

namespace ardvex::engine {
namespace {

TEST(OpusApplicationTest, OnlyTheLibraryConstantsMakeAnApplication) {
  // 2050 lies between accepted numbers, and 2047 and 2052 at either end, so a mere range check
  // would fail here.
  const struct {
    int32_t raw;
    std::optional<OpusApplication> expected;
  } cases[] = {
      {2048, OpusApplication::voip},  {2049, OpusApplication::audio}, {2051, OpusApplication::lowDelay},
      {2050, std::nullopt},           {2047, std::nullopt},           {2052, std::nullopt},
      {0, std::nullopt},              {-1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(opusApplicationFromRawValue(c.raw), c.expected);
  }
}

TEST(OpusErrorTest, EveryKindPrefixesTheCodeText) {
  const struct {
    OpusError error;
    const char* prefix;
  } kinds[] = {
      {OpusError::createFailed(-1), "opus_encoder_create/decoder_create failed: "},
      {OpusError::encodeFailed(-1), "opus_encode_float failed: "},
      {OpusError::decodeFailed(-1), "opus_decode_float failed: "},
      {OpusError::ctlFailed(-1), "opus_*_ctl failed: "},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.prefix);
    EXPECT_EQ(k.error.description(), std::string(k.prefix) + "invalid argument");
    EXPECT_EQ(k.error.code(), -1);
    EXPECT_EQ(k.error.frames(), 0);
  }
}

// Codes 0 to -7 carry the library's own text; for any other code the library
// says only "unknown error", so the number is written instead.
TEST(OpusErrorTest, CodeTextComesFromTheLibraryOrNamesTheNumber) {
  for (int32_t code = OPUS_OK; code >= OPUS_ALLOC_FAIL; --code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(OpusError::codeText(code).view(), opus_strerror(code));
    EXPECT_NE(OpusError::codeText(code).view(), "unknown error");
  }
  // The smallest int32 has no positive counterpart, so a conversion that negates first would
  // overflow; 1 and -8 sit just outside the library's range of 0 to -7.
  const struct {
    int32_t code;
    const char* text;
  } others[] = {
      {1, "opus error 1"},
      {-8, "opus error -8"},
      {4050, "opus error 4050"},
      {std::numeric_limits<int32_t>::min(), "opus error -2147483648"},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.code);
    EXPECT_EQ(OpusError::codeText(o.code).view(), o.text);
  }
  EXPECT_EQ(OpusError::ctlFailed(-5).description(), "opus_*_ctl failed: request not implemented");
  EXPECT_EQ(OpusError::decodeFailed(-9).description(), "opus_decode_float failed: opus error -9");
}

TEST(OpusErrorTest, InvalidFrameSizeNamesTheFramesAndTheValidSizes) {
  EXPECT_EQ(OpusError::invalidFrameSize(100).description(),
            "Frame size 100 is not a valid Opus frame (must be 120/240/480/960/1920/2880 at 48kHz)");
  // The longest number an int64 can print, 20 characters with its sign, so any fixed space for the
  // text has to hold it.
  const OpusError widest = OpusError::invalidFrameSize(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(widest.description(), "Frame size -9223372036854775808 is not a valid Opus frame (must be "
                                  "120/240/480/960/1920/2880 at 48kHz)");
  EXPECT_EQ(widest.code(), 0);
  EXPECT_EQ(widest.kind(), OpusError::Kind::invalidFrameSize);
}

}  // namespace
}  // namespace ardvex::engine

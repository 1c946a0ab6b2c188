#include "ArdvexCore/native/OpusDeepRedundancy.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ardvex::native {
namespace {

// Without the redundancy models only the parser can be made; every other
// entry point answers "unimplemented" and leaves its output alone.
TEST(OpusDeepRedundancyTest, OnlyTheStubParserExists) {
  int32_t error = -99;
  ArdvexOpusDREDDecoder* parser = opusDREDDecoderCreate(&error);
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(error, OPUS_OK);

  error = -99;
  EXPECT_EQ(opusDREDAlloc(&error), nullptr);
  EXPECT_EQ(error, OPUS_UNIMPLEMENTED);
  EXPECT_EQ(opusDREDAlloc(nullptr), nullptr);

  const uint8_t packet[] = {0xFC, 0x01, 0x02};
  EXPECT_EQ(opusDREDParse(parser, nullptr, packet, sizeof packet, 24000, 48000), OPUS_UNIMPLEMENTED);

  int decoderError = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &decoderError);
  ASSERT_NE(decoder, nullptr);
  float pcm[480];
  std::fill(std::begin(pcm), std::end(pcm), 0.25f);
  EXPECT_EQ(opusDecoderDREDDecodeFloat(decoder, nullptr, 480, pcm, 480), OPUS_UNIMPLEMENTED);
  EXPECT_EQ(pcm[0], 0.25f);
  EXPECT_EQ(pcm[479], 0.25f);
  opus_decoder_destroy(decoder);

  opusDREDDecoderDestroy(parser);
  opusDREDDecoderDestroy(nullptr);
  opusDREDFree(nullptr);
}

}  // namespace
}  // namespace ardvex::native

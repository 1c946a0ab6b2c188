#include "platform/host/AesHardwareProbe.h"

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

TEST(AesHardwareProbeTest, DecodesProcessorFeatureBits) {
  constexpr uint32_t aes = 1u << 25, pclmul = 1u << 1;
  EXPECT_TRUE(x86HasAesHardware(aes | pclmul));
  EXPECT_TRUE(x86HasAesHardware(0xFFFFFFFFu));
  EXPECT_FALSE(x86HasAesHardware(aes));     // GHASH would run in software
  EXPECT_FALSE(x86HasAesHardware(pclmul));
  EXPECT_FALSE(x86HasAesHardware(0));
  constexpr unsigned long armAes = 1ul << 3, pmull = 1ul << 4;
  EXPECT_TRUE(armHasAesHardware(armAes | pmull));
  EXPECT_FALSE(armHasAesHardware(armAes));
  EXPECT_FALSE(armHasAesHardware(pmull));
  EXPECT_FALSE(armHasAesHardware(0));
#if defined(__x86_64__)
  // The machines that build this have AES-NI; a failure here means the
  // reading of CPUID is broken, not the machine.
  EXPECT_TRUE(CpuAesHardwareProbe().hasAesHardware());
#endif
}

}  // namespace
}  // namespace ardvex::platform

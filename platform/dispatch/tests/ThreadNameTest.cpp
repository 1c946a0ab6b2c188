#include "platform/dispatch/ThreadName.h"

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

TEST(ThreadNameTest, ShortFormsAreDeterministicAndFitTheKernelLimit) {
  struct Case {
    const char* label;
    const char* expected;
  } cases[] = {
      {"Ardvex.Logger", "Ardvex.Logger"},       // fits: unchanged
      {"123456789012345", "123456789012345"},   // exactly 15 bytes
      {"Ardvex.FileLogger", "FileLogger"},      // process prefix dropped
      {"Ardvex.NativeDirectTransport.Recv.RT", "NDT.Recv.RT"},
      {"Ardvex.PCMCore.Outbound.RT", "PCMC.O.RT"},  // 16 bytes after the first abbreviation
      {"Ardvex.PCMCore.PlaybackDrain.RT", "PCMC.PD.RT"},
      {"Ardvex.audio.engine.threadpool", "a.e.threadpool"},  // no capitals: first letter
      {"Ardvex.NativeDirectTransport", "NativeDirectTra"},   // one component: cut
      {"Ardvex.\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84",  // eight 2-byte letters
       "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"},               // cut before the 8th
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string shortName = kernelThreadName(c.label);
    EXPECT_EQ(shortName, c.expected);
    EXPECT_LE(shortName.size(), kMaxKernelThreadNameBytes);
    EXPECT_EQ(kernelThreadName(c.label), shortName);
  }
}

}  // namespace
}  // namespace ardvex::platform

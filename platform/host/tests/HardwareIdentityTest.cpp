/*
 * Runs the machine ID lookup over files in a temporary directory, checking the order of the
 * candidates, the trimming and the empty outcomes.
 */
#include "platform/host/HardwareIdentity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/host/tests/TemporaryDirectory.h"

namespace ardvex::platform {
namespace {

using testing::TemporaryDirectory;
namespace fs = std::filesystem;

TEST(MachineIdFileTest, TakesTheFirstNonEmptyCandidateTrimmed) {
  TemporaryDirectory dir;
  const fs::path missing = dir.path() / "missing", empty = dir.path() / "empty", good = dir.path() / "good";
  // Only white space remains on this first line, so after trimming it counts as empty and the
  // search must go on to the next candidate.
  std::ofstream(empty) << "  \n";
  std::ofstream(good) << "0123456789abcdef0123456789abcdef\nsecond line\n";
  EXPECT_EQ(MachineIdFile({missing, empty, good}).hardwareUUID(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(MachineIdFile({missing, empty}).hardwareUUID(), std::nullopt);
  EXPECT_EQ(MachineIdFile(std::vector<fs::path>{}).hardwareUUID(), std::nullopt);
}

}  // namespace
}  // namespace ardvex::platform

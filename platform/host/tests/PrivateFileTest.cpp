/*
 * Exercises the atomic write and the bounded read against real files in a temporary directory.
 * Contents are written through one and read back through the other, while modes and directory
 * listings show what the write left on disk.
 */
#include "platform/host/PrivateFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <sys/stat.h>

#include "platform/host/tests/TemporaryDirectory.h"

namespace ardvex::platform {
namespace {

using testing::modeOf;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;

// Hidden names are listed too, so a leftover temporary, whose name starts with a dot, would show
// up. The order is unspecified, so compare whole lists only where one name is expected.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(PrivateFileTest, ReplacesAReadableFileWithAPrivateOneAndLeavesNoTemporary) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "secret.bin";
  std::ofstream(path) << "old contents";
  ::chmod(path.c_str(), 0644);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(PrivateFile::writeAtomically(path, bytes), std::nullopt);
  EXPECT_EQ(PrivateFile::read(path, 3), bytes);
  // A new inode, private from its creation; the old mode does not carry over.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"secret.bin"});
}

TEST(PrivateFileTest, AFailedWriteKeepsTheOldFileAndReportsTheError) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "missing-folder" / "secret.bin";
  // The temporary is made beside the target, so a missing parent already fails at the open, and
  // the text is the system's message for that error.
  EXPECT_EQ(PrivateFile::writeAtomically(path, std::vector<uint8_t>{1}), "No such file or directory");
  // Writing over a folder fails at the rename; the temporary is removed.
  const fs::path folder = dir.path() / "taken";
  fs::create_directory(folder);
  fs::create_directory(folder / "child");
  EXPECT_TRUE(PrivateFile::writeAtomically(folder, std::vector<uint8_t>{1}).has_value());
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
}

TEST(PrivateFileTest, ReadsAtMostTheGivenSize) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "f";
  ASSERT_EQ(PrivateFile::writeAtomically(path, std::vector<uint8_t>(61, 7)), std::nullopt);
  EXPECT_EQ(PrivateFile::read(path, 61), std::vector<uint8_t>(61, 7));
  // The read buffer holds one byte more than the limit: 61 bytes arrive for a limit of 60, which
  // proves the file too long.
  EXPECT_EQ(PrivateFile::read(path, 60), std::nullopt);  // longer than allowed: not read at all
  EXPECT_EQ(PrivateFile::read(dir.path() / "absent", 60), std::nullopt);
  // An empty file reads back as an empty vector, which callers can tell from the nothing returned
  // for an absent file.
  ASSERT_EQ(PrivateFile::writeAtomically(path, {}), std::nullopt);
  EXPECT_EQ(PrivateFile::read(path, 60), std::vector<uint8_t>{});
}

}  // namespace
}  // namespace ardvex::platform

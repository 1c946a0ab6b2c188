/*
 * Checks how the data, settings and site settings folders are derived from the environment. Each
 * test hands the lookup a reader lambda in place of the real environment, so the outcome depends
 * on the values the test sets. The data folder lookup also creates what it returns, so those tests
 * work under a TemporaryDirectory and inspect modes on disk. The settings lookups are compared as
 * paths alone, against folders that need not exist.
 */
#include "platform/host/ArdvexAppSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>

#include "platform/host/tests/TemporaryDirectory.h"

namespace ardvex::platform {
namespace {

using testing::modeOf;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;

TEST(ArdvexAppSupportTest, UsesXdgDataHomeThenHomeAndCreatesPrivateFolders) {
  TemporaryDirectory dir;
  std::map<std::string, std::string> env;
  // Captures the map by reference, so each later edit of env is what the next lookup sees. An
  // absent key reads as unset, which is different from an empty value.
  auto reader = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  env["XDG_DATA_HOME"] = (dir.path() / "xdg" / "data").string();
  env["HOME"] = (dir.path() / "home").string();
  auto folder = ArdvexAppSupport::directoryURL(reader);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir.path() / "xdg" / "data" / "Ardvex");
  EXPECT_TRUE(fs::is_directory(*folder));
  // Masking with 077 keeps the group and other bits, which must all be clear. A folder that is
  // missing fails here too, because modeOf then returns all ones.
  EXPECT_EQ(modeOf(*folder) & 077, 0u);
  // The parents made on the way must be private as well, not just the last folder.
  EXPECT_EQ(modeOf(dir.path() / "xdg") & 077, 0u);

  // A relative XDG_DATA_HOME is ignored, as the XDG base-directory convention says.
  env["XDG_DATA_HOME"] = "relative/path";
  EXPECT_EQ(ArdvexAppSupport::directoryURL(reader), dir.path() / "home" / ".local" / "share" / "Ardvex");
  env.erase("XDG_DATA_HOME");
  EXPECT_EQ(ArdvexAppSupport::directoryURL(reader), dir.path() / "home" / ".local" / "share" / "Ardvex");

  // An existing folder keeps its mode.
  const fs::path existing = dir.path() / "existing";
  fs::create_directories(existing / "Ardvex");
  ::chmod((existing / "Ardvex").c_str(), 0755);
  env["XDG_DATA_HOME"] = existing.string();
  EXPECT_EQ(ArdvexAppSupport::directoryURL(reader), existing / "Ardvex");
  EXPECT_EQ(modeOf(existing / "Ardvex"), 0755u);
}

TEST(ArdvexAppSupportTest, SettingsLiveInTheConfigFolder) {
  std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/h"}};
  auto reader = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(ArdvexAppSupport::settingsDirectory(reader), fs::path("/x/config/Ardvex"));
  env["XDG_CONFIG_HOME"] = "relative";
  EXPECT_EQ(ArdvexAppSupport::settingsDirectory(reader), fs::path("/h/.config/Ardvex"));
  env.erase("XDG_CONFIG_HOME");
  EXPECT_EQ(ArdvexAppSupport::settingsDirectory(reader), fs::path("/h/.config/Ardvex"));
  // Asking for the settings folder must compute a path and create nothing.
  EXPECT_FALSE(fs::exists("/h/.config/Ardvex"));
}

TEST(ArdvexAppSupportTest, SiteSettingsFoldersFollowXdgConfigDirs) {
  using Folders = std::vector<fs::path>;
  struct Case {
    const char* what;
    std::optional<std::string> dirs;
    Folders expected;
  };
  // The list is split at colons: "rel::/site/b:" gives "rel", "", "/site/b" and "", of which only
  // "/site/b" is absolute and kept. When no entry survives, the result is the same /etc/xdg
  // default as for an unset variable.
  const Case cases[] = {
      {"unset", std::nullopt, {"/etc/xdg/Ardvex"}},
      {"empty", "", {"/etc/xdg/Ardvex"}},
      {"in order of preference", "/site/a:/site/b", {"/site/a/Ardvex", "/site/b/Ardvex"}},
      {"relative and empty entries dropped", "rel::/site/b:", {"/site/b/Ardvex"}},
      {"only relative entries", "rel:other", {"/etc/xdg/Ardvex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = [&c](const char* name) -> std::optional<std::string> {
      return std::string(name) == "XDG_CONFIG_DIRS" ? c.dirs : std::nullopt;
    };
    EXPECT_EQ(ArdvexAppSupport::siteSettingsDirectories(reader), c.expected);
  }
}

// Regression: folders were made with mkdir(0700) alone, so a umask that
// takes owner bits (0277 leaves 0500) gave folders the owner cannot write in.
TEST(ArdvexAppSupportTest, CreatedFoldersAreExactly0700WhateverTheUmask) {
  TemporaryDirectory dir;
  auto reader = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_DATA_HOME") return (dir.path() / "a" / "b").string();
    return std::nullopt;
  };
  // The umask belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test. Each folder needs its mode corrected before its child is made:
  // an ordinary user cannot create "b" inside an "a" left at 0500.
  const mode_t previous = ::umask(0277);
  auto folder = ArdvexAppSupport::directoryURL(reader);
  ::umask(previous);
  ASSERT_TRUE(folder);
  for (const fs::path& created : {dir.path() / "a", dir.path() / "a" / "b", *folder}) {
    SCOPED_TRACE(created.string());
    EXPECT_EQ(modeOf(created), 0700u);
  }
}

TEST(ArdvexAppSupportTest, NoFolderWhenTheDataDirectoryCannotBeMade) {
  TemporaryDirectory dir;
  // A regular file where a parent folder is needed stops the creation for every user, root
  // included, which a permission bit would not.
  const fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "not a directory";
  auto reader = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_DATA_HOME") return (blocker / "data").string();
    return std::nullopt;
  };
  EXPECT_EQ(ArdvexAppSupport::directoryURL(reader), std::nullopt);
}

}  // namespace
}  // namespace ardvex::platform

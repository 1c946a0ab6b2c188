/*
 * Tests LoginItem against real files: each test that touches the disk works in its own temporary
 * folder, with small scripts as the programs to start. Covered are the choice of the config
 * folder, the status read from an autostart file, writing and removing that file, and the quoting
 * of its Exec value. The quoting is checked with fixed strings and also by reading written files
 * back through GLib and desktop-file-validate, so LoginItem's own reader is not the only judge.
 */
#include "platform/session/LoginItem.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/session/tests/TempFolder.h"

namespace ardvex::platform {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;

fs::path makeProgram(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  // The stream creates the file and closes it within this one statement, so the mode below is set
  // on a finished file.
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
  return path;
}

unsigned mode(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so a result
  // compares with 0600 directly.
  return info.st_mode & 07777;
}

// The first argument of the Exec line as the desktop reads it: GLib's key
// file string, then its shell parser.
std::optional<std::string> glibProgram(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::optional<std::string> result;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    // Requiring argc 1 makes a path that split at a blank give nothing instead of its first part.
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) result = argv[0];
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(keys);
  return result;
}

// desktop-file-validate's verdict and what it printed.
std::pair<int, std::string> validate(const fs::path& file) {
  std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  // A missing tool gives the shell's status 127, which fails the caller's check for 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// An absolute XDG value wins; an unset, empty or relative one falls back to .config under home,
// and with neither set there is no folder.
TEST(LoginItemTest, ConfigHomeFollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", fs::path("/x/config")},
      {std::nullopt, "/home/u", fs::path("/home/u/.config")},
      {"", "/home/u", fs::path("/home/u/.config")},
      {"relative/config", "/home/u", fs::path("/home/u/.config")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    EXPECT_EQ(LoginItem::configHome(c.xdg, c.home), c.expected);
  }
}

// Enabled needs an entry that is not switched off and an Exec program that can be run. A
// switched-off entry is notRegistered like a missing file, while an Exec that is missing,
// malformed or leads to nothing runnable is notFound. Keys in another group do not count.
TEST(LoginItemTest, StatusOfTheAutostartFile) {
  TempFolder home;
  ASSERT_FALSE(home.path.empty());
  auto program = makeProgram(home.path / "bin" / "ardvex");
  auto notExecutable = makeProgram(home.path / "bin" / "plain", fs::perms::owner_read | fs::perms::owner_write);
  const std::string exec = "Exec=" + LoginItem::execValue(program.string()) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    ServiceStatus expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, ServiceStatus::notRegistered},
      {"ours", "[Desktop Entry]\nType=Application\nName=Ardvex\n" + exec, ServiceStatus::enabled},
      {"hidden", "[Desktop Entry]\n" + exec + "Hidden=true\n", ServiceStatus::notRegistered},
      {"hidden false", "[Desktop Entry]\n" + exec + "Hidden=false\n", ServiceStatus::enabled},
      {"gnome off", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", ServiceStatus::notRegistered},
      {"other group", "[Desktop Entry]\n" + exec + "[Other]\nHidden=true\n", ServiceStatus::enabled},
      {"no exec", "[Desktop Entry]\nType=Application\n", ServiceStatus::notFound},
      {"program gone", "[Desktop Entry]\nExec=" + LoginItem::execValue((home.path / "bin" / "gone").string()) + "\n",
       ServiceStatus::notFound},
      {"not executable", "[Desktop Entry]\nExec=" + LoginItem::execValue(notExecutable.string()) + "\n",
       ServiceStatus::notFound},
      {"a folder", "[Desktop Entry]\nExec=" + LoginItem::execValue((home.path / "bin").string()) + "\n",
       ServiceStatus::notFound},
      {"unquoted with arguments", "[Desktop Entry]\nExec=" + program.string() + " --hidden\n", ServiceStatus::enabled},
      {"on PATH", "[Desktop Entry]\nExec=sh\n", ServiceStatus::enabled},
      {"open quote", "[Desktop Entry]\nExec=\"" + program.string() + "\n", ServiceStatus::notFound},
  };
  LoginItem item(home.path / "config", program.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case starts without a file, so the text of the case before cannot decide its status;
    // the error code takes up a failed removal without throwing.
    fs::remove(item.file(), ignored);
    if (c.text) {
      fs::create_directories(item.file().parent_path());
      std::ofstream(item.file()) << *c.text;
    }
    EXPECT_EQ(item.status(), c.expected);
  }
}

TEST(LoginItemTest, RegisterWritesAPrivateEntryAndUnregisterRemovesIt) {
  TempFolder home;
  ASSERT_FALSE(home.path.empty());
  auto program = makeProgram(home.path / "bin" / "ardvex");
  LoginItem item(home.path / "config", program.string());
  ASSERT_EQ(item.registerService(), std::nullopt);
  EXPECT_EQ(item.status(), ServiceStatus::enabled);
  EXPECT_EQ(mode(item.file()), 0600u);
  EXPECT_EQ(mode(home.path / "config"), 0700u);
  EXPECT_EQ(mode(home.path / "config" / "autostart"), 0700u);
  std::ifstream in(item.file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Ardvex\nExec=\"" + program.string() + "\"\n");
  // Writing again replaces the file; an existing folder keeps its mode.
  fs::permissions(home.path / "config", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_EQ(item.registerService(), std::nullopt);
  // 0750 is the mode set above, owner all plus group read and execute; a second registration must
  // not bring back 0700.
  EXPECT_EQ(mode(home.path / "config"), 0750u);

  EXPECT_EQ(item.unregisterService(), std::nullopt);
  EXPECT_FALSE(fs::exists(item.file()));
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  EXPECT_EQ(item.unregisterService(), std::nullopt);  // already gone
}

TEST(LoginItemTest, ExecQuotingReadsBackAsThePath) {
  TempFolder home;
  ASSERT_FALSE(home.path.empty());
  // Each name holds a character that matters inside double quotes or to the splitting of
  // arguments: blank, quote, dollar, backtick or backslash; the last name holds all five.
  const std::string names[] = {"Ardvex Live", "Ard\"vex", "Ard$HOME", "Ard`id`", "Ard\\vex", "A \"b\" $c `d` \\e"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto program = makeProgram(home.path / name / "ardvex");
    LoginItem item(home.path / "config", program.string());
    ASSERT_EQ(item.registerService(), std::nullopt);
    EXPECT_EQ(glibProgram(item.file()), program.string());
    EXPECT_EQ(item.status(), ServiceStatus::enabled);
    auto [status, output] = validate(item.file());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("error"), std::string::npos) << output;
  }
}

// Two layers of escaping stack up: quoting puts a backslash before a quote, dollar, backtick or
// backslash, and the key file format doubles each backslash. So /a"b gets two backslashes before
// its quote, and the one in /a\b becomes four. A percent sign is doubled, and a newline becomes a
// backslash and an n.
TEST(LoginItemTest, ExecValuesAgainstTheQuotingRule) {
  struct Case {
    std::string path, value;
  };
  const Case cases[] = {
      {"/usr/bin/ardvex", "\"/usr/bin/ardvex\""},
      {"/a b/ardvex", "\"/a b/ardvex\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%/ardvex", "\"/100%%/ardvex\""},
      {"/a\nb", "\"/a\\nb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LoginItem::execValue(c.path), c.value);
    EXPECT_EQ(LoginItem::execProgram(c.value), c.path);
  }
  // Broken values must give nothing instead of a guess, among them an empty one, an unclosed quote
  // and a single percent sign before a letter.
  for (const std::string bad : {"", "\"", "\"/a\\b\"", "/a%b", "\"/a\\\\qb\"", "\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(LoginItem::execProgram(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace ardvex::platform

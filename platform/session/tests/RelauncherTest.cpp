/*
 * Tests Relauncher with real process replacement. A probe program is copied into a temporary
 * folder and run in a forked child; its report file holds lines of name=value fields, the first
 * from the process as started and the second from the one after the relaunch, and the tests
 * compare them. Path resolving, checkProgram and a failing exec need no child and run in the test
 * process.
 */
#include "platform/session/Relauncher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/session/tests/TempFolder.h"

#include "platform/session/ProgramPath.h"

namespace ardvex::platform {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `program` with `arguments` in a forked child and waits (bounded) for
// the end of the process that replaces it; its exit status, or -1.
int runChild(const fs::path& program, const std::vector<std::string>& arguments) {
  // execv keeps the process id, so the parent's wait on this child also covers the program it
  // relaunches into.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a hang guard only
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child was reaped above, so a timeout leaves no zombie behind.
      return -1;
    }
    std::this_thread::yield();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the text after "name=" up to the next blank. From "fd57=0 args=a|b c", fd57 gives "0",
// while args runs to the end of the line, since arguments may hold blanks; it must therefore be
// the last field. A missing field gives an empty string.
std::string field(const std::string& line, const std::string& name) {
  auto at = line.find(name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 1;
  auto end = name == "args" ? std::string::npos : line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The probe copied to a folder whose name has a blank, a quote and a '$'.
fs::path installProbe(const fs::path& root) {
  fs::path folder = root / "Ardvex \"Live\" $HOME";
  fs::create_directories(folder);
  fs::path program = folder / "relaunch-probe";
  fs::copy_file(ARDVEX_RELAUNCH_PROBE, program);
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(RelauncherTest, RelaunchesTheSameFileWithTheSameArgumentsWithoutAShell) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  auto program = installProbe(temp.path);
  auto report = temp.path / "report";
  // The list holds a blank, shell characters, a backslash and an empty last argument, which a
  // shell or a careless split would change.
  const std::vector<std::string> arguments = {"relaunch-probe", report.string(), "plain", "a b", "'$(touch x)'",
                                              "back\\slash", ""};
  ASSERT_EQ(runChild(program, arguments), 0);
  auto lines = readLines(report);
  ASSERT_EQ(lines.size(), 2u);
  // The same inode means the same file was started again.
  EXPECT_EQ(field(lines[0], "exe-inode"), field(lines[1], "exe-inode"));
  // The report joins arguments with a bar, so the closing bar stands for the empty last one.
  EXPECT_EQ(field(lines[1], "args"), "relaunch-probe|" + report.string() + "|plain|a b|'$(touch x)'|back\\slash|");
  EXPECT_FALSE(fs::exists(temp.path / "x"));
}

TEST(RelauncherTest, AReplacedFileRelaunchesItsNewVersion) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  auto program = installProbe(temp.path);
  auto report = temp.path / "report";
  ASSERT_EQ(runChild(program, {"relaunch-probe", report.string(), "replace", "keep me"}), 0);
  auto lines = readLines(report);
  ASSERT_EQ(lines.size(), 2u);
  struct stat now {};
  ASSERT_EQ(::stat(program.c_str(), &now), 0);
  EXPECT_NE(field(lines[0], "exe-inode"), field(lines[1], "exe-inode"));
  // After the run the path leads to the replacement, so the second process must have run that
  // inode.
  EXPECT_EQ(field(lines[1], "exe-inode"), std::to_string(now.st_ino));
  EXPECT_EQ(field(lines[1], "args"), "relaunch-probe|" + report.string() + "|replace|keep me");
}

TEST(RelauncherTest, ALeakedDescriptorAndABlockedSignalDoNotCarryOver) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  auto program = installProbe(temp.path);
  auto report = temp.path / "report";
  ASSERT_EQ(runChild(program, {"relaunch-probe", report.string(), "leak"}), 0);
  auto lines = readLines(report);
  ASSERT_EQ(lines.size(), 2u);
  // The second line speaks for the relaunched process: neither the descriptor nor the blocked
  // signal may have reached it.
  EXPECT_EQ(field(lines[1], "fd57"), "0");
  EXPECT_EQ(field(lines[1], "sigterm-blocked"), "0");
}

// The suffix is dropped only if the rest names an existing file. The bare suffix is kept, as
// nothing would be left for a path.
TEST(RelauncherTest, ProgramPathTakesTheReplacementOnlyWhenItExists) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  auto there = (temp.path / "ardvex").string();
  std::ofstream(there) << "x";
  struct Case {
    std::string link, expected;
  };
  const Case cases[] = {
      {there, there},
      {there + " (deleted)", there},
      {(temp.path / "gone").string() + " (deleted)", (temp.path / "gone").string() + " (deleted)"},
      {" (deleted)", " (deleted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(programPathFromLink(c.link), c.expected);
  }
  EXPECT_FALSE(currentProgramPath().empty());
}

TEST(RelauncherTest, AProgramThatCannotRunIsRefusedBeforeAnythingChanges) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  auto plain = temp.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string path;
    int error;
  };
  // The missing file fails in stat, the folder fails the regular-file test, and the empty path is
  // answered before either.
  const Case cases[] = {{(temp.path / "missing").string(), ENOENT}, {temp.path.string(), EACCES},
                        {"", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Relauncher relauncher({"x"}, [&] { return c.path; });
    EXPECT_EQ(relauncher.checkProgram(), c.error);
  }
  if (::geteuid() != 0) {
    // This file passes stat and the type test, and the access check gives the error.
    Relauncher relauncher({"x"}, [&] { return plain.string(); });
    EXPECT_EQ(relauncher.checkProgram(), EACCES);
  }
  // A failed exec returns, with the mask as it was.
  sigset_t before, after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  // exec does not ask checkProgram, so the missing path gets as far as execv, and the mask is set
  // and put back on the way.
  Relauncher failing({"x"}, [&] { return (temp.path / "missing").string(); });
  EXPECT_EQ(failing.exec(), ENOENT);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGTERM), sigismember(&after, SIGTERM));
}

}  // namespace
}  // namespace ardvex::platform

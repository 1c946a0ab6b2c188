// The built ardvex program, run as a user runs it: offscreen on a
// pseudo-terminal, beside a private PipeWire server with the broker and the
// virtual device, in a home folder of its own.

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/PrivatePipeWire.h"

namespace {

namespace fs = std::filesystem;
constexpr int kBoundSeconds = 60;

struct Home {
  Home() {
    char pattern[] = "/tmp/ardvex-program-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Home() { fs::remove_all(path); }
  fs::path path;
};

// The program's own environment: this home, offscreen, the private
// server's runtime folder and bus (inherited), never its config folder.
void enterHome(const fs::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

struct Running {
  pid_t pid = -1;
  int output = -1;  // the terminal's master side, or the stderr pipe
};

Running startOnTerminal(const fs::path& home) {
  Running running;
  running.pid = ::forkpty(&running.output, nullptr, nullptr, nullptr);
  if (running.pid == 0) {
    enterHome(home);
    ::execl(ARDVEX_PROGRAM, ARDVEX_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return running;
}

Running startOnPipe(const fs::path& home) {
  Running running;
  int fds[2];
  if (::pipe(fds) != 0) return running;
  running.pid = ::fork();
  if (running.pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    enterHome(home);
    ::execl(ARDVEX_PROGRAM, ARDVEX_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  running.output = fds[0];
  return running;
}

// Reads `fd` into `seen` until `text` appears after `from`; the position
// after it, or npos at the bound or the end of the output.
size_t readUntil(int fd, std::string& seen, const std::string& text, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBoundSeconds);
  while (true) {
    if (auto at = seen.find(text, from); at != std::string::npos) return at + text.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string::npos;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::string::npos;
    seen.append(buffer, size_t(n));
  }
}

std::string readToEnd(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
  return all;
}

int exitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool udpPortFree(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

class ArdvexProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pipewire_.skipReason().empty()) GTEST_SKIP() << pipewire_.skipReason();
    helpers_.push_back(ardvex::test::spawn({ARDVEX_BROKER_PROGRAM}));
    helpers_.push_back(ardvex::test::spawn({ARDVEX_VDRIVER_PROGRAM}));
  }
  void TearDown() override {
    for (pid_t pid : helpers_) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static constexpr uint16_t kPort = 32102;
  ardvex::test::PrivatePipeWire pipewire_;
  std::vector<pid_t> helpers_;
};

TEST_F(ArdvexProgramTest, RunsOnATerminalAndEndsInOrderOnSigterm) {
  if (!udpPortFree(kPort)) GTEST_SKIP() << "UDP port 32102 is taken";
  Home home;
  Running first = startOnTerminal(home.path);
  ASSERT_GT(first.pid, 0);
  std::string seen;
  size_t at = readUntil(first.output, seen, "No display: Ardvex runs offscreen; its session log follows. Ctrl+C quits.", 0);
  ASSERT_NE(at, std::string::npos) << seen;
  at = readUntil(first.output, seen, "Audio thread initialized and running", at);
  ASSERT_NE(at, std::string::npos) << seen;
  at = readUntil(first.output, seen, "Audio routes updated: ", at);
  ASSERT_NE(at, std::string::npos) << seen;
  ASSERT_NE(readUntil(first.output, seen, "Socket is open and listening on UDP port 32102", 0), std::string::npos);

  // A second start only shows the first, and opens no settings of its own.
  Home other;
  Running second = startOnPipe(other.path);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(exitStatus(second.pid), 0);
  ::close(second.output);
  EXPECT_FALSE(fs::exists(other.path / "config"));

  ::kill(first.pid, SIGTERM);
  readToEnd(first.output);
  EXPECT_EQ(exitStatus(first.pid), 0);
  ::close(first.output);
  EXPECT_TRUE(udpPortFree(kPort));
}

TEST_F(ArdvexProgramTest, CopiesNothingWhenStderrIsNoTerminal) {
  if (!udpPortFree(kPort)) GTEST_SKIP() << "UDP port 32102 is taken";
  Home home;
  Running running = startOnPipe(home.path);
  ASSERT_GT(running.pid, 0);
  std::string seen;
  ASSERT_NE(readUntil(running.output, seen, "Ctrl+C quits.", 0), std::string::npos) << seen;
  // Up once the socket is taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBoundSeconds);
  while (udpPortFree(kPort) && std::chrono::steady_clock::now() < deadline) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 50);
  }
  ASSERT_FALSE(udpPortFree(kPort));
  ::kill(running.pid, SIGINT);
  seen += readToEnd(running.output);
  EXPECT_EQ(exitStatus(running.pid), 0);
  ::close(running.output);
  EXPECT_EQ(seen.find("Audio thread initialized and running"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Status: "), std::string::npos) << seen;
  EXPECT_TRUE(udpPortFree(kPort));
}

// The port the settings name is taken: the alert launch raises waits for an
// answer no one offscreen can give, and the log that tells why is on the
// terminal all the same.
TEST_F(ArdvexProgramTest, EchoesTheLogWhileAnAlertAtLaunchWaits) {
  const int holder = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin6_port));
  Home home;
  fs::create_directories(home.path / "config" / "Ardvex");
  std::ofstream(home.path / "config" / "Ardvex" / "settings.json")
      << R"({"Ardvex.Configuration.v1":"{\"udpListenPort\":\")" << port << R"(\"}"})";

  Running running = startOnTerminal(home.path);
  ASSERT_GT(running.pid, 0);
  std::string seen;
  EXPECT_NE(readUntil(running.output, seen, "Connect engine failed: UDP port " + port + " is already in use", 0),
            std::string::npos)
      << seen;
  ::kill(running.pid, SIGTERM);
  readToEnd(running.output);
  EXPECT_EQ(exitStatus(running.pid), 0);
  ::close(running.output);
  ::close(holder);
}

}  // namespace

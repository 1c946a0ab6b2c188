// The built ardvex program, run as a user runs it: offscreen on a
// pseudo-terminal, beside a private PipeWire server with the broker and the
// virtual device, in a home folder of its own.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/PrivatePipeWire.h"

extern char** environ;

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

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// gnome-keyring on the private server's bus, its "login" collection
// unlocked with the password on its input (as a desktop's login does);
// stopped and waited for at the end, by its PID.
struct Keyring {
  explicit Keyring(const fs::path& home) {
    // Its environment made before the fork: the child of a threaded
    // process only execs.
    std::vector<std::string> variables{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()};
    for (char** variable = environ; *variable; ++variable) {
      const std::string text = *variable;
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_DATA_HOME=")) variables.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--replace"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--components=secrets"), nullptr};
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(password[0], STDIN_FILENO);
      ::dup2(quiet, STDOUT_FILENO);
      ::execvpe(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(quiet);
    ::close(password[0]);
    if (::write(password[1], "test", 4) != 4) pid = -1;
    ::close(password[1]);
  }
  ~Keyring() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);  // ends it stopped or not
    ::waitpid(pid, nullptr, 0);
  }
  // Whether it took the provider's name on the bus (asked of the bus, so
  // nothing starts a keyring of the bus's own meanwhile), within the bound.
  bool owned() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBoundSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      FILE* answer = ::popen(
          "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
          "r");
      if (!answer) return false;
      const std::string text = readToEnd(fileno(answer));
      ::pclose(answer);
      if (text.find("boolean true") != std::string::npos) return true;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
    return false;
  }
  pid_t pid = -1;
};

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

// The files of `folder` whose names begin with `prefix`.
std::vector<fs::path> filesStartingWith(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// A UDP port no socket holds now, for a program that must not depend on the
// default port being free.
uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin6_port);
}

// Settings that listen on `port`, with the rows (JSON objects) given.
void writeSettings(const fs::path& home, uint16_t port, const std::string& rows = "") {
  fs::create_directories(home / "config" / "Ardvex");
  std::ofstream(home / "config" / "Ardvex" / "settings.json")
      << R"({"Ardvex.Configuration.v1":"{\"udpListenPort\":\")" << port << R"(\",\"connections\":[)" << rows
      << R"(]}"})";
}

// Ends a program the test started, by its PID.
void stop(Running& running) {
  ::kill(running.pid, SIGTERM);
  readToEnd(running.output);
  EXPECT_EQ(exitStatus(running.pid), 0);
  ::close(running.output);
}

// Regression: an identity file of another size was overwritten by the new
// identity without a line. It is kept aside, and the session log says why
// and where.
TEST_F(ArdvexProgramTest, ADamagedIdentityFileIsKeptAsideAndSaidSo) {
  Home home;
  const uint16_t port = freeUdpPort();
  writeSettings(home.path, port);
  const fs::path identity = home.path / "data" / "Ardvex" / "identity.bin";
  fs::create_directories(identity.parent_path());
  const std::string damaged(59, '\xAB');
  std::ofstream(identity, std::ios::binary) << damaged;

  Running running = startOnTerminal(home.path);
  ASSERT_GT(running.pid, 0);
  std::string seen;
  const size_t said = readUntil(running.output, seen,
                                "[Identity] error: identity file " + identity.string() +
                                    " is 59 bytes, not 60 \u2014 rotating identity; kept as " +
                                    (identity.parent_path() / "identity-unreadable-").string(),
                                0);
  EXPECT_NE(said, std::string::npos) << seen;
  const std::string listening = "[Bridge] Socket is open and listening on UDP port " + std::to_string(port);
  EXPECT_NE(readUntil(running.output, seen, listening, 0), std::string::npos) << seen;
  const auto aside = filesStartingWith(identity.parent_path(), "identity-unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), damaged);
  EXPECT_EQ(fs::file_size(identity), 60u);
  stop(running);
}

// Regression: a damaged secrets file gave no more than "Connection
// passwords could not be read from the secret store", and nothing could be
// saved after it. It is set aside whole and named with why, and the
// password it still yields is kept in the file written anew.
TEST_F(ArdvexProgramTest, ADamagedSecretsFileIsSetAsideNamedAndReadAsFarAsItCanBe) {
  Home home;
  const uint16_t port = freeUdpPort();
  writeSettings(home.path, port,
                R"({\"id\":\"0D6B3C52-7E0A-4F4B-9C1E-2A5D8F3B6E71\",\"name\":\"Studio B\",\"host\":\"192.0.2.7\"})");
  const fs::path secrets = home.path / "config" / "Ardvex" / "secrets.json";
  const std::string damaged = R"({"connection/0D6B3C52-7E0A-4F4B-9C1E-2A5D8F3B6E71":"kept-password",)"
                              R"("connection/1F2E3D4C-5B6A-4798-8877-665544332211":"cut sh)";
  std::ofstream(secrets) << damaged;
  fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);

  Running running = startOnTerminal(home.path);
  ASSERT_GT(running.pid, 0);
  std::string seen;
  const size_t said =
      readUntil(running.output, seen, "[Secrets] The secrets file " + secrets.string() + " is no JSON", 0);
  ASSERT_NE(said, std::string::npos) << seen;
  EXPECT_NE(readUntil(running.output, seen, ", 1 password read from it", said), std::string::npos) << seen;
  const std::string listening = "[Bridge] Socket is open and listening on UDP port " + std::to_string(port);
  EXPECT_NE(readUntil(running.output, seen, listening, 0), std::string::npos) << seen;
  EXPECT_EQ(seen.find("cut sh"), std::string::npos) << "no part of a secret in the log";
  EXPECT_EQ(seen.find("could not be read from the secret store"), std::string::npos) << seen;
  const auto aside = filesStartingWith(secrets.parent_path(), "secrets-unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), damaged);
  // Written anew, and kept there unless a secret provider on the bus took
  // it (which the log says).
  const std::string kept = readFile(secrets);
  const bool inFile =
      kept.find("\"connection/0D6B3C52-7E0A-4F4B-9C1E-2A5D8F3B6E71\":\"kept-password\"") != std::string::npos;
  EXPECT_TRUE(inFile || seen.find("Connection passwords moved from " + secrets.string()) != std::string::npos)
      << kept << seen;
  EXPECT_EQ(kept.find("cut sh"), std::string::npos) << kept;
  stop(running);
}

// Passwords an earlier launch left in the secrets file, and a keyring that
// does not answer (an unlock prompt nobody has answered yet): the program
// comes up without waiting for it, and the move into the keyring is logged
// once the keyring answers, the file then keeping no copy. Regression: the
// window appeared 5.5 s late, with nothing on screen.
TEST_F(ArdvexProgramTest, ComesUpWhileTheKeyringIsSilentAndMovesTheFilesPasswordsOnceItAnswers) {
  if (!udpPortFree(kPort)) GTEST_SKIP() << "UDP port 32102 is taken";
  Home home;
  const fs::path secrets = home.path / "config" / "Ardvex" / "secrets.json";
  fs::create_directories(secrets.parent_path());
  {
    std::ofstream(secrets) << R"({"connection/0D6B3C52-7E0A-4F4B-9C1E-2A5D8F3B6E71":"left in the file"})";
  }
  fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
  Keyring keyring(home.path);
  ASSERT_GT(keyring.pid, 0);
  ASSERT_TRUE(keyring.owned()) << "gnome-keyring did not start";
  ASSERT_EQ(::kill(keyring.pid, SIGSTOP), 0);

  Running running = startOnTerminal(home.path);
  ASSERT_GT(running.pid, 0);
  std::string seen;
  // The session log's line, not the status line's: the log reaches the
  // terminal in order, so every line logged before it is on the terminal.
  const size_t ready = readUntil(running.output, seen, "[Bridge] Socket is open and listening on UDP port 32102", 0);
  ASSERT_NE(ready, std::string::npos) << seen;
  // Up, with the keyring still stopped: the move's answer is still to come.
  EXPECT_EQ(seen.find("into the secret store"), std::string::npos) << seen;
  EXPECT_NE(readFile(secrets).find("left in the file"), std::string::npos);

  ASSERT_EQ(::kill(keyring.pid, SIGCONT), 0);
  EXPECT_NE(readUntil(running.output, seen,
                      "Connection passwords moved from " + secrets.string() + " into the secret store", ready),
            std::string::npos)
      << seen;
  EXPECT_EQ(readFile(secrets).find("left in the file"), std::string::npos) << "the keyring took it: out of the file";
  ::kill(running.pid, SIGTERM);
  readToEnd(running.output);
  EXPECT_EQ(exitStatus(running.pid), 0);
  ::close(running.output);
  EXPECT_TRUE(udpPortFree(kPort));
}

}  // namespace

#include "testsupport/PrivatePipeWire.h"

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/PipeWireThreadSanitizerRules.h"

extern char** environ;

namespace ardvex::test {

namespace fs = std::filesystem;
using audio::PipeWireAudioHardware;

pid_t spawn(const std::vector<std::string>& args, int stdoutFd, int stdinFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

int runToEnd(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint32_t> linksLeaving(const std::string& nodeName) {
  // "pw-link -l -I" lists each port ("  40 node:port") followed by its links
  // ("  55   |->   53 other:port", the link's ID first).
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn({"pw-link", "-l", "-I"}, fds[1]);
  close(fds[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::istringstream lines(listing);
  std::vector<uint32_t> links;
  bool fromNode = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id;
    std::string next;
    fields >> id >> next;
    if (next == "|->" || next == "|<-") {
      if (fromNode && next == "|->") links.push_back(static_cast<uint32_t>(std::stoul(id)));
    } else {
      fromNode = next.starts_with(nodeName + ":");
    }
  }
  return links;
}

bool waitForFile(const fs::path& dir, const std::string& name, int seconds) {
  const int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool found = fs::exists(dir / name);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval timeout{1, 0};
    if (select(fd + 1, &set, nullptr, nullptr, &timeout) > 0) {
      char buffer[4096];
      [[maybe_unused]] const ssize_t n = read(fd, buffer, sizeof buffer);
    }
    found = fs::exists(dir / name);
  }
  close(fd);
  return found;
}

PrivatePipeWire::PrivatePipeWire(PrivatePipeWireOptions options) {
  for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "pw-metadata", "pw-cli", "bash"}) {
    if (runToEnd({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}) != 0) {
      skipReason_ = std::string(tool) + " is not installed";
      return;
    }
  }
  // The one way a private server is started, shared with scripts/run.
  int pipeFds[2];
  int inputFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0 || pipe2(inputFds, O_CLOEXEC) != 0) {
    skipReason_ = "no pipe";
    return;
  }
  // Commands go in on its input; the end of it (this object gone, or the
  // test process killed) stops everything it started.
  scriptPid_ = spawn({"bash", ARDVEX_PRIVATE_PIPEWIRE_SCRIPT, "--commands"}, pipeFds[1], inputFds[0]);
  close(pipeFds[1]);
  close(inputFds[0]);
  commands_ = inputFds[1];
  answers_ = pipeFds[0];
  std::string output;
  bool ready = false;
  // One byte at a time: nothing after "# ready" is taken from the answers.
  char byte;
  while (!ready && read(answers_, &byte, 1) == 1) {
    output += byte;
    ready = output.ends_with("# ready\n");
  }
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    if (line.rfind("# root ", 0) == 0) root_ = line.substr(7);
    if (options.adopt && line.rfind("export ", 0) == 0) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) setenv(line.substr(7, equals - 7).c_str(), line.c_str() + equals + 1, 1);
    }
  }
  if (!ready) {
    skipReason_ = "the private PipeWire did not start: " + output;
    return;
  }
  if (!options.adopt) {
    // Ready once the session manager has published its defaults (it
    // configures the null devices' ports), asked over the socket alone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) break;
      const pid_t pid = spawn({"pw-metadata", "-r", socket(), "-n", "default"}, fds[1]);
      close(fds[1]);
      std::string said;
      char buffer[1024];
      for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
      close(fds[0]);
      if (pid > 0) waitpid(pid, nullptr, 0);
      if (said.find("Found \"default\" metadata") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    skipReason_ = "wireplumber did not publish the default metadata";
    return;
  }
  // Whatever the test starts later keeps out of the user's configuration.
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");

  std::string error;
  hardware_ = PipeWireAudioHardware::connect({}, &error);
  if (!hardware_) {
    skipReason_ = "cannot connect: " + error;
    return;
  }
  if (!hardware_->waitForMetadata("default", 10)) skipReason_ = "wireplumber did not publish the default metadata";
}

PrivatePipeWire::~PrivatePipeWire() {
  hardware_.reset();
  // The end of its input: the script stops wireplumber, pipewire and the
  // bus, and removes its folder.
  if (commands_ >= 0) close(commands_);
  if (scriptPid_ > 0) waitpid(scriptPid_, nullptr, 0);
  if (answers_ >= 0) close(answers_);
}

bool PrivatePipeWire::setSetting(const std::string& key, const std::string& value) {
  return runToEnd({"pw-metadata", "-r", socket(), "-n", "settings", "0", key, value}) == 0;
}

bool PrivatePipeWire::command(const std::string& line, const std::string& answer) {
  if (commands_ < 0 || answers_ < 0) return false;
  const std::string text = line + "\n";
  if (write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  std::string got;
  char byte;
  while (read(answers_, &byte, 1) == 1) {
    if (byte != '\n') {
      got += byte;
      continue;
    }
    if (got == answer) return true;
    if (got.starts_with("# ")) return false;
    got.clear();
  }
  return false;
}

audio::AudioDeviceID PrivatePipeWire::waitForDevice(const std::string& uid, bool input, uint32_t channels) {
  const audio::AudioPropertyAddress configuration{
      audio::AudioDeviceProperty::kStreamConfiguration,
      input ? audio::AudioPropertyScope::input : audio::AudioPropertyScope::output, 0};
  // Bounded by time, not by round trips: on a loaded machine the session
  // manager may take longer than a few hundred of them to finish a node.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    hardware_->sync();
    for (const audio::AudioDeviceID id : audio::AudioDeviceRegistry::shared().deviceIDs()) {
      if (audio::getStringProperty(id, audio::globalProperty(audio::AudioDeviceProperty::kDeviceUID)) != uid) continue;
      uint32_t size = 0;
      audio::getPropertyDataSize(id, configuration, &size);
      if (size / sizeof(uint32_t) == channels) return id;
    }
  }
  return audio::kAudioDeviceUnknown;
}

}  // namespace ardvex::test

// PipeWire's own hand-overs between its threads, which ThreadSanitizer
// cannot see; every program that runs the private server links this.
extern "C" const char* __tsan_default_suppressions() { return ardvex::audio::kPipeWireThreadSanitizerSuppressions; }
extern "C" const char* __tsan_default_options() { return ardvex::audio::kPipeWireThreadSanitizerOptions; }

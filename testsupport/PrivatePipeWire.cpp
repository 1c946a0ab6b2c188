#include "testsupport/PrivatePipeWire.h"

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/audio/PipeWireThreadSanitizerRules.h"

extern char** environ;

namespace ardvex::test {

namespace fs = std::filesystem;
using audio::PipeWireAudioHardware;

pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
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

PrivatePipeWire::PrivatePipeWire() {
  for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "pw-metadata"}) {
    if (runToEnd({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}) != 0) {
      skipReason_ = std::string(tool) + " is not installed";
      return;
    }
  }
  char pattern[] = "/tmp/ardvex-pipewire-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    skipReason_ = "no temporary folder";
    return;
  }
  root_ = pattern;
  const fs::path runtime = root_ / "run";
  const fs::path config = root_ / "config";
  fs::create_directories(config / "wireplumber" / "main.lua.d");
  fs::create_directories(runtime);
  for (const fs::path& dir : {root_, runtime, config}) chmod(dir.c_str(), 0700);
  // Without a desktop session WirePlumber 0.4 gives up at start unless the
  // portal check and the device reservation (both over the bus) are off.
  std::ofstream(config / "wireplumber" / "main.lua.d" / "90-ardvex-test.lua")
      << "default_access.properties[\"enable-flatpak-portal\"] = false\n"
      << "alsa_monitor.properties[\"alsa.reserve\"] = false\n"
      << "alsa_monitor.enabled = false\n";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  const pid_t launcher = spawn({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, pipeFds[1]);
  close(pipeFds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<size_t>(n));
    if (std::count(output.begin(), output.end(), '\n') >= 2) break;
  }
  close(pipeFds[0]);
  if (launcher > 0) waitpid(launcher, nullptr, 0);
  const auto newline = output.find('\n');
  if (newline == std::string::npos) {
    skipReason_ = "dbus-daemon did not start";
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", output.substr(0, newline).c_str(), 1);
  dbusPid_ = std::atoi(output.c_str() + newline + 1);

  pipewirePid_ = spawn({"pipewire"});
  if (pipewirePid_ < 0 || !waitForFile(runtime, "pipewire-0", 10)) {
    skipReason_ = "pipewire did not start";
    return;
  }
  wireplumberPid_ = spawn({"wireplumber"});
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
  for (const pid_t pid : {wireplumberPid_, pipewirePid_}) {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  if (dbusPid_ > 0) kill(dbusPid_, SIGTERM);
  if (!root_.empty()) fs::remove_all(root_);
}

}  // namespace ardvex::test

// PipeWire's own hand-overs between its threads, which ThreadSanitizer
// cannot see; every program that runs the private server links this.
extern "C" const char* __tsan_default_suppressions() { return ardvex::audio::kPipeWireThreadSanitizerSuppressions; }
extern "C" const char* __tsan_default_options() { return ardvex::audio::kPipeWireThreadSanitizerOptions; }

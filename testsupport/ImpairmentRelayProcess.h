#pragma once

// The ardvex-impairment-relay program run by a test: started (inside a
// network namespace when one is named) with its options, ready once it has
// said so, stopped by its PID with SIGTERM (SIGKILL when it does not go),
// its counts read from what it printed last; sent SIGTERM by the kernel
// should the test's process end first. Every wait is bounded.
// Header only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/ImpairmentRelay.h"

extern char** environ;

namespace ardvex::test {

// The options of the program for these impairments.
inline std::vector<std::string> relayArguments(const LinkImpairment& impairment, uint64_t seed) {
  const auto text = [](double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return std::string(buffer);
  };
  return {"--delay", text(impairment.delayMs), "--jitter", text(impairment.jitterMs),
          "--reorder", text(impairment.reorderFraction), "--reorder-delay", text(impairment.reorderDelayMs),
          "--loss", text(impairment.lossFraction), "--burst-loss", text(impairment.burstLossFraction),
          "--burst-length", text(impairment.burstLength), "--duplicate", text(impairment.duplicateFraction),
          "--seed", std::to_string(seed)};
}

class ImpairmentRelayProcess {
 public:
  // `program`: the built ardvex-impairment-relay; `netns`: the namespace
  // to run it in, or empty; `arguments`: its options.
  ImpairmentRelayProcess(const std::string& program, const std::string& netns, std::vector<std::string> arguments) {
    std::vector<std::string> command;
    if (!netns.empty()) command = {"ip", "netns", "exec", netns};
    // It ends with the test however the test ends (a crash, a timeout's
    // SIGKILL): setpriv asks for SIGTERM when its parent goes, then execs.
    for (const char* word : {"setpriv", "--pdeathsig", "TERM"}) command.push_back(word);
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // `ip netns exec` and setpriv each exec the next: the PID is the
    // relay's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = fds[0];
    if (pid_ < 0) return;
    const auto line = readLineStarting("# ready ", std::chrono::seconds(10));
    if (!line) return;
    unsigned a = 0;
    unsigned b = 0;
    int realtime = 0;
    if (std::sscanf(line->c_str(), "# ready a=%u b=%u realtime=%d", &a, &b, &realtime) == 3) {
      aPort_ = uint16_t(a);
      bPort_ = uint16_t(b);
      realtime_ = realtime != 0;
      ready_ = true;
    }
  }
  ~ImpairmentRelayProcess() {
    stop();
    if (output_ >= 0) ::close(output_);
  }
  ImpairmentRelayProcess(const ImpairmentRelayProcess&) = delete;
  ImpairmentRelayProcess& operator=(const ImpairmentRelayProcess&) = delete;

  // Bound and relaying; else what it printed tells why.
  bool ready() const { return ready_; }
  const std::string& printed() const { return printed_; }
  pid_t pid() const { return pid_; }
  uint16_t aPort() const { return aPort_; }
  uint16_t bPort() const { return bPort_; }
  bool realtime() const { return realtime_; }

  // Its counts now (SIGUSR1 and its answer); none when it did not answer
  // within 5 s.
  std::optional<std::pair<RelayCounts, RelayCounts>> counts() {
    if (pid_ <= 0 || stopped_) return final_;
    ::kill(pid_, SIGUSR1);
    const auto line = readLineStarting("# counts ", std::chrono::seconds(5));
    return line ? parse(*line) : std::nullopt;
  }

  // SIGTERM, its last counts (A to B, B to A) and its exit; none when it
  // printed none.
  std::optional<std::pair<RelayCounts, RelayCounts>> stop() {
    if (pid_ <= 0 || stopped_) return final_;
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    const auto line = readLineStarting("# counts ", std::chrono::seconds(10));
    int status = 0;
    bool exited = false;
    for (int look = 0; look < 1000 && !exited; ++look) {
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    exitStatus_ = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (line) final_ = parse(*line);
    return final_;
  }
  // After stop(): it ended by itself with status 0.
  bool exitedCleanly() const { return exitStatus_ == 0; }
  // After stop(): its exit status, -1 when it had to be killed.
  int exitStatus() const { return exitStatus_; }

 private:
  // The next line it prints that starts with `prefix`, read within `bound`.
  std::optional<std::string> readLineStarting(const std::string& prefix, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, int(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, size_t(n));
      printed_.append(buffer, size_t(n));
    }
  }

  static std::optional<std::pair<RelayCounts, RelayCounts>> parse(const std::string& line) {
    const auto json = nlohmann::json::parse(line.substr(std::string("# counts ").size()), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto side = [](const nlohmann::json& j) {
      RelayCounts c;
      c.received = j.value("received", uint64_t{0});
      c.forwarded = j.value("forwarded", uint64_t{0});
      c.lostAtRandom = j.value("lostAtRandom", uint64_t{0});
      c.lostInBurst = j.value("lostInBurst", uint64_t{0});
      c.reordered = j.value("reordered", uint64_t{0});
      c.duplicated = j.value("duplicated", uint64_t{0});
      c.deliveredOutOfOrder = j.value("deliveredOutOfOrder", uint64_t{0});
      c.overflowed = j.value("overflowed", uint64_t{0});
      c.kernelDropped = j.value("kernelDropped", uint64_t{0});
      c.sendFailed = j.value("sendFailed", uint64_t{0});
      c.foreign = j.value("foreign", uint64_t{0});
      return c;
    };
    return std::pair{side(json.value("aToB", nlohmann::json::object())),
                     side(json.value("bToA", nlohmann::json::object()))};
  }

  pid_t pid_ = -1;
  int output_ = -1;
  bool ready_ = false;
  bool stopped_ = false;
  int exitStatus_ = -1;
  bool realtime_ = false;
  uint16_t aPort_ = 0;
  uint16_t bPort_ = 0;
  std::string pending_;
  std::string printed_;
  std::optional<std::pair<RelayCounts, RelayCounts>> final_;
};

}  // namespace ardvex::test

#pragma once

// Two built `ardvex` programs as two studios' computers would run them: each
// in a network namespace of its own (joined to the other's by a veth pair),
// with its own home, XDG and runtime folders, no session bus, configured
// only by the settings and password files written before launch through the
// program's own storage code; both on one private PipeWire server holding
// four null devices ("A In", "A Out", "B In", "B Out"; 8 channels, or as many
// as a benchmark carries). The test's filters play a tone per channel into
// each capture device and record each playback device's monitor, all linked
// port id to port id (never through the session manager). Shared by the
// end-to-end test, the benchmark and the window test whose second row is a
// built program. The tests over impaired links put a relay between the two
// (RelayedNetwork: a third namespace between theirs) and may give each
// program a server of its own, on a clock of its own.
// Header only.

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ArdvexApp/state/ConfigurationStorage.h"
#include "ArdvexApp/state/model/ConnectConfiguration.h"
#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/SecretStore.h"
#include "platform/settings/FileSettingsStore.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"

extern char** environ;

namespace ardvex::test {

namespace fs = std::filesystem;

inline constexpr uint32_t kStudioChannels = 8;
inline constexpr double kToneAmplitude = 0.25;
// One tone per channel and side, each on a 10 Hz bin (exact over 100 ms at
// 48 kHz), none a low harmonic of another. The last two of each side lie
// above 10 kHz, where a read between samples that is not band-limited
// loses most (a cubic read at 20 ppm kept 15 kHz at 20 dB).
inline constexpr std::array<double, kStudioChannels> kToneHzA{310, 530, 770, 1130, 1570, 2110, 11030, 14830};
inline constexpr std::array<double, kStudioChannels> kToneHzB{410, 650, 890, 1270, 1730, 2390, 12170, 16910};

// The tones one side plays on `channels` channels: the tables above for 8;
// for any other count (up to 150), one tone per channel and side on 10 Hz
// bins inside one octave from 3 kHz (A on even bins, B on odd ones), so
// none is a harmonic of another.
inline std::vector<double> studioTones(bool a, uint32_t channels) {
  if (channels == kStudioChannels) {
    const auto& table = a ? kToneHzA : kToneHzB;
    return {table.begin(), table.end()};
  }
  std::vector<double> tones;
  for (uint32_t c = 0; c < channels; ++c) tones.push_back(3000.0 + 20.0 * c + (a ? 0.0 : 10.0));
  return tones;
}

// What a program's stdout said, as text, when run to its end.
inline std::string outputOf(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(args, fds[1]);
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return text;
}

// The name under which process `pid` is a client of the server the test's
// environment names, as the server lists its clients; empty when it is none.
inline std::string pipewireClientName(pid_t pid) {
  const auto objects = nlohmann::json::parse(outputOf({"pw-dump"}), nullptr, false);
  if (!objects.is_array()) return {};
  for (const auto& object : objects) {
    if (object.value("type", "") != "PipeWire:Interface:Client") continue;
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    const auto owner = props.find("application.process.id");
    if (owner == props.end()) continue;
    const std::string ownerText = owner->is_number() ? std::to_string(owner->get<int64_t>()) : owner->dump();
    if (ownerText == std::to_string(pid) || ownerText == "\"" + std::to_string(pid) + "\"") {
      return props.value("application.name", "");
    }
  }
  return {};
}

// Two network namespaces joined by a veth pair: A at 10.237.0.1, B at
// 10.237.0.2. Names carry this process's ID; both go with the object.
class NetworkPair {
 public:
  NetworkPair() {
    const std::string tag = std::to_string(::getpid());
    a_ = "ardvex-e2e-" + tag + "-a";
    b_ = "ardvex-e2e-" + tag + "-b";
    const std::string linkA = "ae2e" + tag + "a";
    const std::string linkB = "ae2e" + tag + "b";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a_},
        {"ip", "netns", "add", b_},
        {"ip", "link", "add", linkA, "netns", a_, "type", "veth", "peer", "name", linkB, "netns", b_},
        {"ip", "-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", linkA},
        {"ip", "-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", linkB},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
        {"ip", "-n", a_, "link", "set", linkA, "up"},
        {"ip", "-n", b_, "link", "set", linkB, "up"},
    };
    for (const auto& step : steps) {
      if (runToEnd(step) != 0) {
        skipReason_ = "cannot make network namespaces (" + step[1] + " " + step[2] + " " + step[3] +
                      "): root or CAP_NET_ADMIN needed";
        return;
      }
    }
  }
  ~NetworkPair() {
    runToEnd({"ip", "netns", "del", a_});
    runToEnd({"ip", "netns", "del", b_});
  }
  NetworkPair(const NetworkPair&) = delete;
  NetworkPair& operator=(const NetworkPair&) = delete;

  static constexpr const char* kAddressA = "10.237.0.1";
  static constexpr const char* kAddressB = "10.237.0.2";
  const std::string& skipReason() const { return skipReason_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_;
  std::string b_;
  std::string skipReason_;
};

// Three network namespaces in a row, A - R - B, joined by two veth pairs:
// A at 10.238.1.1 and B at 10.238.2.2 reach only R (10.238.1.2 facing A,
// 10.238.2.1 facing B), which forwards nothing by itself: whatever passes
// between A and B is what a relay in R carries. Names carry this process's
// ID; all three go with the object.
class RelayedNetwork {
 public:
  RelayedNetwork() {
    const std::string tag = std::to_string(::getpid());
    a_ = "ardvex-link-" + tag + "-a";
    r_ = "ardvex-link-" + tag + "-r";
    b_ = "ardvex-link-" + tag + "-b";
    const std::string aSide = "alk" + tag + "a";
    const std::string aFace = "alk" + tag + "ra";
    const std::string bFace = "alk" + tag + "rb";
    const std::string bSide = "alk" + tag + "b";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a_},
        {"ip", "netns", "add", r_},
        {"ip", "netns", "add", b_},
        {"ip", "link", "add", aSide, "netns", a_, "type", "veth", "peer", "name", aFace, "netns", r_},
        {"ip", "link", "add", bSide, "netns", b_, "type", "veth", "peer", "name", bFace, "netns", r_},
        {"ip", "-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", aSide},
        {"ip", "-n", r_, "addr", "add", std::string(kRelayFacingA) + "/24", "dev", aFace},
        {"ip", "-n", r_, "addr", "add", std::string(kRelayFacingB) + "/24", "dev", bFace},
        {"ip", "-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", bSide},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", r_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
        {"ip", "-n", a_, "link", "set", aSide, "up"},
        {"ip", "-n", r_, "link", "set", aFace, "up"},
        {"ip", "-n", r_, "link", "set", bFace, "up"},
        {"ip", "-n", b_, "link", "set", bSide, "up"},
    };
    for (const auto& step : steps) {
      if (runToEnd(step) != 0) {
        skipReason_ = "cannot make network namespaces (" + step[1] + " " + step[2] + " " + step[3] +
                      "): root or CAP_NET_ADMIN needed";
        return;
      }
    }
  }
  ~RelayedNetwork() {
    for (const std::string& name : {a_, r_, b_}) runToEnd({"ip", "netns", "del", name});
  }
  RelayedNetwork(const RelayedNetwork&) = delete;
  RelayedNetwork& operator=(const RelayedNetwork&) = delete;

  static constexpr const char* kAddressA = "10.238.1.1";
  static constexpr const char* kRelayFacingA = "10.238.1.2";
  static constexpr const char* kRelayFacingB = "10.238.2.1";
  static constexpr const char* kAddressB = "10.238.2.2";
  const std::string& skipReason() const { return skipReason_; }
  const std::string& a() const { return a_; }
  const std::string& relay() const { return r_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_;
  std::string r_;
  std::string b_;
  std::string skipReason_;
};

// This thread, and every thread it starts from now on, in the named
// network namespace until the object goes: a window's program runs in the
// test's own process and makes its threads and sockets after this.
class EnteredNetworkNamespace {
 public:
  explicit EnteredNetworkNamespace(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~EnteredNetworkNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  EnteredNetworkNamespace(const EnteredNetworkNamespace&) = delete;
  EnteredNetworkNamespace& operator=(const EnteredNetworkNamespace&) = delete;

  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// A home of one program: its folders, and its settings and password files.
class ProgramHome {
 public:
  ProgramHome() {
    char pattern[] = "/tmp/ardvex-studio-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* folder : {"config", "data", "state", "cache", "run"}) {
      fs::create_directories(root_ / folder);
      fs::permissions(root_ / folder, fs::perms::owner_all);
    }
  }
  ~ProgramHome() { fs::remove_all(root_); }
  ProgramHome(const ProgramHome&) = delete;
  ProgramHome& operator=(const ProgramHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path settingsFolder() const { return root_ / "config" / "Ardvex"; }

  // The configuration and the rows' passwords, stored as the program
  // stores them: the settings file and, without a secret service, the
  // password file beside it. Anything stored before is replaced.
  void write(const app::ConnectConfiguration& configuration) {
    fs::remove_all(settingsFolder());
    {
      platform::FileSettingsStore settings(settingsFolder());
      app::ConfigurationStorage storage(settings, settingsFolder(), [](const std::string&) {});
      storage.save(configuration);
      storage.markFirstRunComplete();
      settings.flush();
    }
    platform::FileSecretStore secrets(settingsFolder() / "secrets.json");
    for (const auto& row : configuration.connections) {
      if (!row.password.empty()) secrets.write(platform::connectionSecretAccount(row.id.uuidString()), row.password);
    }
  }

 private:
  fs::path root_;
};

// One running program on a pseudo-terminal (where it echoes its status line
// and session log), read into `seen` on a thread of its own so that the
// program never waits for the test to read.
class RunningProgram {
 public:
  // `pipewireRuntime`: the server's runtime folder, found through
  // PIPEWIRE_RUNTIME_DIR (the program's own XDG_RUNTIME_DIR is its home's).
  // `cpus`: the cores the program runs on (a benchmark's measuring cores),
  // set in the child before it execs; any core when absent.
  RunningProgram(const std::string& program, const std::string& netns, const ProgramHome& home,
                 const fs::path& pipewireRuntime, const std::string& lang,
                 std::optional<cpu_set_t> cpus = std::nullopt) {
    // Everything the child needs is made before the fork: it only execs.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      static const char* kDropped[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
                                       "LANG", "LANGUAGE", "HOME", "QT_QPA_PLATFORM"};
      if (name.starts_with("LC_") || name.starts_with("XDG_") ||
          std::any_of(std::begin(kDropped), std::end(kDropped), [&](const char* d) { return name == d; })) {
        continue;
      }
      environment.push_back(text);
    }
    const fs::path& root = home.root();
    environment.push_back("HOME=" + root.string());
    environment.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    environment.push_back("XDG_DATA_HOME=" + (root / "data").string());
    environment.push_back("XDG_STATE_HOME=" + (root / "state").string());
    environment.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    environment.push_back("PIPEWIRE_RUNTIME_DIR=" + pipewireRuntime.string());
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("LANG=" + lang);
    std::vector<std::string> args = {"ip", "netns", "exec", netns, program};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* ip = "/usr/sbin/ip";
    if (::access(ip, X_OK) != 0) ip = "/sbin/ip";
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // Ends with the test however the test ends (a crash, a timeout's
      // SIGKILL): an orphan would hold its port and its devices' links.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ::_exit(126);
      if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) ::_exit(126);
      ::execve(ip, argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { readAll(); });
  }
  ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until `text` appears at or after `from` in what the program
  // wrote; the position after it, or nothing when the bound passed first
  // (or the program ended).
  std::optional<size_t> waitFor(const std::string& text, std::chrono::milliseconds bound, size_t from = 0) {
    std::unique_lock lock(mutex_);
    size_t at = std::string::npos;
    changed_.wait_for(lock, bound, [&] {
      at = seen_.find(text, from);
      return at != std::string::npos || ended_;
    });
    at = seen_.find(text, from);
    if (at == std::string::npos) return std::nullopt;
    return at + text.size();
  }
  std::string seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t seenSize() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Still running (not ended, not killed).
  bool alive() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // Every thread's stack as gdb reads them (empty without gdb, or once the
  // program has ended): what a program that stopped answering was doing,
  // taken before the test's end stops it.
  std::string threadStacks() {
    if (!alive()) return {};
    return outputOf({"gdb", "-nx", "-batch", "-p", std::to_string(pid_), "-ex", "thread apply all bt"});
  }
  // SIGTERM, then its exit status (SIGKILL after 30 s of waiting).
  int stop() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int tries = 0; tries < 3000; ++tries) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited_ = true;
          exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        exitStatus_ = -1;
      }
    }
    if (reader_.joinable()) reader_.join();
    if (terminal_ >= 0) {
      ::close(terminal_);
      terminal_ = -1;
    }
    return exitStatus_;
  }

 private:
  void readAll() {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      seen_.append(buffer, size_t(n));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int terminal_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string seen_;
  bool ended_ = false;
};

// A studio's configuration: its local name, one row to the other studio
// (all 8 channels patched 1:1 both ways), its devices by node name.
struct StudioConfig {
  std::string localName;
  std::string peerName;
  std::string peerAddress;
  std::string password;
  std::string captureNode;
  std::string playbackNode;
  app::TransmitStreamMode mode = app::TransmitStreamMode::pcm24;
  double latencyMs = 10;
  // The row's receive buffer: fixed at receiveBufferMs, or automatic.
  double receiveBufferMs = 80;
  bool receiveBufferAuto = false;
  uint32_t channels = kStudioChannels;
  // Each side keeps its own row identity; the files name it.
  app::Uuid rowID = app::Uuid::random();
};

inline app::ConnectConfiguration configurationOf(const StudioConfig& studio) {
  app::ConnectConfiguration c;
  c.localName = studio.localName;
  c.engineEnabled = true;
  c.incomingSampleRate = app::ConnectSampleRate::rate48000;
  c.outgoingSampleRate = app::ConnectSampleRate::rate48000;
  c.selectedInputDeviceUID = studio.captureNode;
  c.selectedOutputDeviceUID = studio.playbackNode;
  app::ArdvexConnection row;
  row.id = studio.rowID;
  row.name = studio.peerName;
  row.host = studio.peerAddress;
  row.port = "";  // the default port, in each studio's own namespace
  row.password = studio.password;
  row.encryption = true;
  row.transmitMode = studio.mode;
  row.transmitLatencyMs = studio.latencyMs;
  row.receiveAudioBufferMs = studio.receiveBufferMs;
  row.receiveBufferAutoEnabled = studio.receiveBufferAuto;
  c.connections = {row};
  std::map<std::string, app::ReceiveCrosspoint> crosspoints;
  std::vector<devices::InternalRoute> routes;
  const std::string routeID = "connection-connect-" + studio.rowID.uuidString();
  using Kind = devices::InternalAudioEndpoint::Kind;
  for (int64_t channel = 1; channel <= studio.channels; ++channel) {
    app::ReceiveCrosspoint crosspoint;
    crosspoint.connectionID = studio.rowID.uuidString();
    crosspoint.receiveChannel = channel;
    crosspoint.outputChannel = channel;
    crosspoint.mixValue = 10;
    crosspoints.emplace(crosspoint.id(), crosspoint);
    routes.push_back({{Kind::coreAudioInput, studio.captureNode, studio.captureNode, channel},
                      {Kind::connectionOutput, routeID, "Connection Connect", channel}});
  }
  c.receiveCrosspoints = crosspoints;
  c.transmitRoutes = routes;
  return c;
}

// Where and how a StudioDevices is made.
struct StudioDeviceOptions {
  uint32_t channels = kStudioChannels;
  // Which studios' devices this server holds (both, or one when each
  // program has a server of its own).
  bool a = true;
  bool b = true;
  // The server's socket (PrivatePipeWire::socket()); empty for the one the
  // process adopted.
  std::string remote;
  // The node.group the null devices join: a TestGraphDriver's, whose clock
  // then drives them and everything linked to them. Empty: each null
  // device drives its own.
  std::string group;
  // The tones each studio plays, one per channel; empty for studioTones.
  std::vector<double> tonesA;
  std::vector<double> tonesB;
};

// The four devices of `channels` channels (or one studio's two), the tone
// writers (studioTones, or the options' tones) and the readers of what is
// played, made on the server as it is now (again after it restarted). Up to
// the adapter's 64 channels the devices are null devices, the writers play
// into them and the readers record their monitors; past it (a null device's
// channel map is cut to 64) the writers and readers themselves pose as the
// capture and playback devices, one mono port per channel as the virtual
// device has them.
class StudioDevices {
 public:
  static constexpr const char* kAIn = "ardvex-e2e-a-in";
  static constexpr const char* kAOut = "ardvex-e2e-a-out";
  static constexpr const char* kBIn = "ardvex-e2e-b-in";
  static constexpr const char* kBOut = "ardvex-e2e-b-out";

  // `recordSeconds`: how much each reader holds after a rewind.
  explicit StudioDevices(double recordSeconds, uint32_t channels = kStudioChannels)
      : StudioDevices(recordSeconds, [&] {
          StudioDeviceOptions options;
          options.channels = channels;
          return options;
        }()) {}
  StudioDevices(double recordSeconds, StudioDeviceOptions options)
      : channels_(options.channels), options_(std::move(options)) {
    const uint32_t channels = channels_;
    maker_ = std::make_unique<NodeMaker>(options_.remote);
    if (!maker_->ok()) {
      problem_ = "the test cannot reach the server";
      return;
    }
    const auto frames = size_t(recordSeconds * 48000);
    const std::vector<double> tonesA = options_.tonesA.empty() ? studioTones(true, channels) : options_.tonesA;
    const std::vector<double> tonesB = options_.tonesB.empty() ? studioTones(false, channels) : options_.tonesB;
    const auto filters = [&](const char* aIn, const char* aOut, const char* bIn, const char* bOut, bool posing) {
      if (options_.a) {
        tonesA_ = std::make_unique<TestFilter>(*maker_, aIn, TestFilter::Kind::sineWriter, channels,
                                               posing ? "Audio/Source" : nullptr, 0, TestSines{tonesA, kToneAmplitude});
        heardA_ = std::make_unique<TestFilter>(*maker_, aOut, TestFilter::Kind::reader, channels,
                                               posing ? "Audio/Sink" : nullptr, frames);
      }
      if (options_.b) {
        tonesB_ = std::make_unique<TestFilter>(*maker_, bIn, TestFilter::Kind::sineWriter, channels,
                                               posing ? "Audio/Source" : nullptr, 0, TestSines{tonesB, kToneAmplitude});
        heardB_ = std::make_unique<TestFilter>(*maker_, bOut, TestFilter::Kind::reader, channels,
                                               posing ? "Audio/Sink" : nullptr, frames);
      }
    };
    if (channels > kAdapterChannels) {
      filters(kAIn, kAOut, kBIn, kBOut, true);
      return;
    }
    nullDevices_ = true;
    std::vector<std::pair<std::string, std::string>> extra;
    if (!options_.group.empty()) extra = {{"node.group", options_.group}, {"priority.driver", "1000"}};
    if (options_.a) {
      maker_->nullDevice(kAIn, "Audio/Source/Virtual", int(channels), "E2E A In", extra);
      maker_->nullDevice(kAOut, "Audio/Sink", int(channels), "E2E A Out", extra);
    }
    if (options_.b) {
      maker_->nullDevice(kBIn, "Audio/Source/Virtual", int(channels), "E2E B In", extra);
      maker_->nullDevice(kBOut, "Audio/Sink", int(channels), "E2E B Out", extra);
    }
    maker_->sync();
    filters("ardvex-e2e-a-tones", "ardvex-e2e-a-heard", "ardvex-e2e-b-tones", "ardvex-e2e-b-heard", false);
    // Ports appear in the registry a little after their nodes: look until
    // every one is there.
    std::map<std::string, uint32_t> outputs;
    std::map<std::string, uint32_t> inputs;
    for (int look = 0; look < 100; ++look) {
      outputs = ports("-o");
      inputs = ports("-i");
      if (portsPresent(outputs, inputs)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!portsPresent(outputs, inputs)) {
      problem_ = "the devices' and filters' ports did not all appear";
      return;
    }
    for (uint32_t c = 1; c <= channels; ++c) {
      const std::string aux = "AUX" + std::to_string(c - 1);
      if (options_.a) {
        link(outputs, "ardvex-e2e-a-tones:out_" + std::to_string(c), inputs, std::string(kAIn) + ":input_" + aux);
        link(outputs, std::string(kAOut) + ":monitor_" + aux, inputs, "ardvex-e2e-a-heard:in_" + std::to_string(c));
      }
      if (options_.b) {
        link(outputs, "ardvex-e2e-b-tones:out_" + std::to_string(c), inputs, std::string(kBIn) + ":input_" + aux);
        link(outputs, std::string(kBOut) + ":monitor_" + aux, inputs, "ardvex-e2e-b-heard:in_" + std::to_string(c));
      }
    }
  }
  // The test's clients leave; the null devices, made to linger, are
  // destroyed by name.
  ~StudioDevices() {
    tonesA_.reset();
    tonesB_.reset();
    heardA_.reset();
    heardB_.reset();
    if (maker_ && maker_->ok() && !serverGone_ && nullDevices_) {
      for (const char* node : {kAIn, kAOut, kBIn, kBOut}) {
        if ((node == kAIn || node == kAOut) ? !options_.a : !options_.b) continue;
        runToEnd(withRemote({"pw-cli", "destroy", node}));
      }
    }
    maker_.reset();
  }
  StudioDevices(const StudioDevices&) = delete;
  StudioDevices& operator=(const StudioDevices&) = delete;

  // The server stopped under them: nothing is left to destroy there.
  void serverGone() { serverGone_ = true; }
  // Links two ports of this server named "node:port"; false when either
  // is not there or the link is refused.
  bool linkPorts(const std::string& from, const std::string& to) {
    const auto outputs = ports("-o");
    const auto inputs = ports("-i");
    if (!outputs.contains(from) || !inputs.contains(to)) return false;
    return runToEnd(withRemote({"pw-link", std::to_string(outputs.at(from)), std::to_string(inputs.at(to))})) == 0;
  }
  NodeMaker& maker() { return *maker_; }
  // Empty when everything is made and linked.
  const std::string& problem() const { return problem_; }
  TestFilter& heard(bool a) { return a ? *heardA_ : *heardB_; }
  TestFilter& tones(bool a) { return a ? *tonesA_ : *tonesB_; }
  uint32_t channels() const { return channels_; }

 private:
  // A PipeWire tool's command line, aimed at this server.
  std::vector<std::string> withRemote(std::vector<std::string> command) const {
    if (!options_.remote.empty()) command.insert(command.begin() + 1, {"-r", options_.remote});
    return command;
  }
  // "<id> <node>:<port>" per port of one direction, as pw-link lists them.
  std::map<std::string, uint32_t> ports(const char* direction) const {
    std::map<std::string, uint32_t> found;
    std::istringstream lines(outputOf(withRemote({"pw-link", "-I", direction})));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      uint32_t id = 0;
      std::string name;
      if (fields >> id >> name) found[name] = id;
    }
    return found;
  }
  bool portsPresent(const std::map<std::string, uint32_t>& outputs,
                    const std::map<std::string, uint32_t>& inputs) const {
    for (uint32_t c = 1; c <= channels_; ++c) {
      const std::string aux = "AUX" + std::to_string(c - 1);
      for (const bool a : {true, false}) {
        if (a ? !options_.a : !options_.b) continue;
        const std::string side = a ? "a" : "b";
        if (!outputs.contains("ardvex-e2e-" + side + "-tones:out_" + std::to_string(c)) ||
            !outputs.contains(std::string(a ? kAOut : kBOut) + ":monitor_" + aux) ||
            !inputs.contains(std::string(a ? kAIn : kBIn) + ":input_" + aux) ||
            !inputs.contains("ardvex-e2e-" + side + "-heard:in_" + std::to_string(c))) {
          return false;
        }
      }
    }
    return true;
  }
  // By port id: one port to one port, whatever the session manager thinks.
  void link(const std::map<std::string, uint32_t>& outputs, const std::string& from,
            const std::map<std::string, uint32_t>& inputs, const std::string& to) {
    if (runToEnd(withRemote({"pw-link", std::to_string(outputs.at(from)), std::to_string(inputs.at(to))})) != 0) {
      problem_ = "cannot link " + from + " to " + to;
    }
  }

  // The most channels a null device keeps.
  static constexpr uint32_t kAdapterChannels = 64;

  uint32_t channels_;
  StudioDeviceOptions options_;
  bool nullDevices_ = false;
  std::string problem_;
  bool serverGone_ = false;
  std::unique_ptr<NodeMaker> maker_;
  std::unique_ptr<TestFilter> tonesA_;
  std::unique_ptr<TestFilter> tonesB_;
  std::unique_ptr<TestFilter> heardA_;
  std::unique_ptr<TestFilter> heardB_;
};

}  // namespace ardvex::test

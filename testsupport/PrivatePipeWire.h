#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/PipeWireAudioHardware.h"

namespace ardvex::test {

// Runs a program with the test's environment; its PID, or -1.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1, int stdinFd = -1);
// Runs a program to its end: its exit status, or -1.
int runToEnd(const std::vector<std::string>& args);
// The global IDs of every link leaving the output ports of the node of
// that node.name; empty when there are none or they could not be read.
// (Destroy them in one go, NodeMaker::destroy: the server reuses IDs, so a
// link made after some were taken may carry a taken one's ID.)
std::vector<uint32_t> linksLeaving(const std::string& nodeName);
// Blocks until `name` exists in `dir` (inotify, no polling), up to a bound.
bool waitForFile(const std::filesystem::path& dir, const std::string& name, int seconds);

struct PrivatePipeWireOptions {
  // The server becomes this process's: XDG_RUNTIME_DIR and XDG_CONFIG_HOME
  // point at its folders and our audio layer (one per process) connects
  // to it. Off, the process's environment is left alone and the server is
  // reached only through socket() (a test running one server per program).
  bool adopt = true;
};

// A private PipeWire server for tests: its own runtime, state and config
// folders (0700), its own session bus, pipewire and wireplumber, started by
// scripts/private-pipewire (the one that scripts/run uses too), and our
// audio layer connected to it. It points XDG_RUNTIME_DIR and XDG_CONFIG_HOME of this
// process at its folders, so whatever the test starts later finds it (and
// nothing of the user's session). Stops exactly what it started.
class PrivatePipeWire {
 public:
  explicit PrivatePipeWire(PrivatePipeWireOptions options = {});
  ~PrivatePipeWire();
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // Empty when the server runs; else why the tests should skip.
  const std::string& skipReason() const { return skipReason_; }
  // Our audio layer on it (adopted servers only).
  audio::PipeWireAudioHardware& hardware() { return *hardware_; }
  // Our audio layer's connection closed and its devices unpublished, for a
  // test whose program under test connects the layer itself (the registry
  // is the process's one).
  void releaseHardware() { hardware_.reset(); }
  // The device of that UID (a node.name) once it lists `channels` channels
  // on its input or output side, server round trips apart;
  // kAudioDeviceUnknown when it does not within 10 s.
  audio::AudioDeviceID waitForDevice(const std::string& uid, bool input, uint32_t channels);
  // The private XDG_RUNTIME_DIR.
  std::filesystem::path runtimeDirectory() const { return root_ / "run"; }
  // The server's socket: a remote name any client (pw-link -r, a context's
  // remote.name) reaches it by, whatever its environment says.
  std::string socket() const { return (root_ / "run" / "pipewire-0").string(); }
  // Sets one of the server's settings ("clock.force-quantum", ...) in its
  // "settings" metadata; true when pw-metadata did.
  bool setSetting(const std::string& key, const std::string& value);
  // Where the private pipewire and wireplumber keep their state (the
  // defaults and stream volumes the session manager remembers).
  std::filesystem::path stateDirectory() const { return root_ / "state"; }

  // The server goes (pipewire and wireplumber end; whatever was made on it
  // is gone) and comes back empty, or only its session manager restarts.
  // True once the script says it is done. After a stop, hardware() has
  // lost its server for good.
  bool stopServer() { return command("stop-server", "# stopped"); }
  bool startServer() { return command("start-server", "# started"); }
  bool restartSessionManager() { return command("restart-session-manager", "# restarted"); }

 private:
  bool command(const std::string& line, const std::string& answer);

  std::string skipReason_;
  std::filesystem::path root_;
  pid_t scriptPid_ = -1;  // scripts/private-pipewire, which started the rest
  int commands_ = -1;     // the script's input: one command a line
  int answers_ = -1;      // its output, after "# ready"
  std::unique_ptr<audio::PipeWireAudioHardware> hardware_;
};

}  // namespace ardvex::test

// Starting the connections: the listen port check, the startup delay with
// its one-second countdown, a changed listen port, and the texts of a
// failed start.

#include <cerrno>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/ConnectConfiguration.h"
#include "platform/text/LocalizedSearch.h"

namespace ardvex::app {
namespace {

std::string countdownText(int64_t seconds) {
  return "Delaying Connect Startup... " + std::to_string(seconds) + " s remaining";
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  return platform::localizedCaseInsensitiveContains(text, needle);
}

}  // namespace

// An invalid port ends in the error state before a running countdown is touched. Otherwise that
// countdown is cancelled silently, since a new state follows at once. A delayed start does not
// carry preserveAudio: the countdown ends in beginConnect(false).
void BridgeAppState::startConnection(bool useStartupDelay, bool preserveAudio) {
  assertGuiThread();
  if (!validatedUDPListenPort(true)) {
    blockConnectionStart();
    return;
  }
  cancelStartupDelay(false);
  if (useStartupDelay && startupDelaySeconds() >= 1) {
    startStartupDelay(startupDelaySeconds());
  } else {
    beginConnect(preserveAudio);
  }
}

void BridgeAppState::startStartupDelay(int64_t seconds) {
  assertGuiThread();
  const int64_t delay = normalizedStartupDelaySeconds(seconds);
  // Normalizing can bring the delay down to zero, and then the cycle begins right away.
  if (delay == 0) {
    beginConnect(false);
    return;
  }
  startupDelayTask_.reset();
  // Only cancelled: the reconnect schedule still knows it had one.
  if (reconnectTask_) reconnectTask_.reset();
  setReconnectGivenUp(false);
  setConnectionState(ConnectionState::connecting);
  setRoute(BridgeRoute::checking);
  setHalStatusText("Waiting");
  // Set before the countdown runs: its last tick connects only while this flag is still up.
  setStartupDelayActive(true);
  setStartupDelayRemainingSeconds(delay);
  setStatusText(countdownText(delay));
  logStatus("Delaying Connect Startup... " + std::to_string(delay) + " s");
  startupDelayCountdown(delay);
}

// Each tick arms the next one with one second less. A delay of 3 shows 3, 2 and 1, one step each,
// and connects when the third step ends.
void BridgeAppState::startupDelayCountdown(int64_t remaining) {
  if (startupDelayActive()) {
    setStartupDelayRemainingSeconds(remaining);
    setStatusText(countdownText(remaining));
  }
  // The timer dies with this object and with every cancel, so a tick never
  // runs after either.
  startupDelayTask_ = platform_.scheduler->singleShot(kStartupDelayStep, [this, remaining] {
    if (remaining >= 2) {
      startupDelayCountdown(remaining - 1);
      return;
    }
    if (!startupDelayActive()) {
      startupDelayTask_.reset();
      return;
    }
    startupDelayTask_.reset();
    setStartupDelayActive(false);
    setStartupDelayRemainingSeconds(0);
    logStatus("Startup delay complete");
    beginConnect(false);
  });
}

void BridgeAppState::cancelStartupDelay(bool resetStatus) {
  assertGuiThread();
  // Read before the lines below clear both signs of a running delay.
  const bool wasRunning = startupDelayActive() || startupDelayTask_ != nullptr;
  startupDelayTask_.reset();
  setStartupDelayActive(false);
  setStartupDelayRemainingSeconds(0);
  // Callers that set a state of their own next pass false; only a cancel that ends the start goes
  // back to idle, and only if a delay was running.
  if (!wasRunning || !resetStatus) return;
  setConnectionState(ConnectionState::idle);
  setRoute(BridgeRoute::disconnected);
  setHalStatusText("Idle");
  setStatusText("Startup delay cancelled");
  logStatus("Startup delay cancelled");
}

// Restarts on the new port if the engine runs on another one, or if the last start failed. After a
// failure on 5000, choosing 5001 restarts at once, while entering 5000 again just saves.
void BridgeAppState::applyUDPListenPortChange() {
  assertGuiThread();
  auto port = validatedUDPListenPort(true);
  if (!port) return;
  saveConfiguration();
  const std::string text = std::to_string(*port);
  if (isRunning()) {
    if (activeMediaListenPort_ == port) {
      logStatus("UDP listen port unchanged at " + text + "; engine restart skipped");
      return;
    }
  } else {
    // A start that failed on its port ("already in use", or no port at
    // all) told the user to choose another one: the port chosen is tried
    // at once, or the connections would wait for a relaunch. Idle (the
    // user's own stop), or the port the failed start tried, starts nothing.
    const bool startFailed = connectionState() == ConnectionState::error && engineEnabled();
    if (!startFailed || failedStartListenPort_ == port) return;
  }
  logStatus("UDP listen port changed to " + text + "; restarting engine");
  setStatusText("Restarting on UDP " + text + "...");
  // The old cycle is taken down first, so its socket and audio do not overlap the new start.
  disconnectEngine(false);
  restartConnections(false);
}

// Connects without the startup delay. An invalid port at entry returns before the enabled flag or
// the configuration is touched; if the check after saving fails, the start is blocked with the
// error state.
void BridgeAppState::restartConnections(bool preserveAudio) {
  if (!validatedUDPListenPort(true)) return;
  setEngineEnabled(true);
  saveConfiguration();
  if (!validatedUDPListenPort(true)) {
    blockConnectionStart();
    return;
  }
  cancelStartupDelay(false);
  beginConnect(preserveAudio);
}

void BridgeAppState::blockConnectionStart() {
  // No port was tried, so none is remembered: after this the next valid port chosen counts as new
  // and is attempted.
  failedStartListenPort_.reset();
  setConnectionState(ConnectionState::error);
  setRoute(BridgeRoute::disconnected);
  logStatus("Connection start blocked: Invalid UDP Port.");
}

// Recognises a failure by its error code or, for an exception that carries none, by the number or
// wording in its text. 48 and 22 are the macOS values of the two codes. Other texts pass through
// unchanged, audio failures among them, since failConnectEngine sends both kinds here.
std::string BridgeAppState::socketStartFailureText(const std::exception& error) const {
  const std::string description = error.what();
  int code = 0;
  if (const auto* socketError = dynamic_cast<const transport::NativeTransportSocketError*>(&error)) {
    code = socketError->code();
  }
  if (code == EADDRINUSE || description.find("error 48") != std::string::npos ||
      containsIgnoringCase(description, "address already in use")) {
    return "UDP port " + std::to_string(effectiveUDPListenPort()) +
           " is already in use. Close the other app using it, or choose another port on both computers.";
  }
  if (code == EINVAL || description.find("error 22") != std::string::npos ||
      containsIgnoringCase(description, "invalid argument")) {
    return "UDP socket could not start with the selected network settings. Choose Any interface, or "
           "refresh/select another active IPv4 interface.";
  }
  return description;
}

// Chooses the alert title from the wording of the failure text, ignoring case, so rewording those
// messages can change the title. The first match wins: "Capture Device does not support this
// sample rate" gives "Capture Sample Rate Not Supported".
std::string BridgeAppState::audioStartFailureTitle(const std::string& text) {
  auto has = [&](std::string_view needle) { return containsIgnoringCase(text, needle); };
  auto side = [&](const char* playback, const char* capture, const char* neither) {
    // Playback is checked first, so a text naming both devices gets the playback title.
    if (has("Playback Device")) return std::string(playback);
    if (has("Capture Device")) return std::string(capture);
    return std::string(neither);
  };
  if (has("does not support") && has("sample")) {
    return side("Playback Sample Rate Not Supported", "Capture Sample Rate Not Supported", "Sample Rate Not Supported");
  }
  if (has("could not switch") && has("Sample Rate")) {
    return side("Playback Sample Rate Failed", "Capture Sample Rate Failed", "Sample Rate Failed");
  }
  if (has("same audio device") && has("same Sample Rate")) return "Sample Rates Must Match";
  return "Ardvex Connection Error";
}

}  // namespace ardvex::app

// One connect cycle: fresh session material and a clean slate
// (beginConnect), then the transport, the audio runtime and the first
// handshake of every active row (connectEngine).

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/RuntimeAuditFlag.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"

namespace ardvex::app {
namespace {

// An enabled row with both directions off is no work: it gets no handshake and does not count as
// active.
bool isActive(const ArdvexConnection& row) { return row.enabled && (row.receiveEnabled || row.transmitEnabled); }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string result;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) result += separator;
    result += items[i];
  }
  return result;
}

}  // namespace

bool BridgeAppState::hasEnabledWork() const {
  for (const auto& row : connections()) {
    if (isActive(row)) return true;
  }
  return false;
}

// Computed once and then served from the cache, with the active peers of that moment stored beside
// it. A selected interface yields its one address; without one the advertised interfaces are
// listed, and a plain scan fills in when there are none.
std::vector<std::string> BridgeAppState::advertisedLocalAddresses() const {
  if (advertisedLocalAddressesCache_) return *advertisedLocalAddressesCache_;
  advertisedLocalAddressesPeers_ = activePeerIPv4Addresses();
  // The cache is created first and filled through the reference, so both returns below leave it
  // complete.
  auto& addresses = advertisedLocalAddressesCache_.emplace();
  if (auto selected = selectedNetworkInterface()) {
    addresses.push_back(selected->address);
    return addresses;
  }
  auto interfaces = advertisedNetworkInterfaces();
  if (interfaces.empty()) interfaces = NetworkInterfaceScanner::scan(*platform_.interfaces, platform_.serviceNames);
  for (const auto& info : interfaces) addresses.push_back(info.address);
  return addresses;
}

// The order matters: key and nonce exist before connectEngine sends the first handshakes, and what
// the last cycle left in the tables is dropped before the filter is built from them. The states
// are set to connecting before the start, so a failure in connectEngine can overwrite them with
// its error.
void BridgeAppState::beginConnect(bool preserveAudio) {
  assertGuiThread();
  // A failing random generator leaves the material empty: no handshake goes
  // out without it (and encrypted rows are refused as lacking it).
  sessionPrivateKey_ = platform::X25519PrivateKey::generate();
  // Cleared before the check, so a failed generation cannot leave the previous cycle's public key
  // behind without its private key.
  sessionPublicKeyData_.reset();
  if (sessionPrivateKey_) {
    const auto& key = sessionPrivateKey_->publicKey();
    sessionPublicKeyData_.emplace(key.begin(), key.end());
  } else {
    platform_.systemLog(platform::SystemLog::Level::error, "beginConnect: X25519 key generation failed");
  }
  sessionHandshakeNonce_.reset();
  if (auto nonce = wire::NativeHandshakeV2::makeNonce()) {
    sessionHandshakeNonce_.emplace(nonce->begin(), nonce->end());
  } else {
    platform_.systemLog(platform::SystemLog::Level::error, "beginConnect: handshake nonce generation failed");
  }
  // A new nonce restarts every row's sequence at 0. The peers' replay
  // windows stay: a recorded handshake or BYE must not act again after
  // this side's restart (wake, network change).
  tables_.controlHandshakeSequenceByConnectionID.clear();
  // The previous cycle's sessions go together with the private key just replaced.
  tables_.secureSessionByConnectionID.clear();
  // This cycle takes the place of a pending reconnect, which would otherwise start another one on
  // top of it.
  reconnectTask_.reset();
  setReconnectGivenUp(false);
  setConnectionState(ConnectionState::connecting);
  setRoute(BridgeRoute::checking);
  setHalStatusText("Connecting");
  setLocalDeviceSampleRateConverted(false);
  tables_.forgetCycle(preserveAudio);
  refreshAudioFilter();
  saveConfiguration();
  if (auto row = selectedConnection()) publishSelectedConnectionState(*row);
  connectEngine(preserveAudio);
}

// The transport comes up first, then the audio, then the rows. A failure in either start ends in
// failConnectEngine and returns, so no row is marked validating and no handshake is sent without a
// working socket.
void BridgeAppState::connectEngine(bool preserveAudio) {
  assertGuiThread();
  scheduleOneSecondTimer(watchdogTimer_, &BridgeAppState::watchdogTick);
  // Audio is kept only if it is really running; a request to preserve a stopped engine becomes a
  // full audio start.
  const bool audioKept = preserveAudio && engine_->isRunning();
  size_t activeCount = 0;
  for (const auto& row : connections()) activeCount += isActive(row) ? 1 : 0;
  const uint16_t port = effectiveUDPListenPort();
  logRuntimeAudit("engine-start", {auditFlag("enabledWork", hasEnabledWork()),
                                   "connections=" + std::to_string(activeCount), "udp=" + std::to_string(port),
                                   auditFlag("preserveAudio", audioKept)});
  if (!audioKept) {
    stopAudioEngine();
    resetLastAppliedRouteCaches();
  }

  const auto selected = selectedNetworkInterface();
  const std::string label = selected ? selected->displayName() : std::string("Any");
  const auto addresses = advertisedLocalAddresses();
  transport::ListenConfiguration configuration;
  // A selected interface ties the socket to its address and name. Without one these fields keep
  // their defaults, and the full address list is still advertised.
  if (selected) {
    configuration.advertisedHost = selected->address;
    configuration.bindHost = selected->address;
    configuration.boundInterfaceBSDName =
        NetworkInterfaceScanner::bindableInterfaceName(*platform_.interfaces, selected->name);
  }
  configuration.advertisedHosts = addresses;
  configuration.listenPort = port;
  configuration.interfaceName = label;
  // A port test started during the startup delay may hold this port with
  // its probe transport: the live socket takes over, the test goes on.
  releaseProbeTransportsOnPort(port);
  try {
    transport_->start(std::move(configuration));
  } catch (const std::exception& e) {
    failConnectEngine(e, audioKept);
    return;
  }
  if (!selected) logStatus("Network interface Any: advertising " + joined(addresses, ", "));
  // Recorded only once the socket is open: applyUDPListenPortChange compares against it to skip a
  // needless restart.
  activeMediaListenPort_ = port;
  refreshAudioFilter();
  if (!audioKept) {
    try {
      startAudioRuntime();
    } catch (const std::exception& e) {
      failConnectEngine(e, audioKept);
      return;
    }
  }
  setHalStatusText("Started");
  scheduleOneSecondTimer(latencyProbeTimer_, &BridgeAppState::latencyProbeTick);

  auto rows = connections();
  bool anyActive = false;
  for (auto& row : rows) {
    if (!isActive(row)) continue;
    anyActive = true;
    // A row with a configuration issue keeps its status and reason instead of claiming to wait for
    // a handshake that startConnectionInitiators will not send.
    if (row.configIssue && !row.configIssue->empty()) continue;
    row.status = ArdvexConnectionStatus::validating;
    row.statusReason = "Waiting for handshake";
  }
  setConnections(std::move(rows));
  // The socket stays open without active rows; only the initiators are left out.
  if (!anyActive) {
    const std::string text = "Listening on UDP " + std::to_string(port) + "; no enabled connections";
    setStatusText(text);
    logStatus(text);
    refreshConnectionConfigIssues();
  } else {
    refreshConnectionConfigIssues();
    startConnectionInitiators(port);
  }
  // The cycle's own lines came after the audio runtime's: without a server
  // the line would read as if audio were on its way, so it ends on why not.
  if (!audioKept && !audioServerAvailable_) setStatusText(audioServerUnavailableText());
}

// Sends the first message of every usable row and counts those rows. A row that cannot start is
// logged and passed over, so one bad entry does not hold back the others.
void BridgeAppState::startConnectionInitiators(uint16_t port) {
  size_t started = 0;
  const auto rows = connections();
  for (const auto& row : rows) {
    if (!isActive(row)) continue;
    const std::string label = row.name.empty() ? std::string("Connection") : row.name;
    if (auto issue = connectionConfigIssue(row)) {
      logStatus("Connection " + label + " skipped: " + *issue);
      continue;
    }
    // Name matching finds its own endpoints, so these rows skip the host and port checks below.
    if (row.udpMatchEnabled) {
      startUDPMatch(row);
      ++started;
      logStatus("UDP Match initiator: " + row.name);
      continue;
    }
    const std::string host = normalizedHost(row.host);
    if (host.empty()) {
      logStatus("Connection " + label + " skipped: Ardvex IP is empty");
      continue;
    }
    const auto peerPort = parseUDPPort(row.port);
    if (!peerPort) {
      logStatus("Connection " + (row.name.empty() ? host : row.name) + " skipped: invalid UDP Port");
      continue;
    }
    // Marked before anything can be sent there, as name matching marks its
    // candidates: until its handshake an encrypted row sends no audio.
    if (row.encryption) {
      transport_->setEndpointEncryptionRequired(wire::EndpointKeyFormat::endpointKey(host, *peerPort), true);
    }
    // The transport learns the endpoint before the first message to it is sent.
    transport_->addRemoteCandidate(transport::DirectCandidate{std::string(transport::DirectCandidate::kUDPType), host, *peerPort});
    sendControlMessage(row, monotonicSeconds(), false);
    ++started;
    logStatus("Connection initiator: " + row.name + " " + host + ":" + std::to_string(*peerPort));
  }
  // With every row passed over there is nobody to greet: neither the broadcast nor the resend loop
  // starts, while the socket keeps listening.
  if (started == 0) {
    setStatusText("Listening on UDP " + std::to_string(port) + "; no valid Connection Ardvex IPs");
    return;
  }
  setStatusText("Connecting " + std::to_string(started) + " connection" + (started == 1 ? "" : "s") +
                "; listening on UDP " + std::to_string(port));
  broadcastControlMessage();
  restartTask(handshakeTask_, std::chrono::milliseconds(0), [this] { handshakeResendLoop(); });
}

// A failing stop is logged and goes no further, because failConnectEngine calls this while already
// handling another error and must still finish its cleanup.
void BridgeAppState::stopAudioEngine() {
  try {
    engine_->stop();
  } catch (const std::exception& e) {
    logStatus(std::string("Audio engine stop failed: ") + e.what());
  }
}

// Undoes a partial start. Audio that was kept across the reconnect goes on playing; audio
// belonging to this start is stopped and exclusive access given back.
void BridgeAppState::failConnectEngine(const std::exception& error, bool audioKept) {
  stopLatencyProbing();
  transport_->stop();
  if (!audioKept) {
    stopAudioEngine();
    releaseExclusiveAccess();
  }
  // Remembered so that applyUDPListenPortChange retries when another port is chosen, but not when
  // the same one is entered again.
  failedStartListenPort_ = effectiveUDPListenPort();
  setConnectionState(ConnectionState::error);
  setRoute(BridgeRoute::disconnected);
  setHalStatusText("Error");
  const std::string text = socketStartFailureText(error);
  auto rows = connections();
  for (auto& row : rows) {
    // connectEngine marks its rows after both starts have succeeded, so a row found validating
    // here was already so before that step. Rows in other states keep their reason.
    if (row.status != ArdvexConnectionStatus::validating) continue;
    row.status = ArdvexConnectionStatus::disconnected;
    row.statusReason = text;
  }
  setConnections(std::move(rows));
  setStatusText(text);
  logStatus("Connect engine failed: " + text);
  showAlert(audioStartFailureTitle(text), text);
}

}  // namespace ardvex::app

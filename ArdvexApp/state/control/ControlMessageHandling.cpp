// Every received control message passes fixed gates before it may change
// anything: hairpin, identity, protocol version, freshness, password proof,
// replay, encryption setting, BYE, stragglers, source endpoint, expected
// name, endpoint presence. Only then does it bind the peer's stream, learn
// its endpoint, install the secure session and move the row's status.
//
// Before the replay gate nothing is authenticated: a refusal there only
// reports (once per run of one reason against a row, with the run's count
// when it ends; and at most once per reason per second) and marks a row
// whose two-way control is not confirmed; it purges nothing, so a forged
// datagram cannot tear a live connection down.

#include <chrono>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/PeerText.h"
#include "ArdvexCore/policies/ArdvexConnectionIdentityPolicy.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

using Level = platform::SystemLog::Level;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Kept without the characters that turn text around or split it: they
// would reach the window and any line built from the labels.
PeerChannelLabels peerLabels(const std::map<int, std::string>& labels) {
  PeerChannelLabels kept;
  for (const auto& [channel, text] : labels) kept.emplace_hint(kept.end(), channel, peerTextWithoutUnsafeCharacters(text));
  return kept;
}

}  // namespace

void BridgeAppState::handleControlMessage(const wire::NativeControlMessage& message,
                                          const std::optional<std::string>& endpointKey) {
  assertGuiThread();
  // Only an authenticated message is a sign of the peer's life.
  if (!runControlGates(message, endpointKey)) return;
  if (auto id = connectionIDForStreamID(message.streamID)) touchConnectionActivity(*id);
}

void BridgeAppState::reportUnauthenticatedRefusal(std::optional<size_t> index, const std::string& reason,
                                                  const std::string& statusText, const std::string& logLine,
                                                  const std::optional<std::string>& source) {
  const double now = monotonicSeconds();
  if (index) {
    const auto& row = connections()[*index];
    // A live row is not the business of a message nobody vouched for; what
    // was tried against it, and from where, is (a reason without a line
    // of its own is logged elsewhere).
    if (isTwoWayControlConfirmed(row.id, now)) {
      const std::string from = source.value_or("an unknown endpoint");
      if (!logLine.empty() && sourceLog_.admit(from, reason, now)) {
        logStatus("Connection " + row.name + " stays connected: refused a control message from " + from + " \u2014 " +
                  reason);
      }
      return;
    }
    const Uuid id = row.id;
    if (row.status != ArdvexConnectionStatus::warning || row.statusReason != reason) {
      auto changed = row;
      changed.status = ArdvexConnectionStatus::warning;
      changed.statusReason = reason;
      changed.clearLiveFigures();
      storeRow(*index, std::move(changed));
    }
    setStatusText(statusText);
    if (logLine.empty()) return;
    // A peer retrying with a wrong password is one state, said once; its
    // count follows when the state changes.
    auto noted = refusalRuns_.note(id, reason, logLine);
    if (noted.ended) reportEndedRefusalRun(*noted.ended);
    if (!noted.began) return;
  }
  if (!logLine.empty() && refusalLog_.admit(reason, now)) logStatus(logLine);
}

void BridgeAppState::endRefusalRun(const Uuid& id) {
  if (auto ended = refusalRuns_.end(id)) reportEndedRefusalRun(*ended);
}

void BridgeAppState::reportEndedRefusalRun(const RefusalRuns::Run& run) {
  if (run.count < 2 || !refusalLog_.admit(run.reason + " ended", monotonicSeconds())) return;
  logStatus(run.line + ": " + std::to_string(run.count) + " times in all, until now");
}

bool BridgeAppState::runControlGates(const wire::NativeControlMessage& message,
                                     const std::optional<std::string>& endpointKey) {
  const std::string localName = effectiveLocalName();
  const std::string streamName = platform::trimmingWhitespaceAndNewlines(message.streamName);
  // 1. This computer's own handshake, hairpinned back.
  if (!localName.empty() && platform::caseInsensitiveEquals(streamName, localName)) {
    platform_.systemLog(Level::debug, "handleControlMessage: ignored hairpinned self-handshake");
    return false;
  }
  const std::string name = displayablePeerName(message.streamName, kPeerNameDisplayLimit);

  // 3. Identity.
  std::optional<size_t> match;
  {
    const auto rows = connections();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (connectionMatchesControlMessage(rows[i], message, endpointKey)) {
        match = i;
        break;
      }
    }
  }
  if (!match) {
    if (endpointKey) {
      if (auto index = indexOfConnectionAtEndpoint(*endpointKey)) {
        reportUnauthenticatedRefusal(index, "Ardvex Name mismatch", "Ardvex Name mismatch", {});
      }
    }
    if (refusalLog_.admit("no matching Ardvex identity", monotonicSeconds())) {
      platform_.systemLog(Level::error, "handleControlMessage: no matching Ardvex identity for " + name +
                                            " \u2014 handshake refused");
      logStatus("Refused handshake from " + quoted(name) + ": no matching Ardvex identity configured");
    }
    return false;
  }
  const size_t index = *match;
  const ArdvexConnection row = connections()[index];
  // 4. A disabled row ends the handling.
  if (!row.enabled) return false;

  // 7-9. Version, freshness, proof.
  if (message.protocolVersion < 2) {
    reportUnauthenticatedRefusal(index, "Protocol update required", "Peer update required",
                                 "Connection '" + name + "' uses insecure protocol v1 \u2014 update Ardvex on the peer",
                                 endpointKey);
    return false;
  }
  const std::chrono::system_clock::time_point wallNow{
      std::chrono::milliseconds(platform_.scheduler->wallClockMilliseconds())};
  if (!wire::NativeHandshakeV2::isIssuedAtFresh(message.handshakeIssuedAtMilliseconds, wallNow)) {
    reportUnauthenticatedRefusal(index, "Stale handshake", "Connection handshake expired",
                                 "Connection '" + name + "' sent a stale handshake \u2014 connection denied", endpointKey);
    return false;
  }
  if (!message.verifyPassword(row.password)) {
    reportUnauthenticatedRefusal(index, "Password mismatch", "Connection password mismatch",
                                 "Connection '" + name + "' password proof failed \u2014 connection denied", endpointKey);
    return false;
  }
  // A peer authenticated for this row claims another row's stream.
  if (refusesStreamClaim(row, message, endpointKey)) return false;
  // A new endpoint: until it proved itself (PathValidation.cpp) its
  // messages change nothing (not even the replay window, which a message
  // from a spoofed source would otherwise move past the peer's), and are
  // no sign of the peer's life.
  const auto source = ArdvexConnectionIdentityPolicy::normalizedName(endpointKey);
  bool proven = false;
  if (source && !isPathValidated(row, *source, monotonicSeconds())) {
    // A name-matching row hears its peer only at the candidates the
    // service named (gate 14): no challenge goes anywhere else.
    if (row.udpMatchEnabled && connectionIDForStreamID(message.streamID) != row.id) {
      if (auto reason = controlEndpointMismatchReason(*source, row)) {
        platform_.systemLog(Level::debug, "handleControlMessage: ignored non-candidate handshake under UDP Match from " +
                                              *source + ": " + *reason);
        return false;
      }
    }
    if (!challengePath(row, *source, message)) return false;
    proven = true;
  }
  // 10. Replay.
  if (!acceptPeerControlReplay(message, row.id)) {
    platform_.systemLog(Level::debug, "handleControlMessage: dropped replayed control packet for " + name);
    return false;
  }
  setPeerName(peerTextWithoutUnsafeCharacters(message.streamName));
  endRefusalRun(row.id);

  // 11. Encryption setting.
  if (row.encryption != message.encryptionEnabled) {
    refuseConnection(index, "Encryption mismatch", "Peer encryption setting differs");
    logStatus("Encryption mismatch for '" + name + "': local encryption " + (row.encryption ? "on" : "off") +
              ", peer " + (message.encryptionEnabled ? "on" : "off") + " \u2014 connection denied");
    return true;
  }
  // 12. The peer's BYE.
  if (message.isDisconnect) {
    tables_.peerByeControlTimestampByConnectionID[row.id] = message.controlTimestamp;
    withdrawPeerProof(row);
    refreshAudioFilter();
    scheduleRealtimeAudioRouteUpdate();
    auto changed = connections()[index];
    changed.status = ArdvexConnectionStatus::warning;
    changed.statusReason = "Peer disconnected";
    replaceConnection(index, std::move(changed));
    resetConnectionRuntime(row.id, true);
    logStatus("Connection " + row.name + " \u2014 peer signalled disconnect \u2192 peer gone");
    return true;
  }
  // 13. A straggler sent before the BYE.
  auto& byes = tables_.peerByeControlTimestampByConnectionID;
  if (auto bye = byes.find(row.id); bye != byes.end()) {
    if (message.echoControlTimestamp <= 0 || message.controlTimestamp > bye->second) {
      byes.erase(bye);
    } else {
      platform_.systemLog(Level::debug,
                          "handleControlMessage: dropped reordered straggler after peer BYE (" + row.name + ")");
      return true;
    }
  }
  // 14. The source endpoint, until the peer's stream is bound to the row.
  if (endpointKey && connectionIDForStreamID(message.streamID) != row.id) {
    if (auto reason = controlEndpointMismatchReason(*endpointKey, row)) {
      if (row.udpMatchEnabled) {
        platform_.systemLog(Level::debug, "handleControlMessage: ignored non-candidate handshake under UDP Match from " +
                                              *endpointKey + ": " + *reason);
      } else {
        refuseConnection(index, "Endpoint mismatch", "Connection endpoint mismatch");
        logStatus("Refused handshake from " + quoted(name) + " at " + *endpointKey + ": " + *reason);
      }
      return true;
    }
  }
  // 15. The local name the peer expects.
  const std::string expected = platform::trimmingWhitespaceAndNewlines(message.expectedPeerName);
  if (!ArdvexConnectionIdentityPolicy::namesMatch(localName, expected)) {
    const std::string shown = displayablePeerName(expected, kPeerNameDisplayLimit);
    refuseConnection(index, "Peer Ardvex Name mismatch", "Peer expects Ardvex Name " + shown);
    logStatus("Refused handshake from " + quoted(name) + ": peer expects local Ardvex Name " + quoted(shown) +
              ", local name is " + quoted(localName));
    return true;
  }
  // 16. A source endpoint to answer.
  const auto endpoint = ArdvexConnectionIdentityPolicy::normalizedName(endpointKey);
  if (!endpoint) {
    purgeConnectionState(row.id);
    auto changed = connections()[index];
    changed.status = ArdvexConnectionStatus::validating;
    changed.statusReason = "Waiting for endpoint validation";
    changed.clearLiveFigures();
    storeRow(index, std::move(changed));
    refreshAudioFilter();
    updateAudioRoutes();
    setStatusText("Waiting for endpoint validation");
    logStatus("Refused handshake from " + quoted(name) + ": missing received UDP endpoint");
    return true;
  }
  acceptControlMessage(index, message, *endpoint);
  if (proven) {
    if (auto at = indexOfConnection(row.id); at && endpointKeyForConnection(connections()[*at]) == *endpoint) {
      logStatus("Connection " + row.name + " follows its peer to " + *endpoint + ": the endpoint answered its challenge");
    }
  }
  return true;
}

bool BridgeAppState::refusesStreamClaim(const ArdvexConnection& row, const wire::NativeControlMessage& message,
                                        const std::optional<std::string>& endpointKey) {
  const auto owner = connectionIDForStreamID(message.streamID);
  if (!owner || *owner == row.id) return false;
  const auto at = indexOfConnection(*owner);
  if (!at) return false;  // a row no longer listed owns nothing
  // The stream stays with its row: taking it would move that row's routes
  // and play its audio on this row's crosspoints.
  const std::string from = endpointKey.value_or("an unknown endpoint");
  if (sourceLog_.admit(from, "stream claim", monotonicSeconds())) {
    logStatus("Refused stream " + std::to_string(message.streamID) + " for connection " + row.name + " from " + from +
              ": it belongs to connection " + connections()[*at].name);
  }
  return true;
}

void BridgeAppState::acceptControlMessage(size_t index, const wire::NativeControlMessage& message,
                                          const std::string& endpoint) {
  const ArdvexConnection row = connections()[index];
  const Uuid id = row.id;

  // What the message changes: the row's peer streams, the labels shown.
  bool streamIDsChanged = false;
  {
    bool boundToThis = false;
    for (const auto& [streamID, owner] : tables_.connectionStreamIDs) {
      if (owner == id && streamID != message.streamID) streamIDsChanged = true;
      if (streamID == message.streamID) boundToThis = owner == id;
    }
    if (!boundToThis) streamIDsChanged = true;
  }
  const bool labelsToPublish =
      selectedConnectionID() == id && receiveChannelLabels() != peerLabels(message.channelLabels);
  const double now = monotonicSeconds();
  if (auto validated = tables_.validatedEndpointsByConnectionID.find(id);
      validated != tables_.validatedEndpointsByConnectionID.end()) {
    if (auto entry = validated->second.find(endpoint); entry != validated->second.end()) entry->second = now;
  }

  // The row's endpoint: a private one that answered lately keeps the row
  // over a public one of the same peer.
  const auto source = splitEndpointKey(endpoint);
  const bool privateSource = source && isPrivateIPv4Address(source->host);
  if (privateSource) tables_.lastPrivateMediaEndpointConfirmedAt[id] = now;
  std::optional<std::string> previous;
  if (auto found = tables_.dynamicConnectionEndpointKeys.find(id); found != tables_.dynamicConnectionEndpointKeys.end()) {
    previous = found->second;
  }
  std::string key = endpoint;
  if (!privateSource && previous) {
    const auto previousSplit = splitEndpointKey(*previous);
    if (previousSplit && isPrivateIPv4Address(previousSplit->host) && isPrivateMediaEndpointFresh(id, now)) key = *previous;
  }
  bool endpointKeyChanged = !previous || *previous != key;
  tables_.dynamicConnectionEndpointKeys[id] = key;
  const std::set<std::string> keys{endpoint, key};

  // 18. The secure session.
  if (!row.encryption) {
    tables_.secureSessionByConnectionID.erase(id);
    for (const auto& k : keys) {
      if (auto parsed = wire::EndpointKeyFormat::parseEndpointKey(k)) {
        transport_->setEndpointSessions(parsed->host, parsed->port, std::nullopt, {});
        transport_->setEndpointEncryptionRequired(k, false);
      }
    }
  } else {
    std::optional<wire::NativeSecureSessionPair> pair;
    if (sessionPrivateKey_ && sessionHandshakeNonce_ && message.handshakeNonce && message.ephemeralPublicKey) {
      pair = wire::NativeHandshakeV2::deriveSessionPair(*sessionPrivateKey_, *sessionHandshakeNonce_, effectiveLocalName(),
                                                        localStreamID(id), *message.ephemeralPublicKey,
                                                        *message.handshakeNonce, message.streamName, message.streamID,
                                                        row.password);
    }
    if (!pair) {
      refuseConnection(index, "Encryption handshake invalid", "Encryption handshake failed");
      logStatus("Encryption handshake for '" + displayablePeerName(message.streamName, kPeerNameDisplayLimit) +
                "' had invalid session material \u2014 connection denied");
      return;
    }
    const auto credential = wire::NativeHandshakeV2::credential(row.password, true);
    installAuthenticatedSecureSession(*pair, std::vector<uint8_t>(credential.begin(), credential.end()), row, keys);
  }

  // 19, 20. Timestamps and status.
  const bool confirmed = recordPeerControlTimestamps(id, message.controlTimestamp, message.echoControlTimestamp,
                                                     message.packetLatencyMs, message.captureLatencyMs);
  if (auto at = indexOfConnection(id)) {
    auto changed = connections()[*at];
    if (confirmed && changed.status != ArdvexConnectionStatus::subscribed) {
      changed.status = ArdvexConnectionStatus::subscribed;
      changed.statusReason = "Connected";
      platform_.systemLog(Level::debug, "status setter: handleControlMessage \u2192 " + changed.name + ".subscribed");
      logStatus("Status \u2192 Connected (" + changed.name + ") \u2014 handshake passed every gate");
      storeRow(*at, std::move(changed));
    } else if (!confirmed && (changed.status == ArdvexConnectionStatus::unknown ||
                              changed.status == ArdvexConnectionStatus::disconnected)) {
      changed.status = ArdvexConnectionStatus::validating;
      changed.statusReason = "Waiting for endpoint validation";
      storeRow(*at, std::move(changed));
    }
  }

  // 21. The peer's channel count.
  const bool countChanged = applyPeerTransmitChannelCount(message.transmitChannelCount, id);
  if (countChanged) scheduleConfigurationSave();

  // 22. Stream binding and labels.
  if (streamIDsChanged) {
    std::erase_if(tables_.connectionStreamIDs, [&](const auto& entry) {
      return !isStreamIDConsistent(entry.first, entry.second, id, message);
    });
    endpointKeyChanged = true;
  }
  tables_.connectionStreamIDs[message.streamID] = id;
  tables_.receiveChannelLabelsByConnectionID[id] = peerLabels(message.channelLabels);
  if (endpointKeyChanged) {
    refreshAudioFilter();
    scheduleRealtimeAudioRouteUpdate();
  } else if (countChanged) {
    scheduleRealtimeReceiveRuntimeUpdate(true);
  }
  if (labelsToPublish) setReceiveChannelLabels(peerLabels(message.channelLabels));

  // 23, 24. The transport, and the other name-matching candidates. Whether
  // parity goes out is the peer's to say, in a message that proved itself:
  // the transport takes no plain control message's word for it.
  setTransportDestinationStreamID(endpoint, message.streamID);
  markTransportHandshakeConfirmed(endpoint);
  transport_->settleFECProfile(message.fecProfile);
  if (confirmed) {
    const auto keySplit = splitEndpointKey(key);
    if (!(keySplit && isPrivateIPv4Address(keySplit->host))) pruneUDPMatchCandidates(id, key);
  }

  // 25. Answer a peer that has not heard from this side yet.
  if (message.echoControlTimestamp <= 0 || streamIDsChanged) {
    if (auto at = indexOfConnection(id)) sendControlMessage(connections()[*at], monotonicSeconds(), false);
  }
}

}  // namespace ardvex::app

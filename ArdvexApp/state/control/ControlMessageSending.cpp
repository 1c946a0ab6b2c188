// Building and sending control messages: every datagram carries this
// cycle's handshake material, a per-row sequence number, the issue time,
// the local stream identity, the audio parameters and the control
// timestamps the peer echoes.

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/policies/ArdvexReceiveChannelCapacityPolicy.h"
#include "ArdvexCore/policies/StableStreamIndex.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

// Gives the nonce in the byte vector form that sessionHandshakeNonce_ holds. A failed generation
// comes back as nullopt, so callers can stop before they replace anything.
std::optional<std::vector<uint8_t>> freshNonce() {
  auto nonce = wire::NativeHandshakeV2::makeNonce();
  if (!nonce) return std::nullopt;
  return std::vector<uint8_t>(nonce->begin(), nonce->end());
}

}  // namespace

// Sends one control message for an enabled row, to the row's own endpoint unless
// endpointKeyOverride names another, as a handshake retry to a match candidate does. The endpoint
// and the nonce are settled before a sequence number is drawn, so a send that stops at either uses
// up no number.
void BridgeAppState::sendControlMessage(const ArdvexConnection& row, double nowSeconds, bool disconnect,
                                        const std::optional<std::string>& endpointKeyOverride, bool echoNone) {
  assertGuiThread();
  if (!row.enabled) return;
  const auto endpointKey = endpointKeyOverride ? endpointKeyOverride : endpointKeyForConnection(row);
  if (!endpointKey) {
    platform_.systemLog(platform::SystemLog::Level::error,
                        "sendControlMessage: no endpoint key for connection " + row.name);
    return;
  }
  // Made by the first send that finds none, then shared by all rows; the sequence numbers below
  // count per row under it.
  if (!sessionHandshakeNonce_) {
    sessionHandshakeNonce_ = freshNonce();
    if (!sessionHandshakeNonce_) {
      platform_.systemLog(platform::SystemLog::Level::error, "sendControlMessage: handshake nonce generation failed");
      return;
    }
  }
  const auto patched = transmitPatchedChannels(row.id);
  wire::NativeControlMessage::Fields fields;
  fields.transmitChannelCount = int(ArdvexReceiveChannelCapacityPolicy::advertisedChannelCapacity(row.transmitEnabled, patched));
  fields.channelLabels = controlChannelLabels(row.id);
  if (row.encryption && sessionPublicKeyData_) fields.ephemeralPublicKey = sessionPublicKeyData_;
  // An echo of 0 means there is nothing to echo: either no timestamp has come from this peer yet,
  // or the caller asked for none with echoNone.
  auto echo = tables_.lastReceivedControlTimestampByConnectionID.find(row.id);
  fields.echoControlTimestamp =
      !echoNone && echo != tables_.lastReceivedControlTimestampByConnectionID.end() ? echo->second : 0;
  fields.streamName = effectiveLocalName();
  fields.streamID = localStreamID(row.id);
  fields.sampleRate = rawValue(outgoingSampleRate());
  if (auto device = selectedInputDevice()) {
    fields.captureLatencyMs = device->inputLatencyMs(engine_->inputCallbackFrameCount()).value_or(0);
  }
  fields.expectedPeerName = platform::trimmingWhitespaceAndNewlines(row.name);
  if (fields.expectedPeerName.empty()) fields.expectedPeerName = normalizedHost(row.host);
  // The wall clock is signed and the field is not: without the clamp, a clock reading of -1 would
  // go out as 18446744073709551615.
  fields.handshakeIssuedAtMilliseconds = uint64_t(std::max<int64_t>(0, platform_.scheduler->wallClockMilliseconds()));
  // Nothing comes back only when a rollover needed a new nonce and could not get one. The stored
  // counter is then unchanged, so the next send tries the rollover again.
  const auto sequence = nextControlHandshakeSequence(row.id);
  if (!sequence) return;
  fields.handshakeSequence = *sequence;
  // Read after the sequence: a rollover has just replaced it.
  fields.handshakeNonce = sessionHandshakeNonce_;
  fields.password = row.password;
  fields.protocolVersion = wire::NativeControlMessage::currentProtocolVersion;
  fields.encryptionEnabled = row.encryption;
  fields.packetLatencyMs = row.transmitLatencyMs;
  fields.controlTimestamp = nowSeconds;
  fields.isDisconnect = disconnect;
  auto message = wire::NativeControlMessage::make(std::move(fields));
  if (!message) return;  // only a missing nonce fails, and it is given
  // The same double that went into controlTimestamp, recorded before the datagram is handed over,
  // so it is already there when the peer's echo comes. stopLatencyProbing empties these sets.
  tables_.outstandingControlTimestampsByConnectionID[row.id].insert(nowSeconds);
  transport_->sendControlMessage(std::move(*message), transport::NativeDirectTransport::EndpointKeys{*endpointKey});
}

void BridgeAppState::broadcastControlMessage() {
  assertGuiThread();
  // One reading for the whole round, so the messages of all rows carry the same control timestamp.
  const double now = monotonicSeconds();
  // A copy, because sending may publish a changed list while this loop is still walking it.
  const auto rows = connections();
  for (const auto& row : rows) {
    if (row.enabled) sendControlMessage(row, now, false);
  }
}

// The ID is derived from the local name and the row's UUID on first use and then kept. A later
// change of the local name does not alter it while the entry stands, so the stream keeps its
// identity.
uint32_t BridgeAppState::localStreamID(const Uuid& id) {
  auto& ids = tables_.localConnectionStreamIDs;
  if (auto found = ids.find(id); found != ids.end()) return found->second;
  const uint32_t streamID = StableStreamIndex::sourceIndex(effectiveLocalName(), id.uuidString());
  ids.emplace(id, streamID);
  return streamID;
}

// Returns the number to use now and stores the one after it. A row without an entry gets 0 and
// stores 1; its next call gets 1 and stores 2. A number counts as used once it is returned, even
// if no message follows.
std::optional<uint64_t> BridgeAppState::nextControlHandshakeSequence(const Uuid& id) {
  auto& sequences = tables_.controlHandshakeSequenceByConnectionID;
  const auto found = sequences.find(id);
  const uint64_t current = found != sequences.end() ? found->second : 0;
  // Adding 1 here would wrap to 0 and repeat numbers already used under the same nonce. The last
  // number sent under a nonce is therefore UINT64_MAX - 1.
  if (current == UINT64_MAX) {
    auto nonce = freshNonce();
    if (!nonce) {
      platform_.systemLog(platform::SystemLog::Level::error, "sendControlMessage: handshake nonce generation failed");
      return std::nullopt;
    }
    sessionHandshakeNonce_ = std::move(nonce);
    // Every row restarts at 0 under the new nonce. The peers' replay windows
    // stay, so nothing recorded under an old nonce acts again.
    sequences.clear();
    // The nonce is shared by all rows, so the sessions of the other rows go too, not only this
    // one's.
    tables_.secureSessionByConnectionID.clear();
    // 0 is used now: the next message carries 1, or the peer would drop it
    // as a replay of this one.
    sequences[id] = 1;
    return 0;
  }
  sequences[id] = current + 1;
  return current;
}

// Channels are numbered from 1, and those without a label are left out: labels on channels 1 and 5
// alone give a map with just the keys 1 and 5.
std::map<int, std::string> BridgeAppState::controlChannelLabels(const Uuid& id) const {
  std::map<int, std::string> labels;
  for (int channel = 1; channel <= 128; ++channel) {
    if (auto label = transmitChannelLabel(channel, id)) labels.emplace(channel, std::move(*label));
  }
  return labels;
}

}  // namespace ardvex::app

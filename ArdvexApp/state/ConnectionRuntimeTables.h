#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "ArdvexApp/state/model/ConnectionRuntimeStats.h"
#include "ArdvexApp/state/model/Uuid.h"
#include "ArdvexCore/wire/NativeReplayWindow.h"
#include "ArdvexCore/wire/NativeSecureSession.h"

namespace ardvex::app {

// The secure session of one encrypted row whose handshake was accepted, and
// the password credential it was derived under.
struct AuthenticatedSecureSession {
  std::vector<uint8_t> credentialTag;
  wire::NativeSecureSessionPair pair;
  // The key-state record last written for the row while it kept a session:
  // a re-installation that changes nothing of it writes none.
  std::vector<std::string> auditedKeyState;
};

// The replay window of one row's peer under its current handshake nonce.
struct PeerControlReplayState {
  std::vector<uint8_t> nonce;  // 32 bytes once stored
  wire::NativeReplayWindow window;
  uint64_t newestIssuedAtMilliseconds = 0;
};

// An endpoint a row's peer spoke from that the row's traffic does not go
// to (yet). The row follows it only once the endpoint echoed a path probe
// sent there, and then an authenticated control message from it echoed one
// of the control timestamps sent there after that answer: the first proves
// that the endpoint takes what is sent to it (no spoofed source can), the
// second that the password's holder speaks from there now (no message
// recorded before can, even after this side restarted).
struct PathChallenge {
  std::string endpointKey;
  bool answered = false;
  // Monotonic seconds: the last path probe sent there, the last control
  // message sent there after the answer, the last message from there that
  // passed the gates.
  std::optional<double> probedAt;
  std::optional<double> handshakeAt;
  std::set<double> controlTimestamps;
  double heardAt = 0;
};

// What the state object has learnt at run time about each connection,
// keyed by connection id (the peer stream map by stream ID). GUI thread.
struct ConnectionRuntimeTables {
  // A peer's stream ID to the connection it belongs to.
  std::map<uint32_t, Uuid> connectionStreamIDs;
  // This machine's stream ID per connection, kept in the configuration; the
  // purge leaves it, a removal drops it.
  std::map<Uuid, uint32_t> localConnectionStreamIDs;
  std::map<Uuid, std::string> dynamicConnectionEndpointKeys;
  std::map<Uuid, double> lastPrivateMediaEndpointConfirmedAt;
  std::map<Uuid, std::vector<std::string>> udpMatchCandidateKeysByConnectionID;
  std::map<Uuid, ConnectionRuntimeStats> connectionStats;
  std::map<Uuid, double> pristineValidatingSince;
  std::map<Uuid, double> lastReceivedControlTimestampByConnectionID;
  std::map<Uuid, std::set<double>> outstandingControlTimestampsByConnectionID;
  std::map<Uuid, std::set<double>> outstandingLinkProbeTimestampsByConnectionID;
  std::map<Uuid, double> peerByeControlTimestampByConnectionID;
  std::map<Uuid, uint64_t> controlHandshakeSequenceByConnectionID;
  // Kept across this side's connect cycles: only a purge or a removal
  // drops a row's entry.
  std::map<Uuid, PeerControlReplayState> peerControlReplayByConnectionID;
  std::map<Uuid, AuthenticatedSecureSession> secureSessionByConnectionID;
  std::map<Uuid, std::map<int64_t, std::string>> receiveChannelLabelsByConnectionID;
  std::map<Uuid, std::vector<float>> receiveMetersByConnectionID;
  // The packet interval in force while a transmit cadence ramp runs.
  std::map<Uuid, double> effectiveTransmitLatencyMsByConnectionID;
  // Endpoints refused as a stream's new source: the receive thread drops
  // their audio and levels. Dropped with the row's purge and with a cycle
  // that forgets the peers' streams.
  std::map<Uuid, std::set<std::pair<uint32_t, std::string>>> refusedAudioEndpointsByConnectionID;
  // The endpoints each row's peer must still prove (at most a few per row),
  // and those it proved, with when a message from each was last accepted.
  std::map<Uuid, std::vector<PathChallenge>> pathChallengesByConnectionID;
  std::map<Uuid, std::map<std::string, double>> validatedEndpointsByConnectionID;

  // Forgets what was learnt about `id`: its peer streams and every entry
  // above but its local stream ID, its ramp and its next handshake
  // sequence (which belongs to this side's nonce: restarting it at 0 under
  // the same nonce would have the peer refuse every message as a replay).
  void purge(const Uuid& id);
  // What one connect cycle learnt, forgotten by the next cycle and by a
  // disconnect: statistics, control and probe timestamps, and (unless the
  // audio is kept across a restart) the peers' streams and endpoints.
  void forgetCycle(bool keepStreamsAndEndpoints);
};

}  // namespace ardvex::app

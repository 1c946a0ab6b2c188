// Where a row's traffic goes (its control messages, probes and audio) moves
// to a new endpoint of its peer only once that endpoint proved itself, in
// two steps:
//   1. it echoes a path probe sent to it: a fresh unguessable token, which
//      only a receiver of what is sent there can know, so a datagram from a
//      spoofed source never moves the row (nor aims its audio at a victim);
//   2. an authenticated control message from it then echoes a control
//      timestamp sent there after that answer (a control message that
//      echoes nothing, which a peer answers at once), so a handshake
//      recorded on the wire and replayed from an address its sender owns,
//      even after this side restarted and forgot the replay windows, never
//      moves the row either.
// A peer behind a NAT whose mapping changed passes both within two round
// trips and is followed; the old endpoint keeps the traffic meanwhile.
//
// Until then a message from the new endpoint changes nothing. Only the
// probe (about 45 bytes, smaller than what provoked it) goes to an endpoint
// that has not answered, at most once a second, at most a few endpoints per
// row at a time.

#include <algorithm>
#include <cmath>

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

bool BridgeAppState::isPathValidated(const ArdvexConnection& row, const std::string& endpointKey, double now) const {
  if (endpointKeyForConnection(row) == endpointKey) return true;
  const auto found = tables_.validatedEndpointsByConnectionID.find(row.id);
  if (found == tables_.validatedEndpointsByConnectionID.end()) return false;
  const auto entry = found->second.find(endpointKey);
  return entry != found->second.end() && now - entry->second <= kValidatedPathIdleSeconds;
}

bool BridgeAppState::challengePath(const ArdvexConnection& row, const std::string& endpointKey,
                                   const wire::NativeControlMessage& message) {
  const double now = monotonicSeconds();
  auto& challenges = tables_.pathChallengesByConnectionID[row.id];
  std::erase_if(challenges,
                [&](const PathChallenge& c) { return now - c.heardAt > kPathChallengeLifetimeSeconds; });
  auto challenge = std::find_if(challenges.begin(), challenges.end(),
                                [&](const PathChallenge& c) { return c.endpointKey == endpointKey; });
  if (challenge == challenges.end()) {
    // A flood of new sources waits for the ones in flight to end.
    if (challenges.size() >= kPathChallengesPerRow) return false;
    challenge = challenges.insert(challenges.end(), PathChallenge());
    challenge->endpointKey = endpointKey;
  }
  challenge->heardAt = now;
  if (!challenge->answered) {
    if (!challenge->probedAt || now - *challenge->probedAt >= kPathChallengeResendSeconds) {
      challenge->probedAt = now;
      transport_->sendPathProbe(endpointKey);
    }
    return false;
  }
  // Bit for bit one of the times sent there (a NaN equals none).
  const double echo = message.echoControlTimestamp;
  if (!(echo > 0) || !challenge->controlTimestamps.contains(echo)) {
    if (!challenge->handshakeAt || now - *challenge->handshakeAt >= kPathChallengeResendSeconds) {
      sendPathHandshake(row, *challenge, now);
    }
    return false;
  }

  challenges.erase(challenge);
  if (challenges.empty()) tables_.pathChallengesByConnectionID.erase(row.id);
  auto& validated = tables_.validatedEndpointsByConnectionID[row.id];
  if (validated.size() >= kValidatedPathsPerRow && !validated.contains(endpointKey)) {
    validated.erase(std::min_element(validated.begin(), validated.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  validated[endpointKey] = now;
  // The peer's audio from there was refused while it had not proved
  // itself: it is the row's again, and the engine hears it from there.
  bool unrefused = false;
  if (auto refused = tables_.refusedAudioEndpointsByConnectionID.find(row.id);
      refused != tables_.refusedAudioEndpointsByConnectionID.end()) {
    for (auto pair = refused->second.begin(); pair != refused->second.end();) {
      if (pair->second != endpointKey) {
        ++pair;
        continue;
      }
      engine_->bindStreamEndpoint(pair->first, endpointKey);
      pair = refused->second.erase(pair);
      unrefused = true;
    }
  }
  if (unrefused) refreshAudioFilter();
  return true;
}

void BridgeAppState::sendPathHandshake(const ArdvexConnection& row, PathChallenge& challenge, double now) {
  challenge.handshakeAt = now;
  // A time of its own, sent nowhere else.
  double timestamp = monotonicSeconds();
  while (challenge.controlTimestamps.contains(timestamp)) timestamp = std::nextafter(timestamp, INFINITY);
  constexpr size_t kKept = 8;
  if (challenge.controlTimestamps.size() >= kKept) challenge.controlTimestamps.erase(challenge.controlTimestamps.begin());
  challenge.controlTimestamps.insert(timestamp);
  sendControlMessage(row, timestamp, false, challenge.endpointKey, true);
}

void BridgeAppState::handleProbeAnswered(const std::string& endpointKey) {
  assertGuiThread();
  // An answer the transport heard before this side stopped it: a send now
  // would open the stopped transport's socket again.
  if (!isRunning()) return;
  const double now = monotonicSeconds();
  for (auto& [id, challenges] : tables_.pathChallengesByConnectionID) {
    for (auto& challenge : challenges) {
      if (challenge.endpointKey != endpointKey || challenge.answered) continue;
      challenge.answered = true;
      const auto index = indexOfConnection(id);
      if (!index) continue;
      const ArdvexConnection row = connections()[*index];
      sendPathHandshake(row, challenge, now);
    }
  }
}

}  // namespace ardvex::app

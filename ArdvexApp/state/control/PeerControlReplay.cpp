// Each peer control message is accepted once: per row, the peer's current
// nonce, a 64-entry window over its sequence numbers, and the newest issue
// time; a new nonce is taken only when issued strictly later.
//
// The windows live as long as this process. What outlives it is the
// machine's monotonic clock, which this side's control timestamps are read
// from: a message that echoes one from before this run began (or one the
// clock has not reached, after the machine itself restarted) was made for
// an earlier run, and is a replay now, whatever its kind: a goodbye
// recorded before a restart must not end the next run's connection. A peer
// that kept running echoes this run's times once it heard this side again,
// one round trip after this side's first handshake, which echoes nothing
// and so is answered at once.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"

namespace ardvex::app {

bool BridgeAppState::acceptPeerControlReplay(const wire::NativeControlMessage& message, const Uuid& id) {
  const auto& nonce = message.handshakeNonce;
  if (!nonce || nonce->size() != wire::NativeHandshakeV2::kNonceBytes) return false;
  const double echo = message.echoControlTimestamp;
  if (echo > 0 && (echo < startedAtSeconds_ || echo > monotonicSeconds() + kEchoAheadAllowanceSeconds)) return false;
  auto& states = tables_.peerControlReplayByConnectionID;
  PeerControlReplayState working;
  if (auto found = states.find(id); found == states.end()) {
    working = {*nonce, {}, message.handshakeIssuedAtMilliseconds};
  } else if (found->second.nonce == *nonce) {
    working = found->second;
  } else {
    if (found->second.newestIssuedAtMilliseconds >= message.handshakeIssuedAtMilliseconds) return false;
    working = {*nonce, {}, message.handshakeIssuedAtMilliseconds};
  }
  if (!working.window.accept(message.handshakeSequence)) return false;
  working.newestIssuedAtMilliseconds = std::max(working.newestIssuedAtMilliseconds, message.handshakeIssuedAtMilliseconds);
  states.insert_or_assign(id, std::move(working));
  return true;
}

}  // namespace ardvex::app

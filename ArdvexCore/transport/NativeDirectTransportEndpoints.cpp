/*
 * Keeps the table of remote endpoints: adds, confirms, restarts and removes them, times their
 * handshake retries and derives the route from their states. A change is posted to the queue,
 * where it edits endpointStates_ under receiveStateLock_ and then the retry maps, which are used
 * there without a lock. Methods ending in Locked expect the caller to hold receiveStateLock_
 * already. The receive thread shares the table and enters unknown senders as heard-only records,
 * which become full endpoints once the owner names them.
 */
#include <algorithm>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"

namespace ardvex::transport {

using wire::EndpointKeyFormat::endpointKey;

void NativeDirectTransport::addRemoteCandidate(const DirectCandidate& candidate) {
  if (candidate.type != DirectCandidate::kUDPType) return;
  // The argument is only a reference, so key, host and port are copied into the closure, which may
  // run after the caller's object is gone. An endpoint that is ready or confirmed keeps its state
  // and gets no new retry, so adding it twice does not restart its handshake.
  enqueue([this, key = endpointKey(candidate.host, candidate.port), host = candidate.host, port = candidate.port] {
    bool retryNow = false;
    {
      std::lock_guard guard(receiveStateLock_);
      const auto state = endpointStates_.find(key);
      if (state == endpointStates_.end()) {
        endpointStates_.emplace(key, EndpointRecord{EndpointState::checking, false, nextEndpointSerial_++});
        retryNow = true;
        rebuildDefaultTargetsLocked();
      } else if (state->second.state == EndpointState::failed) {
        state->second.state = EndpointState::checking;
        retryNow = true;
      } else if (state->second.state == EndpointState::checking && !handshakeNextAttemptAt_.contains(key)) {
        // A source first heard from is checking without a retry schedule;
        // the owner adding it is what gives it one. A schedule already
        // running is left as it is.
        retryNow = true;
      }
      promoteToFullEndpointLocked(key);
    }
    if (retryNow) scheduleHandshakeRetryNow(key);
    // Called for its side effect: the address is resolved and cached now, so a later send finds it
    // ready.
    posixEndpoint(key);
    reportRouteIfChanged();
    status("Native UDP route candidate: " + host + ":" + std::to_string(port));
  });
}

void NativeDirectTransport::addRemoteCandidate(std::string_view host, uint16_t port) {
  addRemoteCandidate(DirectCandidate{std::string(DirectCandidate::kUDPType), std::string(host), port});
}

void NativeDirectTransport::removeEndpoint(std::string_view host, uint16_t port) {
  enqueue([this, key = endpointKey(host, port)] {
    {
      std::lock_guard guard(receiveStateLock_);
      forgetEndpointLocked(key);
    }
    // The retry entries must go with the record, or every tick would go on walking over a key that
    // has no state. For an unknown address the erases do nothing.
    handshakeAttemptCount_.erase(key);
    handshakeNextAttemptAt_.erase(key);
    forgetPosixEndpoint(key);
    reportRouteIfChanged();
  });
}

void NativeDirectTransport::markHandshakeConfirmed(std::string_view host, uint16_t port) {
  enqueue([this, key = endpointKey(host, port)] {
    {
      std::lock_guard guard(receiveStateLock_);
      const auto state = endpointStates_.find(key);
      // An address removed while this closure waited on the queue is not brought back, and with
      // nothing changed the route report is skipped too.
      if (state == endpointStates_.end()) return;
      state->second.state = EndpointState::handshakeConfirmed;
      promoteToFullEndpointLocked(key);
    }
    handshakeAttemptCount_.erase(key);
    handshakeNextAttemptAt_.erase(key);
    reportRouteIfChanged();
  });
}

void NativeDirectTransport::restartEndpointHandshake(std::string key) {
  enqueue([this, key = std::move(key)] {
    {
      std::lock_guard guard(receiveStateLock_);
      const auto state = endpointStates_.find(key);
      if (state == endpointStates_.end()) return;
      state->second.state = EndpointState::checking;
      // The owner asks to handshake with it, so it is no longer a stranger
      // that the heard-only limit may forget (which would leave its retries
      // running for an endpoint without state).
      promoteToFullEndpointLocked(key);
    }
    scheduleHandshakeRetryNow(key);
    reportRouteIfChanged();
  });
}

// Touches only keys that have a retry schedule, so confirmed endpoints, whose entries were erased,
// are not woken. The count of 0 also starts the backoff over.
void NativeDirectTransport::retryHandshakesNow() {
  enqueue([this] {
    const double timeNow = now();
    for (auto& [key, count] : handshakeAttemptCount_) {
      count = 0;
      handshakeNextAttemptAt_[key] = timeNow;
    }
  });
}

// Sends nothing itself: the key becomes due, and the next tick at or after this moment asks for
// the handshake. Both maps are set together because retryHandshakesNow finds its keys through the
// count.
void NativeDirectTransport::scheduleHandshakeRetryNow(const std::string& key) {
  handshakeAttemptCount_[key] = 0;
  handshakeNextAttemptAt_[key] = now();
}

// Seconds to wait before the attempt with this number, the first being 1. From a fresh schedule
// attempts fall due at about 0, 1, 3, 7, 15 and 31 seconds, then every 30, 60 and finally 120
// seconds. The cap at 6 keeps the shift to 4 places at most.
double NativeDirectTransport::handshakeRetryDelay(int attempt) {
  if (attempt < 2) return 0;
  if (attempt <= 6) return static_cast<double>(1 << (attempt - 2));  // 1, 2, 4, 8, 16
  if (attempt <= 11) return 30;
  if (attempt <= 21) return 60;
  return 120;
}

void NativeDirectTransport::startHandshakeRetryTimer() {
  handshakeRetryTimer_.reset();
  const auto interval = options_.handshakeRetryInterval;
  // A zero or negative interval means no timer at all; the old one is already gone by then.
  if (interval <= std::chrono::nanoseconds::zero()) return;
  // The handler runs on the queue, like the closures of enqueue, and is
  // cancelled by the teardown before the queue closes.
  handshakeRetryTimer_ = std::make_unique<platform::DispatchTimer>(*queue_, [this] {
    if (!closed_) handshakeRetryTick();
  });
  handshakeRetryTimer_->schedule(interval, interval);
}

void NativeDirectTransport::handshakeRetryTick() {
  if (!onHandshakeRetryNeeded.isSet() || handshakeNextAttemptAt_.empty()) return;
  const double timeNow = now();
  std::vector<std::string> due;
  for (const auto& [key, at] : handshakeNextAttemptAt_) {
    if (at > timeNow) continue;
    // Locked per due entry, so the receive thread is not held up for the whole walk. Keys are
    // copied out because the callback below must run without this lock.
    std::lock_guard guard(receiveStateLock_);
    const auto state = endpointStates_.find(key);
    if (state != endpointStates_.end() && state->second.state == EndpointState::checking) due.push_back(key);
  }
  for (const std::string& key : due) {
    const auto count = handshakeAttemptCount_.find(key);
    const int attempts = count == handshakeAttemptCount_.end() ? 0 : count->second;
    handshakeAttemptCount_[key] = attempts + 1;
    // Counted from this tick, not from the missed due time, so a late timer causes no burst of
    // catch-up attempts. With attempts at 0 the next is due in 1 second; with attempts at 5,
    // handshakeRetryDelay(7) gives 30.
    handshakeNextAttemptAt_[key] = timeNow + handshakeRetryDelay(attempts + 2);
    onHandshakeRetryNeeded(key);
  }
}

BridgeRoute NativeDirectTransport::computeRoute() const {
  std::lock_guard guard(receiveStateLock_);
  return computeRouteLocked();
}

// One confirmed endpoint is enough for direct, whatever the others are. Otherwise one that is
// checking or ready gives checking, and a table of failed ones gives disconnected. Heard-only
// records count here like full endpoints.
BridgeRoute NativeDirectTransport::computeRouteLocked() const {
  if (endpointStates_.empty()) return isSocketOpen() ? BridgeRoute::checking : BridgeRoute::disconnected;
  bool anyChecking = false;
  for (const auto& [key, record] : endpointStates_) {
    if (record.state == EndpointState::handshakeConfirmed) return BridgeRoute::direct;
    anyChecking = anyChecking || record.state == EndpointState::checking || record.state == EndpointState::ready;
  }
  return anyChecking ? BridgeRoute::checking : BridgeRoute::disconnected;
}

// Does nothing for an unknown key or a full endpoint, so callers need not test first. The flag and
// the heardOnlySources_ entry must change together, or the limit on strangers could evict an
// endpoint the owner has named.
void NativeDirectTransport::promoteToFullEndpointLocked(const std::string& key) {
  const auto record = endpointStates_.find(key);
  if (record == endpointStates_.end() || !record->second.heardOnly) return;
  record->second.heardOnly = false;
  std::erase(heardOnlySources_, key);
  rebuildDefaultTargetsLocked();
}

bool NativeDirectTransport::isEndpointLocked(std::string_view key) const {
  const auto record = endpointStates_.find(key);
  return record != endpointStates_.end() && !record->second.heardOnly;
}

// One entry in any of these tables is enough. registerReceived asks this when a source first
// speaks, to tell the owner's secured endpoint from a stranger.
bool NativeDirectTransport::hasSecurityLocked(std::string_view key) const {
  return encryptionRequired_.contains(key) || endpointSendSessions_.contains(key) ||
         endpointAcceptSessions_.contains(key) || endpointEncryptionKeys_.contains(key) ||
         endpointAcceptKeys_.contains(key);
}

// The caller has already taken the key out of heardOnlySources_ and must pass a string that
// outlives the erased record. Default targets need no rebuild, as a heard-only source is not one
// of them.
void NativeDirectTransport::forgetHeardOnlyLocked(const std::string& key) {
  // Security is never here to drop: a key with any is never heard-only.
  ++endpointTablesEpoch_;
  endpointStates_.erase(key);
  decryptFailures_.erase(key);
  counters_.forget(key);
}

void NativeDirectTransport::forgetEndpointLocked(const std::string& key) {
  // Its record, accept list and failure count may all go: the receive
  // thread's refs into them with it.
  ++endpointTablesEpoch_;
  const auto record = endpointStates_.find(key);
  const bool known = record != endpointStates_.end();
  // Read before the record is erased, since the flag decides below whether the default targets
  // change.
  const bool wasHeardOnly = known && record->second.heardOnly;
  if (wasHeardOnly) std::erase(heardOnlySources_, key);
  if (known) endpointStates_.erase(record);
  const bool wasTarget = known && !wasHeardOnly;
  encryptionRequired_.erase(key);
  endpointEncryptionKeys_.erase(key);
  endpointAcceptKeys_.erase(key);
  // Pruning walks every session and builds a set: skipped when the
  // endpoint held none.
  const bool hadSessions = (endpointSendSessions_.erase(key) + endpointAcceptSessions_.erase(key)) > 0;
  if (hadSessions) pruneSessionStateLocked();
  endpointDestinationStreamIDs_.erase(key);
  decryptFailures_.erase(key);
  if (wasTarget) rebuildDefaultTargetsLocked();
}

// Called from the queue and from the receive thread, hence a lock of its own. A failure is not
// cached, so a bad key is parsed again at each call.
std::optional<PosixUDPEndpoint> NativeDirectTransport::posixEndpoint(const std::string& key) {
  {
    std::lock_guard guard(posixEndpointsLock_);
    const auto cached = posixAudioEndpoints_.find(key);
    if (cached != posixAudioEndpoints_.end()) return cached->second;
  }
  // Resolution is numeric (no name service), so it runs unlocked and
  // never blocks; two threads racing here store the same address.
  std::optional<PosixUDPEndpoint> endpoint;
  if (const auto parsed = wire::EndpointKeyFormat::parseEndpointKey(key)) {
    endpoint = PosixUDPEndpoint::resolve(parsed->host, parsed->port, true);
  }
  if (!endpoint) {
    // A stored value that cannot be one is tried at every send, several a
    // second: said once per key (a bounded number of keys).
    bool first = false;
    {
      std::lock_guard guard(posixEndpointsLock_);
      // Once the set is full, further bad keys are neither stored nor reported.
      if (unparsableEndpointKeys_.size() < kUnparsableEndpointKeyLimit) {
        first = unparsableEndpointKeys_.insert(key).second;
      }
    }
    if (first) status("POSIX UDP audio endpoint parse failed for " + key);
    return std::nullopt;
  }
  std::lock_guard guard(posixEndpointsLock_);
  posixAudioEndpoints_.insert_or_assign(key, *endpoint);
  return endpoint;
}

void NativeDirectTransport::forgetPosixEndpoint(const std::string& key) {
  std::lock_guard guard(posixEndpointsLock_);
  posixAudioEndpoints_.erase(key);
}

std::optional<NativeDirectTransport::EndpointState> NativeDirectTransport::endpointState(
    const std::string& key) const {
  std::lock_guard guard(receiveStateLock_);
  const auto state = endpointStates_.find(key);
  if (state == endpointStates_.end()) return std::nullopt;
  return state->second.state;
}

std::vector<std::string> NativeDirectTransport::endpointKeys() const {
  std::vector<std::string> keys;
  {
    std::lock_guard guard(receiveStateLock_);
    keys.reserve(endpointStates_.size());
    for (const auto& [key, record] : endpointStates_) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Oldest first: new sources join at the back and the limit evicts from the front.
std::vector<std::string> NativeDirectTransport::heardOnlySources() const {
  std::lock_guard guard(receiveStateLock_);
  return {heardOnlySources_.begin(), heardOnlySources_.end()};
}

}  // namespace ardvex::transport

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "platform/crypto/ThreadCipherCache.h"

namespace ardvex::transport {
namespace {

using wire::EndpointKeyFormat::endpointKey;
using wire::NativeSecureSession;

constexpr std::string_view kAESUnavailable = "AES-256-GCM encryption unavailable: AES hardware support not detected";
bool sameSessionList(const std::vector<NativeSecureSession>& current, const std::vector<NativeSecureSession>& next) {
  if (current.size() != next.size()) return false;
  for (size_t i = 0; i < current.size(); ++i) {
    if (!NativeSecureSession::isSameSession(current[i], next[i])) return false;
  }
  return true;
}

bool sameKey(const platform::SymmetricKey& a, const platform::SymmetricKey& b) {
  return a.constantTimeEquals(b.bytes());
}

bool sameKeyList(const std::vector<platform::SymmetricKey>& current, const std::vector<platform::SymmetricKey>& next) {
  if (current.size() != next.size()) return false;
  for (size_t i = 0; i < current.size(); ++i) {
    if (!sameKey(current[i], next[i])) return false;
  }
  return true;
}

}  // namespace

void NativeDirectTransport::setEndpointSessions(std::string_view host, uint16_t port,
                                                std::optional<NativeSecureSession> sendSession,
                                                std::vector<NativeSecureSession> acceptSessions) {
  enqueue([this, key = endpointKey(host, port), sendSession = std::move(sendSession),
           acceptSessions = std::move(acceptSessions)]() mutable {
    applyEndpointSessions(key, std::move(sendSession), std::move(acceptSessions));
  });
}

void NativeDirectTransport::applyEndpointSessions(const std::string& key,
                                                  std::optional<NativeSecureSession> sendSession,
                                                  std::vector<NativeSecureSession> acceptSessions) {
  // No software fallback: without AES instructions an endpoint gets no
  // security at all, and what the paths do then is their concern.
  const bool securityGiven = sendSession.has_value() || !acceptSessions.empty();
  bool refused = false;
  if (sendSession && !wire::NativeSecureFrame::isHardwareAESAvailable()) {
    sendSession.reset();
    acceptSessions.clear();
    refused = true;
  }
  {
    std::lock_guard guard(receiveStateLock_);
    markSecuredLocked(key, securityGiven);
    const auto currentSend = endpointSendSessions_.find(key);
    const std::optional<NativeSecureSession> current =
        currentSend == endpointSendSessions_.end() ? std::nullopt : std::optional(currentSend->second);
    const auto currentAccept = endpointAcceptSessions_.find(key);
    static const std::vector<NativeSecureSession> kNoSessions;
    const auto legacyAccept = endpointAcceptKeys_.find(key);
    const bool unchanged =
        !endpointEncryptionKeys_.contains(key) &&
        (legacyAccept == endpointAcceptKeys_.end() || legacyAccept->second.empty()) &&
        NativeSecureSession::isSameSession(current, sendSession) &&
        sameSessionList(currentAccept == endpointAcceptSessions_.end() ? kNoSessions : currentAccept->second,
                        acceptSessions);
    if (unchanged) return;
    // What follows may erase the key's accept list, which the receive
    // thread may hold refs into.
    ++endpointTablesEpoch_;

    // The peer may seal under what this installation replaced until it
    // heard the handshake behind it: frames that fail now start no count.
    decryptFailures_[key] = {0, now()};
    if (!sendSession) {
      endpointSendSessions_.erase(key);
    } else {
      const uint64_t sessionID = sendSession->id();
      endpointSendSessions_.insert_or_assign(key, *sendSession);
      if (!sendSequenceBySessionID_.contains(sessionID)) {
        sendSequenceBySessionID_.emplace(sessionID, firstSendSequenceLocked(sessionID));
      }
    }
    // Windows are made here rather than by the first frame, so that the
    // receive thread never allocates one; an existing window is kept.
    for (const NativeSecureSession& session : acceptSessions) replayWindowBySessionID_.try_emplace(session.id());
    if (acceptSessions.empty()) {
      endpointAcceptSessions_.erase(key);
    } else {
      endpointAcceptSessions_.insert_or_assign(key, std::move(acceptSessions));
    }
    endpointEncryptionKeys_.erase(key);
    endpointAcceptKeys_.erase(key);
    pruneSessionStateLocked();
  }
  if (refused) status(std::string(kAESUnavailable));
}

void NativeDirectTransport::setEndpointKeys(std::string_view host, uint16_t port,
                                            std::optional<platform::SymmetricKey> sendKey,
                                            std::vector<platform::SymmetricKey> acceptKeys) {
  enqueue([this, key = endpointKey(host, port), sendKey = std::move(sendKey),
           acceptKeys = std::move(acceptKeys)]() mutable {
    applyEndpointKeys(key, std::move(sendKey), std::move(acceptKeys));
  });
}

void NativeDirectTransport::setEndpointEncryptionKey(std::string_view host, uint16_t port,
                                                     std::optional<platform::SymmetricKey> key) {
  std::vector<platform::SymmetricKey> acceptKeys;
  if (key) acceptKeys.push_back(*key);
  setEndpointKeys(host, port, std::move(key), std::move(acceptKeys));
}

void NativeDirectTransport::applyEndpointKeys(const std::string& key, std::optional<platform::SymmetricKey> sendKey,
                                              std::vector<platform::SymmetricKey> acceptKeys) {
  const bool securityGiven = sendKey.has_value() || !acceptKeys.empty();
  bool refused = false;
  if (sendKey && !wire::NativeSecureFrame::isHardwareAESAvailable()) {
    sendKey.reset();
    acceptKeys.clear();
    refused = true;
  }
  {
    std::lock_guard guard(receiveStateLock_);
    markSecuredLocked(key, securityGiven);
    const auto currentSend = endpointEncryptionKeys_.find(key);
    const bool sameSend = currentSend == endpointEncryptionKeys_.end()
                              ? !sendKey.has_value()
                              : sendKey.has_value() && sameKey(currentSend->second, *sendKey);
    const auto currentAccept = endpointAcceptKeys_.find(key);
    static const std::vector<platform::SymmetricKey> kNoKeys;
    const auto acceptSessions = endpointAcceptSessions_.find(key);
    const bool unchanged =
        sameSend &&
        sameKeyList(currentAccept == endpointAcceptKeys_.end() ? kNoKeys : currentAccept->second, acceptKeys) &&
        !endpointSendSessions_.contains(key) &&
        (acceptSessions == endpointAcceptSessions_.end() || acceptSessions->second.empty());
    if (unchanged) return;
    // What follows may erase the key's accept list, which the receive
    // thread may hold refs into.
    ++endpointTablesEpoch_;

    // The peer may seal under what this installation replaced until it
    // heard the handshake behind it: frames that fail now start no count.
    decryptFailures_[key] = {0, now()};
    if (sendKey) {
      endpointEncryptionKeys_.insert_or_assign(key, *sendKey);
    } else {
      endpointEncryptionKeys_.erase(key);
    }
    if (acceptKeys.empty()) {
      endpointAcceptKeys_.erase(key);
    } else {
      endpointAcceptKeys_.insert_or_assign(key, std::move(acceptKeys));
    }
    endpointSendSessions_.erase(key);
    endpointAcceptSessions_.erase(key);
    pruneSessionStateLocked();
  }
  if (refused) status(std::string(kAESUnavailable));
}

void NativeDirectTransport::markSecuredLocked(const std::string& key, bool securityGiven) {
  // Encryption never fails open: once the owner has given an endpoint any
  // security, even security this processor refused, nothing is exchanged
  // with it in the clear until the owner clears the mark or removes it.
  // The owner knows it now, so the heard-only limit never forgets it.
  if (!securityGiven) return;
  encryptionRequired_.insert(key);
  promoteToFullEndpointLocked(key);
}

void NativeDirectTransport::setEndpointEncryptionRequired(std::string endpointKey, bool required) {
  if (required) {
    std::lock_guard guard(receiveStateLock_);
    markSecuredLocked(endpointKey, true);
  }
  enqueue([this, key = std::move(endpointKey), required] {
    std::lock_guard guard(receiveStateLock_);
    if (required) {
      markSecuredLocked(key, true);
    } else {
      encryptionRequired_.erase(key);
    }
  });
}

void NativeDirectTransport::pruneSessionStateLocked() {
  // Send counters of sessions no endpoint seals with any more retire (and
  // resume if the session returns). Replay windows are never pruned: a
  // window dropped with its session would let every frame captured under
  // it be delivered again once the owner reinstalls the session.
  std::unordered_set<uint64_t> sendIDs;
  for (const auto& [key, session] : endpointSendSessions_) sendIDs.insert(session.id());
  for (auto entry = sendSequenceBySessionID_.begin(); entry != sendSequenceBySessionID_.end();) {
    if (sendIDs.contains(entry->first)) {
      ++entry;
    } else {
      retireSendSequenceLocked(entry->first, entry->second);
      entry = sendSequenceBySessionID_.erase(entry);
    }
  }
  retireCipherContextsLocked();
}

void NativeDirectTransport::retireCipherContextsLocked() {
  // A key no endpoint holds any more has its cipher contexts wiped on every
  // thread that sealed or opened under it (before that thread's next seal
  // or open), not left keyed until a newer key happens to evict it.
  std::unordered_set<uint64_t> live;
  for (const auto& [key, session] : endpointSendSessions_) live.insert(session.cipherSerial());
  for (const auto& [key, sessions] : endpointAcceptSessions_) {
    for (const NativeSecureSession& session : sessions) live.insert(session.cipherSerial());
  }
  for (const uint64_t serial : liveCipherSerials_) {
    if (!live.contains(serial)) platform::ThreadCipherCache::retire(serial);
  }
  liveCipherSerials_ = std::move(live);
}

void NativeDirectTransport::retireSendSequenceLocked(uint64_t sessionID, uint64_t next) {
  uint64_t& retired = retiredSendSequences_[sessionID];
  retired = std::max(retired, next);
}

uint64_t NativeDirectTransport::firstSendSequenceLocked(uint64_t sessionID) {
  const auto retired = retiredSendSequences_.find(sessionID);
  if (retired == retiredSendSequences_.end()) return 0;
  const uint64_t next = retired->second;
  retiredSendSequences_.erase(retired);  // the live counter carries it from here
  return next;
}

void NativeDirectTransport::setDestinationStreamID(std::string_view host, uint16_t port,
                                                   std::optional<uint32_t> streamID) {
  enqueue([this, key = endpointKey(host, port), streamID] {
    std::lock_guard guard(receiveStateLock_);
    if (!streamID || *streamID == 0) {
      endpointDestinationStreamIDs_.erase(key);
    } else {
      endpointDestinationStreamIDs_.insert_or_assign(key, *streamID);
    }
  });
}

void NativeDirectTransport::setAcceptedDestinationStreamIDs(std::set<uint32_t> streamIDs) {
  streamIDs.erase(0);
  enqueue([this, streamIDs = std::move(streamIDs)]() mutable {
    // The old set is freed here on the queue, after the lock.
    {
      std::lock_guard guard(receiveStateLock_);
      acceptedDestinationStreamIDs_.swap(streamIDs);
    }
  });
}

void NativeDirectTransport::setSealedOnlyStreamIDs(std::set<uint32_t> streamIDs) {
  enqueue([this, streamIDs = std::move(streamIDs)]() mutable {
    std::lock_guard guard(receiveStateLock_);
    sealedOnlyStreamIDs_.swap(streamIDs);
  });
}

NativeDirectTransport::EndpointSecurity NativeDirectTransport::endpointSecurity(const std::string& key) const {
  EndpointSecurity security;
  std::lock_guard guard(receiveStateLock_);
  if (const auto send = endpointSendSessions_.find(key); send != endpointSendSessions_.end()) {
    security.sendSessionID = send->second.id();
  }
  if (const auto accept = endpointAcceptSessions_.find(key); accept != endpointAcceptSessions_.end()) {
    for (const NativeSecureSession& session : accept->second) security.acceptSessionIDs.push_back(session.id());
  }
  security.hasLegacySendKey = endpointEncryptionKeys_.contains(key);
  if (const auto accept = endpointAcceptKeys_.find(key); accept != endpointAcceptKeys_.end()) {
    security.legacyAcceptKeyCount = accept->second.size();
  }
  if (const auto failures = decryptFailures_.find(key); failures != decryptFailures_.end()) {
    security.decryptFailures = failures->second.count;
  }
  if (const auto destination = endpointDestinationStreamIDs_.find(key);
      destination != endpointDestinationStreamIDs_.end()) {
    security.destinationStreamID = destination->second;
  }
  return security;
}

std::optional<uint64_t> NativeDirectTransport::sendSequence(uint64_t sessionID) const {
  std::lock_guard guard(receiveStateLock_);
  const auto counter = sendSequenceBySessionID_.find(sessionID);
  if (counter == sendSequenceBySessionID_.end()) return std::nullopt;
  return counter->second;
}

std::set<uint32_t> NativeDirectTransport::acceptedDestinationStreamIDs() const {
  std::lock_guard guard(receiveStateLock_);
  return acceptedDestinationStreamIDs_;
}

}  // namespace ardvex::transport

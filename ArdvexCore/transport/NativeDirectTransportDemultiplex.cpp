#include <algorithm>

#include "ArdvexCore/transport/ArdvexSTUN.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "platform/crypto/ThreadCipherCache.h"

namespace ardvex::transport {
namespace {

namespace Frame = wire::NativeSecureFrame;

bool isHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Legacy endpoints hold one key, rarely two: copying them onto the stack
// keeps the receive thread from allocating.
constexpr size_t kInlineLegacyKeys = 4;

std::optional<std::string_view> prefixedToken(std::span<const uint8_t> datagram, std::string_view prefix) {
  if (datagram.size() <= prefix.size()) return std::nullopt;
  if (!std::equal(prefix.begin(), prefix.end(), datagram.begin())) return std::nullopt;
  const std::span<const uint8_t> token = datagram.subspan(prefix.size());
  // Hexadecimal digits are ASCII, so an all-digit token is valid UTF-8.
  if (token.size() < 8 || token.size() > NativeDirectTransport::kProbeTokenMaxDigits) return std::nullopt;
  if (!std::all_of(token.begin(), token.end(), isHexDigit)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(token.data()), token.size());
}

}  // namespace

std::optional<std::string_view> NativeDirectTransport::probeToken(std::span<const uint8_t> datagram) {
  return prefixedToken(datagram, kProbePrefix);
}

std::optional<std::string_view> NativeDirectTransport::echoToken(std::span<const uint8_t> datagram) {
  return prefixedToken(datagram, kEchoPrefix);
}

bool NativeDirectTransport::isPlainControlDatagram(std::span<const uint8_t> datagram) {
  if (!wire::ArdvexPacketView::hasHeaderMagic(datagram)) return false;
  const auto view = wire::ArdvexPacketView::parse(datagram);
  if (!view || view->packetType != wire::PacketType::control || view->payloadRange.size() == 0) return false;
  const uint8_t format = datagram[view->payloadRange.lower];
  return format == 2 || format == 3;
}

void NativeDirectTransport::demultiplex(wire::DatagramBuffer datagram, const std::string* endpointKey) {
  const std::span<const uint8_t> bytes = datagram.bytes();
  if (endpointKey != nullptr) {
    if (const auto token = probeToken(bytes)) {
      echoProbe(*endpointKey, *token);
      return;
    }
    if (const auto token = echoToken(bytes)) {
      answerPathProbe(*endpointKey, *token);
      return;
    }
  }
  if (ArdvexSTUN::isSTUNMessage(bytes)) {
    onSTUNResponse(bytes);
    return;
  }
  if (!bytes.empty() && bytes[0] == Frame::kSessionFrameType) {
    if (endpointKey != nullptr) openSessionFrame(bytes, datagram, *endpointKey);
    return;
  }
  if (!bytes.empty() && bytes[0] == Frame::kLegacyFrameType) {
    if (endpointKey != nullptr) openLegacyFrame(datagram, *endpointKey);
    return;
  }
  if (endpointKey != nullptr && !admitsPlain(*endpointKey, bytes)) return;
  dispatchPacket(datagram, 0, bytes.size(),
                 DatagramSource{endpointKey, false, 0, std::nullopt, std::nullopt, std::nullopt}, bytes.size());
}

void NativeDirectTransport::demultiplexFrom(std::span<const uint8_t> bytes, wire::DatagramStorage& storage,
                                            const std::string& endpointKey) {
  wire::DatagramBuffer datagram = wire::DatagramBuffer::adopt(storage, bytes.size());
  // No probe, echo or STUN message begins with the frame's type byte, so
  // demultiplex would take it to the same place; opened from the read, it
  // is not copied first only to be read again.
  if (!bytes.empty() && bytes[0] == Frame::kSessionFrameType) {
    openSessionFrame(bytes, datagram, endpointKey);
    return;
  }
  std::copy(bytes.begin(), bytes.end(), datagram.writableBytes().begin());
  demultiplex(std::move(datagram), &endpointKey);
}

bool NativeDirectTransport::admitsPlain(const std::string& endpointKey, std::span<const uint8_t> datagram) const {
  if (isPlainControlDatagram(datagram)) return true;
  std::lock_guard guard(receiveStateLock_);
  return !requiresEncryptionLocked(endpointKey);
}

bool NativeDirectTransport::claimReply(const std::string& endpointKey, bool alwaysForEndpoints) {
  bool endpoint = false;
  {
    std::lock_guard guard(receiveStateLock_);
    endpoint = isEndpointLocked(endpointKey);
  }
  if (endpoint && alwaysForEndpoints) return true;
  // A spoofed source could otherwise aim replies at a third party through
  // us; spoofed ports of one address share that address's budget.
  return replyBudget_.claim(endpointKey, !endpoint, now());
}

void NativeDirectTransport::echoProbe(const std::string& endpointKey, std::string_view token) {
  if (!claimReply(endpointKey, false)) return;

  std::array<uint8_t, kEchoPrefix.size() + kProbeTokenMaxDigits> echo{};
  std::copy(kEchoPrefix.begin(), kEchoPrefix.end(), echo.begin());
  std::copy(token.begin(), token.end(), echo.begin() + kEchoPrefix.size());
  sendDatagramToEndpoint(std::span<const uint8_t>(echo.data(), kEchoPrefix.size() + token.size()), endpointKey);
}

void NativeDirectTransport::answerPathProbe(const std::string& endpointKey, std::string_view token) {
  bool answered = false;
  {
    std::lock_guard guard(receiveStateLock_);
    answered = pathProbes_.answer(endpointKey, token, now());
  }
  if (answered) onProbeAnswered(endpointKey);
}

void NativeDirectTransport::openSessionFrame(std::span<const uint8_t> frame, wire::DatagramBuffer& datagram,
                                             const std::string& endpointKey) {
  const auto header = Frame::peekSessionHeader(frame);
  if (!header) return;  // too short to be a frame: not counted
  // Only the session whose id the frame names is tried. Its key is copied
  // out only when this thread has no context keyed for it yet (once per
  // session); every other datagram takes the serial alone.
  bool found = false;
  uint64_t serial = 0;
  platform::Aes256Gcm* cipher = nullptr;
  std::optional<platform::SymmetricKey> keyToInstall;
  {
    std::lock_guard guard(receiveStateLock_);
    if (const auto* accepted = acceptSessionsLocked(endpointKey)) {
      for (const wire::NativeSecureSession& candidate : *accepted) {
        if (candidate.id() == header->sessionID) {
          found = true;
          serial = candidate.cipherSerial();
          cipher = platform::ThreadCipherCache::find(serial);
          if (cipher == nullptr) keyToInstall = candidate.key();
          break;
        }
      }
    }
  }
  if (found && cipher == nullptr) cipher = platform::ThreadCipherCache::keyed(*keyToInstall, serial);
  if (cipher == nullptr) {
    countDecryptFailure(endpointKey);
    return;
  }
  // The plaintext takes the ciphertext's place, 17 bytes in: over it when
  // opened in place; else the header and tag around it are copied, so the
  // datagram holds what an open in place leaves.
  const std::span<uint8_t> writable = datagram.writableBytes();
  if (frame.data() != writable.data()) {
    constexpr size_t kTagBytes = Frame::kSessionFrameOverhead - Frame::kSessionHeaderBytes;
    std::copy_n(frame.begin(), Frame::kSessionHeaderBytes, writable.begin());
    std::copy_n(frame.end() - kTagBytes, kTagBytes, writable.end() - kTagBytes);
  }
  const auto opened = Frame::openSessionFrame(frame, header->sessionID, *cipher,
                                              writable.subspan(Frame::kSessionHeaderBytes,
                                                               writable.size() - Frame::kSessionFrameOverhead));
  if (!opened) {
    countDecryptFailure(endpointKey);
    return;
  }
  // Parsed once, for the destination the replay check's lock settles and
  // for dispatch, which checks the rest of the header.
  const auto view = wire::ArdvexPacketView::hasHeaderMagic(opened->plaintext)
                        ? wire::ArdvexPacketView::parse(opened->plaintext)
                        : std::nullopt;
  const OpenedFrameAdmission admission =
      acceptOpenedFrame(endpointKey, opened->sessionID, opened->sequence, view ? view->destinationIndex : 0);
  if (!admission.taken) return;  // a replay: not a failure
  if (!view) return;             // taken, and no datagram of ours inside
  dispatchPacket(datagram, Frame::kSessionHeaderBytes, opened->plaintext.size(),
                 DatagramSource{&endpointKey, true, 0, opened->sequence, admission.destinationAccepted,
                                admission.atSeconds},
                 datagram.size(), *view);
}

void NativeDirectTransport::openLegacyFrame(const wire::DatagramBuffer& datagram, const std::string& endpointKey) {
  std::array<platform::SymmetricKey, kInlineLegacyKeys> inlineKeys;
  std::vector<platform::SymmetricKey> manyKeys;
  size_t keyCount = 0;
  {
    std::lock_guard guard(receiveStateLock_);
    const auto accepted = endpointAcceptKeys_.find(endpointKey);
    if (accepted != endpointAcceptKeys_.end()) {
      keyCount = accepted->second.size();
      if (keyCount <= kInlineLegacyKeys) {
        std::copy(accepted->second.begin(), accepted->second.end(), inlineKeys.begin());
      } else {
        manyKeys = accepted->second;
      }
    }
  }
  const std::span<const platform::SymmetricKey> keys =
      keyCount <= kInlineLegacyKeys ? std::span<const platform::SymmetricKey>(inlineKeys.data(), keyCount)
                                    : std::span<const platform::SymmetricKey>(manyKeys);
  const std::span<const uint8_t> frame = datagram.bytes();
  if (keys.empty() || frame.size() <= Frame::kLegacyBoxOverhead || !Frame::isHardwareAESAvailable()) {
    countDecryptFailure(endpointKey);
    return;
  }
  // The legacy open cannot work in place; the plaintext goes to a second
  // receive buffer.
  wire::DatagramStorage* storage = receivePool_.acquire();
  if (storage == nullptr) storage = receivePool_.makeTemporary();
  const size_t plaintextBytes = frame.size() - Frame::kLegacyFrameOverhead;
  wire::DatagramBuffer plaintext = wire::DatagramBuffer::adopt(*storage, plaintextBytes);
  for (const platform::SymmetricKey& key : keys) {
    if (Frame::openLegacy(frame, key, plaintext.writableBytes())) {
      resetDecryptFailures(endpointKey);
      dispatchPacket(plaintext, 0, plaintextBytes,
                     DatagramSource{&endpointKey, true, 0, std::nullopt, std::nullopt, std::nullopt}, frame.size());
      return;
    }
  }
  countDecryptFailure(endpointKey);
}

NativeDirectTransport::OpenedFrameAdmission NativeDirectTransport::acceptOpenedFrame(const std::string& endpointKey,
                                                                                    uint64_t sessionID,
                                                                                    uint64_t sequence,
                                                                                    uint32_t destinationIndex) {
  OpenedFrameAdmission admission;
  admission.atSeconds = batchReadAt_ ? *batchReadAt_ : now();
  std::lock_guard guard(receiveStateLock_);
  // The list may have changed while the frame was opened without the lock.
  const auto* accepted = acceptSessionsLocked(endpointKey);
  if (accepted == nullptr ||
      std::none_of(accepted->begin(), accepted->end(),
                   [&](const wire::NativeSecureSession& session) { return session.id() == sessionID; })) {
    return admission;
  }
  // Installing the session made its window; accept() changes it only when
  // it takes the sequence.
  if (!replayWindowBySessionID_[sessionID].accept(sequence)) return admission;
  resetDecryptFailuresLocked(endpointKey, admission.atSeconds);
  admission.taken = true;
  admission.destinationAccepted = isAcceptedDestinationLocked(destinationIndex);
  return admission;
}

int64_t NativeDirectTransport::recordDecryptFailure(const std::string& endpointKey) {
  const double at = now();
  std::lock_guard guard(receiveStateLock_);
  // Before this side accepts anything sealed from the endpoint its frames
  // are early (its peer installed the session first), not wrong; and while
  // its frames open, one that does not is someone else's.
  if (!acceptsSealedLocked(endpointKey)) return 0;
  DecryptFailures& failures = decryptFailures_[endpointKey];
  if (at - failures.lastOpenedAt < kDecryptFailureGraceSeconds) return 0;
  return ++failures.count;
}

void NativeDirectTransport::countDecryptFailure(const std::string& endpointKey) {
  if (recordDecryptFailure(endpointKey) == kDecryptFailureReportCount) onDecryptFailure(endpointKey);
}

void NativeDirectTransport::resetDecryptFailures(const std::string& endpointKey) {
  const double at = now();
  std::lock_guard guard(receiveStateLock_);
  resetDecryptFailuresLocked(endpointKey, at);
}

void NativeDirectTransport::resetDecryptFailuresLocked(const std::string& endpointKey, double at) {
  // Made when the endpoint's sessions or keys were installed: no allocation here.
  DecryptFailures* failures = decryptFailuresLocked(endpointKey);
  if (failures == nullptr) return;
  failures->count = 0;
  failures->lastOpenedAt = at;
}

const std::vector<wire::NativeSecureSession>* NativeDirectTransport::acceptSessionsLocked(
    const std::string& endpointKey) const {
  EndpointTableRefs* tables = receivingTablesLocked(&endpointKey);
  if (tables != nullptr && tables->acceptSessions != nullptr) return tables->acceptSessions;
  const auto found = endpointAcceptSessions_.find(endpointKey);
  if (found == endpointAcceptSessions_.end()) return nullptr;
  if (tables != nullptr) tables->acceptSessions = &found->second;
  return &found->second;
}

DecryptFailures* NativeDirectTransport::decryptFailuresLocked(const std::string& endpointKey) {
  EndpointTableRefs* tables = receivingTablesLocked(&endpointKey);
  if (tables != nullptr && tables->decryptFailures != nullptr) return tables->decryptFailures;
  const auto found = decryptFailures_.find(endpointKey);
  if (found == decryptFailures_.end()) return nullptr;
  if (tables != nullptr) tables->decryptFailures = &found->second;
  return &found->second;
}

bool NativeDirectTransport::requiresEncryption(const std::string& endpointKey) const {
  std::lock_guard guard(receiveStateLock_);
  return requiresEncryptionLocked(endpointKey);
}

bool NativeDirectTransport::requiresEncryptionLocked(std::string_view endpointKey) const {
  return encryptionRequired_.contains(endpointKey) || acceptsSealedLocked(endpointKey);
}

bool NativeDirectTransport::acceptsSealedLocked(std::string_view endpointKey) const {
  const auto keys = endpointAcceptKeys_.find(endpointKey);
  if (keys != endpointAcceptKeys_.end() && !keys->second.empty()) return true;
  const auto sessions = endpointAcceptSessions_.find(endpointKey);
  return sessions != endpointAcceptSessions_.end() && !sessions->second.empty();
}

}  // namespace ardvex::transport

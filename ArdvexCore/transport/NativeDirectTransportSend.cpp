#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/StatusReportKey.h"
#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/NativeClock.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "platform/crypto/ThreadCipherCache.h"

namespace ardvex::transport {
namespace {

namespace Frame = wire::NativeSecureFrame;
constexpr uint64_t kExhaustedSequence = std::numeric_limits<uint64_t>::max();

// What a group needs of an audio datagram the engine built: its stream, its
// member ID and its codec. Read from the 32-byte audio header (version 1, a
// known codec) rather than decoded whole: converting every sample only to
// find the sequence number would double the sending thread's work, and
// the receiver decodes each datagram strictly anyway (a malformed one it
// rebuilds from parity it drops just the same).
struct AudioMember {
  uint32_t streamID = 0;
  wire::ArdvexFECMemberID id;
  Codec codec = Codec::pcm;
};

std::optional<AudioMember> readAudioMember(std::span<const uint8_t> payload) {
  wire::ByteReader reader(payload);
  const uint8_t version = reader.u8();
  const auto codec = codecFromWireCode(reader.u8());
  const uint16_t channelOffset = reader.u16le();
  const uint32_t streamID = reader.u32le();
  const uint32_t sequence = reader.u32le();
  reader.skip(8 + 2 + 2 + 4);  // timestamp, frame count, channel count, sample rate
  const uint16_t frameOffset = reader.u16le();
  reader.skip(2);  // payload frame count
  if (!reader.ok() || version != wire::NativeAudioPacket::formatVersion || !codec) return std::nullopt;
  return AudioMember{streamID, wire::ArdvexFECMemberID{sequence, channelOffset, frameOffset}, *codec};
}

}  // namespace

// ---- Targets and plans.

template <class Body>
void NativeDirectTransport::forEachTarget(const std::optional<EndpointKeys>& endpointKeys, Body&& body) {
  if (endpointKeys) {
    for (const std::string& key : *endpointKeys) body(key);  // std::set: ascending already
    return;
  }
  std::shared_ptr<const std::vector<std::string>> targets;
  {
    std::lock_guard guard(receiveStateLock_);
    targets = defaultTargets_;
  }
  for (const std::string& key : *targets) body(key);
}

void NativeDirectTransport::rebuildDefaultTargetsLocked() {
  auto targets = std::make_shared<std::vector<std::string>>();
  targets->reserve(endpointStates_.size());
  for (const auto& [key, record] : endpointStates_) {
    if (!record.heardOnly) targets->push_back(key);
  }
  std::sort(targets->begin(), targets->end());
  defaultTargets_ = std::move(targets);
}

NativeDirectTransport::SendPlan NativeDirectTransport::planSend(const std::string& endpointKey, bool copySession,
                                                               SendBatch::SessionRefs* refs) {
  std::optional<platform::SymmetricKey> keyToInstall;
  uint64_t serial = 0;
  SendPlan plan;
  {
    std::lock_guard guard(receiveStateLock_);
    plan = planSendLocked(endpointKey, copySession, keyToInstall, serial, refs);
  }
  // Keyed outside the lock: the key schedule is no work to hold it for.
  if (keyToInstall) plan.cipher = platform::ThreadCipherCache::keyed(*keyToInstall, serial);
  return plan;
}

NativeDirectTransport::SendPlan NativeDirectTransport::planSendLocked(
    const std::string& endpointKey, bool copySession, std::optional<platform::SymmetricKey>& keyToInstall,
    uint64_t& serial, SendBatch::SessionRefs* refs) {
  SendPlan plan;
  const wire::NativeSecureSession* session = nullptr;
  uint64_t* counter = nullptr;
  if (refs != nullptr && refs->key == &endpointKey && refs->epoch == endpointTablesEpoch_) {
    session = refs->session;
    counter = refs->nextSequence;
  } else if (const auto found = endpointSendSessions_.find(endpointKey); found != endpointSendSessions_.end()) {
    session = &found->second;
    auto next = sendSequenceBySessionID_.find(session->id());
    if (next == sendSequenceBySessionID_.end()) {
      next = sendSequenceBySessionID_.emplace(session->id(), firstSendSequenceLocked(session->id())).first;
    }
    counter = &next->second;
    if (refs != nullptr) *refs = SendBatch::SessionRefs{&endpointKey, endpointTablesEpoch_, session, counter};
  }
  if (session != nullptr) {
    // An exhausted counter seals nothing more, and nothing goes out in its
    // place: neither plain nor under a legacy key.
    if (*counter == kExhaustedSequence) {
      plan.kind = SendPlan::Kind::exhausted;
      return plan;
    }
    plan.kind = SendPlan::Kind::session;
    plan.sessionID = session->id();
    plan.sequence = (*counter)++;
    serial = session->cipherSerial();
    plan.cipher = platform::ThreadCipherCache::find(serial);
    if (plan.cipher == nullptr) keyToInstall = session->key();
    if (copySession) plan.session = *session;
    return plan;
  }
  if (const auto key = endpointEncryptionKeys_.find(endpointKey); key != endpointEncryptionKeys_.end()) {
    plan.kind = SendPlan::Kind::legacy;
    plan.legacyKey = key->second;
    return plan;
  }
  plan.kind = requiresEncryptionLocked(endpointKey) ? SendPlan::Kind::unsealable : SendPlan::Kind::plain;
  return plan;
}

std::optional<std::pair<wire::NativeSecureSession, uint64_t>> NativeDirectTransport::nextSendSession(
    const std::string& endpointKey) {
  const SendPlan plan = planSend(endpointKey, true);
  if (plan.kind != SendPlan::Kind::session) return std::nullopt;
  return std::pair(*plan.session, plan.sequence);
}

// ---- The prepared-audio path, on the engine's sending thread.

template <class Body>
void NativeDirectTransport::forEachBatchTarget(SendTargets targets, Body&& body) {
  if (targets.single != nullptr) {
    body(*targets.single);
    return;
  }
  if (targets.keys != nullptr && *targets.keys) {
    for (const std::string& key : **targets.keys) body(key);  // std::set: ascending already
    return;
  }
  SendBatch::TargetList list;
  {
    std::lock_guard guard(receiveStateLock_);
    list = defaultTargets_;
  }
  if (!sendBatch_.holdTargets(list)) {
    // Queued entries point into the lists held: they go first.
    flushSendBatch();
    sendBatch_.releaseTargets();
    sendBatch_.holdTargets(list);
  }
  for (const std::string& key : *list) body(key);
}

void NativeDirectTransport::sendPreparedAudio(std::span<const uint8_t> datagram,
                                              const std::optional<EndpointKeys>& endpointKeys) {
  resetTransmitFECIfTornDown();
  queuePreparedAudio(datagram, SendTargets{&endpointKeys, nullptr}, transmitFECSettings());
  flushSendBatch();
  sendBatch_.releaseTargets();
}

void NativeDirectTransport::sendPreparedAudioBatch(std::span<const PreparedAudioDatagram> batch) {
  sendPreparedAudioBatch(batch, {});
}

void NativeDirectTransport::sendPreparedAudioBatch(std::span<const PreparedAudioDatagram> batch,
                                                   std::span<const PreparedLevelMessage> levels) {
  resetTransmitFECIfTornDown();
  // Read once for the whole batch: a profile settled meanwhile applies from
  // the next one, as it would have from the next datagram.
  const TransmitFECSettings fec = transmitFECSettings();
  for (const PreparedAudioDatagram& prepared : batch) {
    SendTargets targets;
    if (prepared.endpointKey != nullptr && prepared.endpointKey->has_value() && !(*prepared.endpointKey)->empty()) {
      targets.single = &**prepared.endpointKey;
    }
    queuePreparedAudio(prepared.datagram, targets, fec);
  }
  for (const PreparedLevelMessage& level : levels) {
    if (level.message == nullptr) continue;
    const bool keyed = level.endpointKey != nullptr && level.endpointKey->has_value() && !(*level.endpointKey)->empty();
    queueLevelMessage(*level.message, keyed ? &**level.endpointKey : nullptr);
  }
  flushSendBatch();
  sendBatch_.releaseTargets();
}

NativeDirectTransport::TransmitFECSettings NativeDirectTransport::transmitFECSettings() const {
  std::lock_guard guard(receiveStateLock_);
  return TransmitFECSettings{negotiatedFECProfile_, fecTxChannelCount_};
}

void NativeDirectTransport::queuePreparedAudio(std::span<const uint8_t> datagram, SendTargets targets,
                                               const TransmitFECSettings& fec) {
  queuePreparedAudioNow(datagram, targets, true);
  if (fec.profile) feedTransmitFEC(datagram, targets, *fec.profile, fec.channelCount);
}

void NativeDirectTransport::queuePreparedAudioNow(std::span<const uint8_t> datagram, SendTargets targets,
                                                  bool stable, bool audio) {
  if (!ensureSocket()) {
    // Nothing is open to send on: the generic send tries once more and
    // otherwise drops it. What is queued goes first (or fails first).
    flushSendBatch();
    std::optional<EndpointKeys> keys;
    if (targets.single != nullptr) {
      keys.emplace().insert(*targets.single);
    } else if (targets.keys != nullptr) {
      keys = *targets.keys;
    }
    sendToEndpoints(datagram, keys, audio);
    return;
  }
  forEachBatchTarget(targets, [&](const std::string& key) {
    SendPlan plan = planSend(key, false, &sendBatch_.sessionRefs());
    if (plan.kind == SendPlan::Kind::unsealable) {
      audioDropsUnsealable_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (plan.kind == SendPlan::Kind::exhausted) {
      audioDropsExhausted_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (sendBatch_.full()) flushSendBatch();
    SendBatch::Entry& entry = sendBatch_.next();
    switch (plan.kind) {
      case SendPlan::Kind::session: {
        entry.storage.resize(datagram.size() + Frame::kSessionFrameOverhead);
        const auto sealed =
            plan.cipher != nullptr
                ? Frame::sealSessionFrame(datagram, plan.sessionID, *plan.cipher, plan.sequence, entry.storage)
                : std::nullopt;
        if (!sealed) {
          audioDropsSessionSealFailed_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        entry.bytes = std::span<const uint8_t>(entry.storage.data(), *sealed);
        entry.reportsFirstFailure = true;
        break;
      }
      case SendPlan::Kind::legacy: {
        // The type byte is sealed in front of the box: the frame is never
        // copied to be assembled.
        entry.storage.resize(datagram.size() + Frame::kLegacyFrameOverhead);
        const auto sealed = Frame::sealLegacyFrame(datagram, *plan.legacyKey, entry.storage);
        if (!sealed) {
          audioDropsLegacySealFailed_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        entry.bytes = std::span<const uint8_t>(entry.storage.data(), *sealed);
        entry.reportsFirstFailure = false;
        break;
      }
      case SendPlan::Kind::plain:
        if (stable) {
          entry.bytes = datagram;
        } else {
          entry.storage.assign(datagram.begin(), datagram.end());
          entry.bytes = entry.storage;
        }
        entry.reportsFirstFailure = false;
        break;
      case SendPlan::Kind::unsealable:
      case SendPlan::Kind::exhausted:
        return;
    }
    if (const PosixUDPEndpoint* remembered = sendBatch_.rememberedAddress(&key)) {
      entry.address = *remembered;
    } else {
      const auto address = posixEndpoint(key);
      if (!address) {
        // Reports the unresolvable key, once per offer a one-by-one send
        // would have made.
        if (!sendDatagramToEndpoint(entry.bytes, key) && entry.reportsFirstFailure) sendDatagramToEndpoint(entry.bytes, key);
        return;
      }
      entry.address = *address;
      sendBatch_.rememberAddress(&key, *address);
    }
    entry.key = &key;
    entry.countsAsAudio = audio;
    sendBatch_.commit();
  });
}

void NativeDirectTransport::flushSendBatch() {
  const size_t count = sendBatch_.size();
  size_t next = 0;
  bool segment = segmentSends_;
  while (next < count) {
    const size_t messages = sendBatch_.compose(next, segment);
    int sent = -1;
    int error = EBADF;  // closed by a teardown since the datagrams were queued
    {
      // The descriptor stays open for this one call; ensureSocket, locks and
      // reports all happen outside it.
      const SocketDescriptor::Use socket = holdSocketForSend();
      if (socket) {
        // MSG_NOSIGNAL: Linux has no SO_NOSIGPIPE, and a send must never
        // raise a signal.
        sent = ::sendmmsg(socket.descriptor(), sendBatch_.messages(), static_cast<unsigned>(messages), MSG_NOSIGNAL);
        if (sent < 0) error = errno;
      }
    }
    const size_t acceptedMessages = sent > 0 ? static_cast<size_t>(sent) : 0;
    const size_t accepted = sendBatch_.datagramsIn(acceptedMessages);
    if (accepted > 0) {
      // Counted per run of one key: a batch to one peer costs two map
      // updates, not two per datagram.
      std::lock_guard guard(receiveStateLock_);
      for (size_t i = next; i < next + accepted;) {
        const std::string* key = sendBatch_[i].key;
        int64_t sent = 0;
        int64_t audio = 0;
        for (; i < next + accepted && (sendBatch_[i].key == key || *sendBatch_[i].key == *key); ++i) {
          const SendBatch::Entry& entry = sendBatch_[i];
          sent += static_cast<int64_t>(entry.bytes.size());
          if (entry.countsAsAudio) audio += static_cast<int64_t>(entry.bytes.size());
        }
        counters_.addSent(*key, sent);
        if (audio > 0) counters_.addAudioSent(*key, audio);
      }
    }
    next += accepted;
    if (next == count) break;
    if (sendBatch_.datagramsOf(acceptedMessages) > 1) {
      // A segmented message is refused whole. Its datagrams go again one
      // message each, where a refusal gets the handling below; a kernel or
      // path that cannot segment at all is not asked again.
      if (sent < 0 && (error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP)) {
        segmentSends_ = false;
      }
      segment = false;
      continue;
    }
    // sendmmsg stops at the first datagram the kernel refuses; its errno is
    // known only when that was the first of the call. The refused one gets
    // its second offer, reported when it fails too; the rest go on from
    // the next.
    const SendBatch::Entry& refused = sendBatch_[next];
    if (sent < 0 && refused.reportsFirstFailure) reportSendFailure(*refused.key, error);
    if (sendDatagramToEndpoint(refused.bytes, *refused.key) && refused.countsAsAudio) {
      countAudioSend(refused.bytes.size(), *refused.key);
    }
    ++next;
  }
  sendBatch_.clear();
}

void NativeDirectTransport::resetTransmitFECIfTornDown() {
  const uint64_t generation = fecTxGeneration_.load(std::memory_order_acquire);
  if (generation == fecTxSeenGeneration_) return;
  fecTxSeenGeneration_ = generation;
  for (auto& [streamID, stream] : fecTxStreams_) {
    stream.count = 0;
  }
}

void NativeDirectTransport::feedTransmitFEC(std::span<const uint8_t> datagram, SendTargets targets,
                                            wire::ArdvexFECProfile profile, int channelCount) {
  const auto view = wire::ArdvexPacketView::parse(datagram);
  if (!view || view->packetType != wire::PacketType::audio) return;
  const auto member = readAudioMember(view->payload(datagram));
  if (!member) return;
  const uint8_t parityCount = wire::ArdvexFECProfile::cappedParityCount(channelCount, isPCM(member->codec), profile.m);
  if (parityCount == 0) return;
  const auto shape = wire::ArdvexFECProfile::make(profile.k, parityCount);
  if (!shape) return;
  if (datagram.size() > static_cast<size_t>(wire::ArdvexFECProfile::maxMemberPayload(shape->k))) return;

  const uint32_t streamID = member->streamID;
  TransmitFECStream& stream = fecTxStreams_[streamID];
  if (stream.members.size() <= stream.count) stream.members.emplace_back();
  TransmitFECMember& slot = stream.members[stream.count++];
  slot.id = member->id;
  slot.bytes.assign(datagram.begin(), datagram.end());
  stream.destinationIndex = view->destinationIndex;
  stream.sampleRate = view->sampleRate;
  stream.status = view->status;
  if (stream.count < shape->k) return;

  // The group closes with its k-th member; it has no time-out.
  uint32_t& nextGroupID = fecTxGroupID_[streamID];
  const uint32_t groupID = nextGroupID++;  // wraps at 2^32
  fecMemberScratch_.clear();
  for (size_t i = 0; i < stream.count; ++i) fecMemberScratch_.push_back({stream.members[i].id, stream.members[i].bytes});
  stream.count = 0;
  if (!transmitFEC_.build(fecMemberScratch_, streamID, groupID, *shape)) return;

  // One clock read stamps the group's parity, all built in this call.
  const uint64_t builtAtMillis = wire::NativeClock::monotonicMillis();
  for (size_t parityIndex = 0; parityIndex < transmitFEC_.packetCount(); ++parityIndex) {
    const wire::ArdvexFECParityPacketView parity = transmitFEC_.packet(parityIndex);
    const size_t payloadBytes = parity.encodedSize();
    parityScratch_.resize(wire::ArdvexPacket::headerSize + payloadBytes);
    parity.encodeTo(std::span<uint8_t>(parityScratch_).subspan(wire::ArdvexPacket::headerSize));
    wire::ArdvexPacketHeader header;
    header.packetType = wire::PacketType::fecParity;
    header.status = stream.status;
    header.timestampMillis = builtAtMillis;
    header.sourceIndex = streamID;
    header.destinationIndex = stream.destinationIndex;
    header.sampleRate = stream.sampleRate;
    header.sequenceNumber = groupID;
    wire::ArdvexPacket::writeHeader(header, static_cast<int64_t>(payloadBytes), parityScratch_, 0);
    // Sealed and counted like audio, to the targets of the member that
    // closed the group (this one); a parity datagram joins no group.
    queuePreparedAudioNow(parityScratch_, targets, false);
  }
}

// ---- Shared by every send path.

bool NativeDirectTransport::ensureSocket() {
  if (socket_.isOpen()) return true;
  const std::shared_ptr<const ListenConfiguration> configuration = configurationSnapshot();
  if (!configuration->listenPort) {
    status("POSIX UDP socket unavailable: transport is not started");
    return false;
  }
  if (destroying_.load(std::memory_order_acquire)) return false;
  try {
    openSocket(*configuration->listenPort);
    return true;
  } catch (const NativeTransportSocketError& error) {
    status(std::string("POSIX UDP socket failed: ") + error.what());
    return false;
  }
}

SocketDescriptor::Use NativeDirectTransport::holdSocketForSend() {
  SocketDescriptor::Use socket(socket_);
  if (socket && options_.sendDescriptorHeld) options_.sendDescriptorHeld(socket.descriptor());
  return socket;
}

bool NativeDirectTransport::sendToAddress(std::span<const uint8_t> datagram, const PosixUDPEndpoint& address,
                                          int& error) {
  const SocketDescriptor::Use socket = holdSocketForSend();
  if (!socket) {
    error = EBADF;  // closed by a teardown since the caller looked
    return false;
  }
  // MSG_NOSIGNAL: Linux has no SO_NOSIGPIPE, and a send must never raise a signal.
  const ssize_t sent = ::sendto(socket.descriptor(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                address.address(), address.length);
  if (sent == static_cast<ssize_t>(datagram.size())) return true;
  error = errno;
  return false;
}

bool NativeDirectTransport::sendDatagramToEndpoint(std::span<const uint8_t> datagram, const std::string& endpointKey) {
  if (!ensureSocket()) return false;
  const auto address = posixEndpoint(endpointKey);
  if (!address) return false;
  int error = 0;
  if (sendToAddress(datagram, *address, error)) {
    countSent(datagram.size(), endpointKey);
    return true;
  }
  reportSendFailure(endpointKey, error);
  return false;
}

void NativeDirectTransport::reportSendFailure(const std::string& endpointKey, int error) {
  // The engine's sending thread comes here for every datagram while a link
  // is down: the throttle is checked without allocating, and the line is
  // built only when it goes out.
  StatusReportKey reportKey;
  reportKey.add("send-failed:").add(endpointKey).add(":").add(error);
  if (claimThrottledReport(reportKey.view(), 2.0)) {
    status("Native UDP send failed to " + endpointKey + ": errno " + std::to_string(error));
  }
}

void NativeDirectTransport::sendToEndpoints(std::span<const uint8_t> datagram,
                                            const std::optional<EndpointKeys>& endpointKeys, bool countAsAudio) {
  if (!ensureSocket()) return;
  // Handshakes travel in plain control messages: a peer without a session
  // must be able to read them.
  const bool plainControl = isPlainControlDatagram(datagram);
  forEachTarget(endpointKeys, [&](const std::string& key) {
    const auto address = posixEndpoint(key);
    if (!address || scopedRouteBlocked(key, *address)) return;
    std::span<const uint8_t> out = datagram;
    std::optional<std::vector<uint8_t>> sealed;
    if (!plainControl) {
      SendPlan plan = planSend(key);
      switch (plan.kind) {
        case SendPlan::Kind::session:
          if (plan.cipher != nullptr) {
            sealed.emplace(datagram.size() + Frame::kSessionFrameOverhead);
            if (!Frame::sealSessionFrame(datagram, plan.sessionID, *plan.cipher, plan.sequence, *sealed)) {
              sealed.reset();
            }
          }
          if (!sealed) {
            status("Encrypted packet dropped: AES-GCM v2 seal failed");
            return;
          }
          out = *sealed;
          break;
        case SendPlan::Kind::legacy:
          sealed = Frame::sealLegacyFrame(datagram, *plan.legacyKey);
          if (!sealed) {
            status("Encrypted packet dropped: AES-GCM seal failed");
            return;
          }
          out = *sealed;
          break;
        case SendPlan::Kind::unsealable:
          reportThrottled("Encrypted packet dropped: no session to seal it for " + key + " yet",
                          "unsealable:" + key, 5.0);
          return;
        case SendPlan::Kind::exhausted:
          reportThrottled("Encrypted packet dropped: the send session for " + key +
                              " is exhausted; a new handshake is needed",
                          "exhausted:" + key, 5.0);
          return;
        case SendPlan::Kind::plain:
          break;
      }
    }
    if (sendDatagramToEndpoint(out, key) && countAsAudio) countAudioSend(out.size(), key);
  });
}

void NativeDirectTransport::countSent(size_t bytes, const std::string& endpointKey) {
  std::lock_guard guard(receiveStateLock_);
  counters_.addSent(endpointKey, static_cast<int64_t>(bytes));
}

void NativeDirectTransport::countAudioSend(size_t bytes, const std::string& endpointKey) {
  if (bytes < 1) return;
  std::lock_guard guard(receiveStateLock_);
  counters_.addAudioSent(endpointKey, static_cast<int64_t>(bytes));
}

uint32_t NativeDirectTransport::peerIndex(const std::optional<EndpointKeys>& endpointKeys, uint32_t streamID) const {
  if (!endpointKeys || endpointKeys->size() != 1) return streamID;
  std::lock_guard guard(receiveStateLock_);
  const auto destination = endpointDestinationStreamIDs_.find(*endpointKeys->begin());
  return destination == endpointDestinationStreamIDs_.end() ? streamID : destination->second;
}

void NativeDirectTransport::reportSendDrops() {
  const std::pair<std::atomic<uint64_t>*, const char*> drops[] = {
      {&audioDropsUnsealable_, "Encrypted audio dropped: no session to seal with yet"},
      {&audioDropsExhausted_, "Encrypted audio dropped: send session exhausted, a new handshake is needed"},
      {&audioDropsSessionSealFailed_, "Encrypted audio dropped: AES-GCM v2 seal failed"},
      {&audioDropsLegacySealFailed_, "Encrypted audio dropped: AES-GCM seal failed"},
  };
  for (const auto& [counter, text] : drops) {
    const uint64_t count = counter->exchange(0, std::memory_order_relaxed);
    if (count > 0) status(std::string(text) + " (" + std::to_string(count) + " datagrams)");
  }
}

}  // namespace ardvex::transport

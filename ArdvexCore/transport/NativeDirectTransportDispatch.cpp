#include <algorithm>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/StatusReportKey.h"
#include "ArdvexCore/wire/ArdvexFECParityPacket.h"
#include "ArdvexCore/wire/NativeClock.h"

namespace ardvex::transport {
namespace {

using wire::PacketStatus;
using wire::PacketType;

// Streams whose reserved-status drops are reported, at most; ordinary links
// carry a few dozen.
constexpr size_t kReportedPolicyDropLimit = 256;

std::optional<std::string_view> viewOf(const std::string* key) {
  return key != nullptr ? std::optional<std::string_view>(*key) : std::nullopt;
}

std::string_view typeName(PacketType type) {
  switch (type) {
    case PacketType::audio: return "audio";
    case PacketType::control: return "control";
    case PacketType::level: return "level";
    case PacketType::heartbeat: return "latency probe";
    case PacketType::presence: return "presence";
    case PacketType::pilot: return "pilot";
    case PacketType::nack: return "NACK";
    case PacketType::fecParity: return "FEC parity";
  }
  return "unknown";
}

}  // namespace

void NativeDirectTransport::dispatchPacket(const wire::DatagramBuffer& buffer, size_t offset, size_t length,
                                           DatagramSource source, size_t wireSize) {
  const std::span<const uint8_t> datagram = buffer.bytes().subspan(offset, length);
  if (!wire::ArdvexPacketView::hasHeaderMagic(datagram)) return;
  const auto view = wire::ArdvexPacketView::parse(datagram);
  if (!view) return;
  dispatchPacket(buffer, offset, length, source, wireSize, *view);
}

void NativeDirectTransport::dispatchPacket(const wire::DatagramBuffer& buffer, size_t offset, size_t length,
                                           DatagramSource source, size_t wireSize, const wire::ArdvexPacketView& view) {
  const std::string* endpointKey = source.key;
  const std::span<const uint8_t> whole = buffer.bytes();
  const std::span<const uint8_t> datagram = whole.subspan(offset, length);
  const size_t payloadLower = offset + view.payloadRange.lower;
  const size_t payloadUpper = offset + view.payloadRange.upper;
  const PacketStatus status = view.status;

  switch (view.packetType) {
    case PacketType::audio: {
      if (!isAcceptedDestination(view, source) || !checkReservedStatus(view)) return;
      auto packet = wire::NativeAudioPacket::decode(buffer, payloadLower, payloadUpper);
      if (!packet) return;
      const uint32_t streamID = packet->streamID();
      if (view.sourceIndex == 0 || view.sourceIndex != streamID) return;
      if (view.sampleRate != 0 && static_cast<int64_t>(view.sampleRate) != packet->sampleRate()) {
        // A sender stuck on the wrong rate sends hundreds of these a second:
        // only the line that goes out is built.
        StatusReportKey reportKey;
        reportKey.add("sample-rate-mismatch:").add(streamID);
        if (claimThrottledReport(reportKey.view(), 5.0)) {
          this->status("Native UDP dropped audio packet: sample rate header mismatch from stream " +
                 std::to_string(streamID));
        }
        return;
      }
      packet->setVoiceMode(status.contains(PacketStatus::voice));
      packet->setFecMode(status.contains(PacketStatus::fec));
      packet->setSampleRateMismatch(status.contains(PacketStatus::sampleRateMismatch));
      packet->setHeaderTimestampMillis(view.timestampMillis);
      // The receiver counts what parity repaired apart from what arrived.
      if (source.rebuiltFrom != 0) {
        packet->setReceiveOrigin(wire::ReceiveOrigin::rebuilt);
      } else {
        packet->setReceivedAtSeconds(receivedAt_);
      }
      packet->setSealSequence(source.sealSequence);
      const AudioAdmission admission = admitAudio(streamID, source, wireSize);
      if (!admission.delivered) return;
      if (admission.sourceChanged) onAudioEndpointChangedForStream(streamID, *endpointKey);
      if (!onPacketWithEndpoint(*packet, viewOf(endpointKey))) onPacket(*packet);

      if (admission.fecSource) {
        const wire::ArdvexFECMemberID member{packet->sequenceNumber(),
                                             static_cast<uint16_t>(packet->channelOffset()),
                                             static_cast<uint16_t>(packet->frameOffset())};
        packet.reset();  // hands PCM sample buffers back before anything is rebuilt
        rememberFECSource(source, *admission.fecSource);
        const auto recovered =
            receiveFEC_.ingestWire(streamID, member, datagram, arrivalSeconds(source), *admission.fecSource);
        dispatchRecovered(recovered);
      }
      return;
    }

    case PacketType::control: {
      if (!checkReservedStatus(view) || payloadUpper == payloadLower) return;
      const uint8_t format = whole[payloadLower];
      if (format != 2 && format != 3) return;
      const auto message = wire::NativeControlMessage::decode(whole, static_cast<int64_t>(payloadLower),
                                                              static_cast<int64_t>(payloadUpper));
      if (!message) return;
      // Its FEC profile settles nothing here: anyone can send a plain
      // control message from a peer's address. The owner settles it once
      // the message proved itself (settleFECProfile).
      if (!onControlMessageWithEndpoint(*message, viewOf(endpointKey))) onControlMessage(*message);
      return;
    }

    case PacketType::level: {
      if (!isAcceptedDestination(view, source) || !checkReservedStatus(view)) return;
      const auto message = wire::NativeLevelMessage::decode(whole, payloadLower, payloadUpper);
      if (!message || view.sourceIndex == 0 || view.sourceIndex != message->streamID) return;
      if (!source.sealed) {
        // An encrypted link's peer seals its levels as it seals its audio.
        std::lock_guard guard(receiveStateLock_);
        if (sealedOnlyStreamIDs_.contains(message->streamID)) return;
      }
      if (!onLevelMessageWithEndpoint(*message, viewOf(endpointKey))) onLevelMessage(*message);
      return;
    }

    case PacketType::heartbeat: {
      if (!checkReservedStatus(view)) return;
      const auto probe = wire::NativeLatencyProbeMessage::decode(whole, payloadLower, payloadUpper);
      if (probe) handleLatencyProbe(*probe, view, endpointKey);
      return;
    }

    case PacketType::presence:
      checkReservedStatus(view);
      return;
    case PacketType::pilot:
      return;

    case PacketType::nack: {
      if (!checkReservedStatus(view) || !onNACKMessage.isSet()) return;
      if (endpointKey != nullptr) {
        // Loss reports make us resend audio: a source we never chose to
        // talk to gets none.
        std::lock_guard guard(receiveStateLock_);
        if (!isEndpointLocked(*endpointKey)) return;
      }
      if (!wire::NativeNACKMessage::decodeInto(whole, payloadLower, payloadUpper, receivedNACK_)) {
        StatusReportKey reportKey;
        reportKey.add("nack-malformed:").add(view.sourceIndex);
        if (claimThrottledReport(reportKey.view(), 5.0)) {
          this->status("Native UDP dropped NACK packet: malformed body from stream " + std::to_string(view.sourceIndex));
        }
        return;
      }
      onNACKMessage(receivedNACK_, viewOf(endpointKey));
      return;
    }

    case PacketType::fecParity: {
      if (!negotiatedFECProfile()) return;
      if (!isAcceptedDestination(view, source) || !checkReservedStatus(view)) return;
      const auto parity = wire::ArdvexFECParityPacketView::parse(whole.subspan(payloadLower, payloadUpper - payloadLower));
      if (!parity) return;
      std::optional<uint64_t> fecSource;
      {
        std::lock_guard guard(receiveStateLock_);
        fecSource = fecSourceLocked(source, sourceRecordLocked(source));
        // Audio bandwidth, as its sender counts it: the parity a peer's
        // audio brings is part of what the link carries for it.
        if (fecSource && wireSize >= 1) countAudioReceivedLocked(source, static_cast<int64_t>(wireSize));
      }
      if (!fecSource) return;  // a heard-only source rebuilds nothing
      rememberFECSource(source, *fecSource);
      const auto recovered = receiveFEC_.ingestParity(*parity, arrivalSeconds(source), *fecSource);
      dispatchRecovered(recovered);
      return;
    }
  }
}

double NativeDirectTransport::arrivalSeconds(const DatagramSource& source) const {
  // Not value_or(now()): its argument is read whether or not it is used,
  // which cost every opened frame a second clock read.
  return source.atSeconds ? *source.atSeconds : now();
}

void NativeDirectTransport::dispatchRecovered(const wire::ArdvexReceiveFEC::Result& recovered) {
  for (const wire::ArdvexReceiveFEC::Recovered& item : recovered) {
    // Rebuilt from one endpoint's pieces alone, so delivered as that
    // endpoint's (whoever's datagram found the group due), under the
    // filters a datagram from it meets: dropped once the endpoint is gone
    // or a stranger again, and plain unless every piece was sealed.
    const uint64_t serial = item.source >> 1;
    const bool sealed = (item.source & 1) != 0;
    const std::string* endpointKey = fecSources_.keyOf(serial);
    if (endpointKey == nullptr) continue;
    {
      std::lock_guard guard(receiveStateLock_);
      const auto record = endpointStates_.find(*endpointKey);
      if (record == endpointStates_.end() || record->second.serial != serial || record->second.heardOnly) continue;
    }
    if (!sealed && !admitsPlain(*endpointKey, item.bytes)) continue;
    // A receive slot, like a datagram that arrived: the decoded packet keeps
    // a view of these bytes, and a heap copy would allocate on this thread.
    wire::DatagramStorage* storage = nullptr;
    if (item.bytes.size() <= receivePool_.slotCapacity()) {
      storage = receivePool_.acquire();
      if (storage == nullptr) storage = receivePool_.makeTemporary();
    }
    wire::DatagramBuffer rebuilt = storage != nullptr ? wire::DatagramBuffer::adopt(*storage, item.bytes.size())
                                                      : wire::DatagramBuffer::copyOf(item.bytes);
    if (storage != nullptr) std::copy(item.bytes.begin(), item.bytes.end(), rebuilt.writableBytes().begin());
    // Size 0: a rebuilt datagram never crossed the link, so it counts in no
    // bandwidth (the pieces it was rebuilt from did).
    dispatchPacket(rebuilt, 0, rebuilt.size(),
                   DatagramSource{endpointKey, sealed, item.source, std::nullopt, std::nullopt, std::nullopt}, 0);
  }
}

bool NativeDirectTransport::checkReservedStatus(const wire::ArdvexPacketView& view) {
  if (!view.status.contains(PacketStatus::reserved)) return true;
  const uint64_t reportKey = (uint64_t{view.sourceIndex} << 8) | wire::rawValue(view.packetType);
  // Bounded: a peer cycling through source indices would otherwise grow the
  // set (and the status lines) without limit. Past the bound, drops of new
  // streams stay silent until the teardown empties the set.
  if (reportedPolicyDrops_.size() >= kReportedPolicyDropLimit && !reportedPolicyDrops_.contains(reportKey)) {
    return false;
  }
  if (reportedPolicyDrops_.insert(reportKey).second) {
    status("Native UDP dropped " + std::string(typeName(view.packetType)) + " packets from stream " +
           std::to_string(view.sourceIndex) +
           ": status bit 0x20 asks for a policy this build does not enable");
  }
  return false;
}

bool NativeDirectTransport::isAcceptedDestination(uint32_t destinationIndex) const {
  if (destinationIndex == 0) return false;
  std::lock_guard guard(receiveStateLock_);
  return isAcceptedDestinationLocked(destinationIndex);
}

bool NativeDirectTransport::isAcceptedDestination(const wire::ArdvexPacketView& view,
                                                  const DatagramSource& source) const {
  if (source.destinationAccepted) return *source.destinationAccepted;
  return isAcceptedDestination(view.destinationIndex);
}

bool NativeDirectTransport::isAcceptedDestinationLocked(uint32_t destinationIndex) const {
  return destinationIndex != 0 && acceptedDestinationStreamIDs_.contains(destinationIndex);
}

NativeDirectTransport::AudioAdmission NativeDirectTransport::admitAudio(uint32_t streamID, DatagramSource source,
                                                                       size_t wireSize) {
  AudioAdmission admission;
  std::lock_guard guard(receiveStateLock_);
  if (!source.sealed && sealedOnlyStreamIDs_.contains(streamID)) return admission;
  // One look-up of the source's record serves both questions asked of it
  // here: is it an endpoint, and which FEC source is it.
  const EndpointRecord* record = sourceRecordLocked(source);
  const bool endpoint = record != nullptr && !record->heardOnly;
  const auto current = currentAudioEndpointByStream_.current(streamID);
  if (current && (source.key == nullptr || *current != *source.key)) {
    // A stream whose endpoint requires encryption takes sealed audio only,
    // which only an endpoint with sessions or keys can send; and a source
    // the owner never added never takes a stream over.
    if (!source.sealed && requiresEncryptionLocked(*current)) return admission;
    if (!endpoint) return admission;
  }
  admission.delivered = true;
  if (wireSize >= 1) countAudioReceivedLocked(source, static_cast<int64_t>(wireSize));
  // Kept for endpoints only, in fixed storage: a stranger cycling through
  // stream IDs neither grows it nor makes this thread allocate.
  if (endpoint) admission.sourceChanged = currentAudioEndpointByStream_.note(streamID, *source.key);
  admission.fecSource = fecSourceLocked(source, record);
  return admission;
}

EndpointTableRefs* NativeDirectTransport::receivingTablesLocked(const std::string* endpointKey) const {
  // By address: a rebuilt datagram's key lives in fecSources_, never here.
  if (receivingSource_ == nullptr || endpointKey != &receivingSource_->key) return nullptr;
  EndpointTableRefs& tables = receivingSource_->tables;
  return tables.epoch == endpointTablesEpoch_ ? &tables : nullptr;
}

EndpointTableRefs* NativeDirectTransport::receivingTablesLocked(const DatagramSource& source) const {
  return receivingTablesLocked(source.key);
}

const NativeDirectTransport::EndpointRecord* NativeDirectTransport::sourceRecordLocked(
    const DatagramSource& source) const {
  if (source.key == nullptr) return nullptr;
  // Registration made or found the record, and nothing was erased since.
  if (const EndpointTableRefs* tables = receivingTablesLocked(source)) return tables->record;
  const auto found = endpointStates_.find(*source.key);
  return found != endpointStates_.end() ? &found->second : nullptr;
}

void NativeDirectTransport::countAudioReceivedLocked(const DatagramSource& source, int64_t bytes) {
  EndpointTableRefs* tables = receivingTablesLocked(source);
  if (tables == nullptr) {
    counters_.addAudioReceived(source.key, bytes);
    return;
  }
  if (tables->audioRxBytes == nullptr) tables->audioRxBytes = &counters_.audioReceivedEntry(*source.key);
  counters_.addAudioReceived(*tables->audioRxBytes, bytes);
}

std::optional<uint64_t> NativeDirectTransport::fecSourceLocked(DatagramSource source,
                                                               const EndpointRecord* record) const {
  if (!negotiatedFECProfile_ || source.key == nullptr) return std::nullopt;
  if (record == nullptr || record->heardOnly) return std::nullopt;
  // Sealed and plain pieces of one endpoint are two sources: a group
  // rebuilt from sealed pieces alone counts as sealed.
  const uint64_t fecSource = record->serial * 2 + (source.sealed ? 1 : 0);
  if (source.rebuiltFrom != 0 && fecSource != source.rebuiltFrom) return std::nullopt;
  return fecSource;
}

void NativeDirectTransport::rememberFECSource(DatagramSource source, uint64_t fecSource) {
  if (source.rebuiltFrom == 0) fecSources_.remember(fecSource >> 1, *source.key);
}

size_t NativeDirectTransport::audioStreamSourceCount() const {
  std::lock_guard guard(receiveStateLock_);
  return currentAudioEndpointByStream_.size();
}

void NativeDirectTransport::handleLatencyProbe(const wire::NativeLatencyProbeMessage& probe,
                                               const wire::ArdvexPacketView& view, const std::string* endpointKey) {
  if (probe.kind == wire::NativeLatencyProbeMessage::Kind::response) {
    std::optional<double> departed;
    if (endpointKey != nullptr) {
      std::lock_guard guard(receiveStateLock_);
      departed = probeDepartures_.departure(*endpointKey, probe.sentTimestamp);
    }
    onLatencyProbeResponse(view.sourceIndex, probe.sentTimestamp, departed.value_or(probe.sentTimestamp));
    return;
  }
  if (endpointKey == nullptr || !claimReply(*endpointKey, true)) return;
  wire::NativeLatencyProbeMessage response;
  response.kind = wire::NativeLatencyProbeMessage::Kind::response;
  response.sentTimestamp = probe.sentTimestamp;
  response.responderTimestamp = wire::NativeClock::monotonicSeconds();
  wire::ArdvexPacket datagram;
  datagram.packetType = PacketType::heartbeat;
  datagram.timestampMillis = wire::NativeClock::monotonicMillis();
  datagram.sourceIndex = view.destinationIndex;
  datagram.destinationIndex = view.sourceIndex;
  datagram.payload = response.encode();
  sendToEndpoints(datagram.encode(), EndpointKeys{*endpointKey}, false);
}

void NativeDirectTransport::settleFECProfile(std::optional<wire::ArdvexFECProfile> peerProfile) {
  std::lock_guard guard(receiveStateLock_);
  negotiatedFECProfile_ =
      peerProfile == kLocalFECProfile ? std::optional<wire::ArdvexFECProfile>(kLocalFECProfile) : std::nullopt;
}

std::optional<wire::ArdvexFECProfile> NativeDirectTransport::negotiatedFECProfile() const {
  std::lock_guard guard(receiveStateLock_);
  return negotiatedFECProfile_;
}

}  // namespace ardvex::transport

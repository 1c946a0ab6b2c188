/*
 * Turns audio, control, level, NACK and probe messages into datagrams and passes them on for
 * sending. Most calls move their arguments into a closure on the queue, which builds the header
 * and payload there and calls sendToEndpoints. sendLevelMessageNow instead works on the calling
 * thread, through a shared buffer and the send batch. Path probes and raw datagrams carry no
 * packet header and go out through sendRawNow, which checks the address, route and socket first.
 */
#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/StatusReportKey.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeClock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace ardvex::transport {
namespace {

using wire::PacketType;

// A header-framed datagram: the 36-byte header, then `payload`.
std::vector<uint8_t> framed(const wire::ArdvexPacketHeader& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> datagram;
  datagram.reserve(wire::ArdvexPacket::headerSize + payload.size());
  wire::ArdvexPacket::appendHeader(header, static_cast<int64_t>(payload.size()), datagram);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

// A negative rate is sent as 0, since the cast alone would turn -1 into 4294967295.
uint32_t headerSampleRate(int64_t sampleRate) {
  assert(sampleRate <= int64_t{std::numeric_limits<uint32_t>::max()} && "a sample rate beyond 32 bits");
  return sampleRate < 0 ? 0 : static_cast<uint32_t>(sampleRate);
}

// The timestamp is taken here, inside the queued closure for most messages, so it leaves out the
// time spent waiting on the queue.
wire::ArdvexPacketHeader headerOf(PacketType type, uint32_t sourceIndex, uint32_t destinationIndex) {
  wire::ArdvexPacketHeader header;
  header.packetType = type;
  header.timestampMillis = wire::NativeClock::monotonicMillis();
  header.sourceIndex = sourceIndex;
  header.destinationIndex = destinationIndex;
  return header;
}

}  // namespace

void NativeDirectTransport::sendAudioPacket(wire::NativeAudioPacket packet, std::optional<EndpointKeys> endpointKeys) {
  enqueue([this, packet = std::move(packet), endpointKeys = std::move(endpointKeys)] {
    wire::ArdvexPacketHeader header =
        headerOf(PacketType::audio, packet.streamID(), peerIndex(endpointKeys, packet.streamID()));
    header.status = packet.headerStatus();
    // Clamped before the cast: an offset of -1 would otherwise become 65535. It goes out as 0, and
    // an offset of 130 as 127.
    header.channel = static_cast<uint16_t>(std::clamp<int64_t>(packet.channelOffset(), 0, 127));
    header.sampleRate = headerSampleRate(packet.sampleRate());
    header.sequenceNumber = packet.sequenceNumber();
    std::vector<uint8_t> datagram;
    datagram.reserve(wire::ArdvexPacket::headerSize + static_cast<size_t>(packet.encodedByteCount()));
    // Room for the header is kept first and filled in last, because the payload size it carries is
    // known only after encoding. This way the audio is encoded straight into the datagram, with no
    // second buffer to copy from.
    wire::ArdvexPacket::reserveHeader(datagram);
    packet.encodeInto(datagram);
    wire::ArdvexPacket::writeHeader(header, static_cast<int64_t>(datagram.size() - wire::ArdvexPacket::headerSize),
                                    datagram, 0);
    sendToEndpoints(datagram, endpointKeys, true);
  });
}

void NativeDirectTransport::sendControlMessage(wire::NativeControlMessage message,
                                               std::optional<EndpointKeys> endpointKeys) {
  // Must come before message is moved into the closure. The count is stored on the calling thread,
  // so it is in place before the message goes out; a count below 1 leaves the previous value
  // standing.
  if (message.transmitChannelCount >= 1) {
    std::lock_guard guard(receiveStateLock_);
    fecTxChannelCount_ = message.transmitChannelCount;
  }
  enqueue([this, message = std::move(message), endpointKeys = std::move(endpointKeys)]() mutable {
    message.fecProfile = kLocalFECProfile;  // every control message announces ours
    wire::ArdvexPacketHeader header =
        headerOf(PacketType::control, message.streamID, peerIndex(endpointKeys, message.streamID));
    header.sampleRate = headerSampleRate(message.sampleRate);
    sendToEndpoints(framed(header, message.wirePayload()), endpointKeys, false);
  });
}

void NativeDirectTransport::sendLevelMessage(wire::NativeLevelMessage message,
                                             std::optional<EndpointKeys> endpointKeys) {
  enqueue([this, message, endpointKeys = std::move(endpointKeys)] {
    wire::ArdvexPacketHeader header =
        headerOf(PacketType::level, message.streamID, peerIndex(endpointKeys, message.streamID));
    // Strictly above the threshold: a level of exactly 0.0001f does not make the stream active.
    const bool active = std::any_of(message.levels.begin(), message.levels.end(), [](float l) { return l > 0.0001f; });
    header.status = active ? wire::PacketStatus::active : wire::PacketStatus();
    header.sampleRate = headerSampleRate(message.sampleRate);
    sendToEndpoints(framed(header, message.encode()), endpointKeys, false);
  });
}

// Bypasses the queue: the message is batched and flushed before this returns, so the pointer to
// the caller's key stays valid throughout. Targets are released only after the flush, which still
// needs them. Calls must not overlap, as levelDatagram_ is filled without a lock. An empty key
// counts as none.
void NativeDirectTransport::sendLevelMessageNow(const wire::NativeLevelMessage& message,
                                                const std::optional<std::string>& endpointKey) {
  queueLevelMessage(message, endpointKey && !endpointKey->empty() ? &*endpointKey : nullptr);
  flushSendBatch();
  sendBatch_.releaseTargets();
}

void NativeDirectTransport::queueLevelMessage(const wire::NativeLevelMessage& message, const std::string* single) {
  // With no single target, or none on record for it, the stream's own ID is the destination. For
  // stream 7 and a target mapped to 3, the header says 3; unmapped, it says 7.
  uint32_t destination = message.streamID;
  if (single != nullptr) {
    std::lock_guard guard(receiveStateLock_);
    if (const auto it = endpointDestinationStreamIDs_.find(*single); it != endpointDestinationStreamIDs_.end()) {
      destination = it->second;
    }
  }
  wire::ArdvexPacketHeader header = headerOf(PacketType::level, message.streamID, destination);
  const bool active = std::any_of(message.levels.begin(), message.levels.end(), [](float l) { return l > 0.0001f; });
  header.status = active ? wire::PacketStatus::active : wire::PacketStatus();
  header.sampleRate = headerSampleRate(message.sampleRate);
  const std::span<uint8_t> out(levelDatagram_);
  // Written behind the space for the header, in a member buffer, so framing allocates no vector as
  // framed does.
  message.encodeTo(out.subspan(wire::ArdvexPacket::headerSize));
  wire::ArdvexPacket::writeHeader(header, wire::NativeLevelMessage::byteCount, out, 0);
  // Not stable: every target's entry keeps its own copy (or sealed copy),
  // so the next level message may be framed in the same buffer.
  queuePreparedAudioNow(out, SendTargets{nullptr, single}, false, false);
}

void NativeDirectTransport::sendNACKMessage(wire::NativeNACKMessage message,
                                            std::optional<EndpointKeys> endpointKeys) {
  enqueue([this, message = std::move(message), endpointKeys = std::move(endpointKeys)] {
    const wire::ArdvexPacketHeader header =
        headerOf(PacketType::nack, message.streamID, peerIndex(endpointKeys, message.streamID));
    sendToEndpoints(framed(header, message.encode()), endpointKeys, false);
  });
}

void NativeDirectTransport::sendLatencyProbe(uint32_t streamID, std::optional<EndpointKeys> endpointKeys,
                                             double sentTimestamp) {
  enqueue([this, streamID, endpointKeys = std::move(endpointKeys), sentTimestamp] {
    wire::NativeLatencyProbeMessage probe;
    probe.kind = wire::NativeLatencyProbeMessage::Kind::request;
    probe.sentTimestamp = sentTimestamp;
    probe.responderTimestamp = 0.0;
    const wire::ArdvexPacketHeader header = headerOf(PacketType::heartbeat, streamID, peerIndex(endpointKeys, streamID));
    // Built before the departure is stamped, so encoding time stays out of the round trip as well.
    const std::vector<uint8_t> datagram = framed(header, probe.encode());
    // The round trip starts here, not where the owner stamped the request:
    // its wait on this queue is no part of the network's.
    if (endpointKeys) {
      const double departed = wire::NativeClock::monotonicSeconds();
      std::lock_guard guard(receiveStateLock_);
      // Remembered before the send, or a quick reply could arrive with no departure on record. If
      // the owner stamped 10.000 and the queue got here at 10.004, the probe carries 10.000 and
      // the departure kept for it is 10.004. Without explicit keys nothing is remembered.
      for (const std::string& key : *endpointKeys) probeDepartures_.remember(key, sentTimestamp, departed);
    }
    sendToEndpoints(datagram, endpointKeys, false);
  });
}

void NativeDirectTransport::sendPathProbe(std::string endpointKey) {
  enqueue([this, key = std::move(endpointKey)] {
    const auto token = PathProbes::makeToken();
    if (!token) return;
    {
      std::lock_guard guard(receiveStateLock_);
      // Stored before the probe leaves, so that an answer can be matched however soon it comes.
      pathProbes_.remember(key, *token, now());
    }
    // The prefix followed by the token digits, with no packet header. isProbe looks for the same
    // prefix on the receiving side.
    std::array<uint8_t, kProbePrefix.size() + PathProbes::kTokenDigits> probe{};
    std::copy(kProbePrefix.begin(), kProbePrefix.end(), probe.begin());
    std::copy(token->begin(), token->end(), probe.begin() + kProbePrefix.size());
    const auto address = posixEndpoint(key);
    if (!address) return;
    sendRawNow(probe, key, address);
  });
}

void NativeDirectTransport::sendRawDatagram(std::vector<uint8_t> bytes, std::string host, uint16_t port) {
  enqueue([this, bytes = std::move(bytes), host = std::move(host), port]() mutable {
    if (!ensureSocket()) return;
    std::string key = wire::EndpointKeyFormat::endpointKey(host, port);
    // A numeric address needs no lookup, so it is sent within this closure and keeps its place
    // among the queue's other sends.
    if (auto numeric = PosixUDPEndpoint::resolve(host, port, true)) {
      sendRawNow(bytes, key, numeric);
      return;
    }
    // A host name (a STUN server's): the lookup may take seconds, so it runs
    // on the resolver queue and the send hops back here. Not cached. Of its
    // addresses, one the socket can reach: "localhost" gives ::1 first, which
    // a socket bound to an IPv4 address cannot send to.
    const auto family = PosixUDPEndpoint::reachableFrom(configurationSnapshot()->bindHost);
    resolverQueue_->async([this, bytes = std::move(bytes), host = std::move(host), port, key = std::move(key), family] {
      // A job that starts once teardown has begun gives up here, before a lookup that could hold
      // it up for seconds.
      if (destroying_.load(std::memory_order_acquire)) return;
      auto address = PosixUDPEndpoint::resolve(host, port, false, family);
      // Sending belongs to the queue, not the resolver's thread. A failed lookup is passed on too,
      // so that sendRawNow reports it, and the socket is checked again there because it may have
      // closed meanwhile.
      enqueue([this, bytes, key, address] { sendRawNow(bytes, key, address); });
    });
  });
}

void NativeDirectTransport::sendRawNow(std::span<const uint8_t> bytes, const std::string& endpointKey,
                                       const std::optional<PosixUDPEndpoint>& address) {
  if (!address) {
    reportThrottled("Raw UDP endpoint parse failed for " + endpointKey, "raw-udp-parse:" + endpointKey, 5.0);
    return;
  }
  // A blocked route needs no report here: scopedRouteBlocked makes its own. It is asked first, so
  // a blocked datagram does not cause a socket to be opened.
  if (scopedRouteBlocked(endpointKey, *address) || !ensureSocket()) return;
  int error = 0;
  if (sendToAddress(bytes, *address, error)) {
    countSent(bytes.size(), endpointKey);
    return;
  }
  StatusReportKey reportKey;
  // The error number is part of the key, so a new kind of failure is reported at once even while
  // an earlier one is still being held back.
  reportKey.add("raw-udp-send:").add(endpointKey).add(":").add(error);
  if (claimThrottledReport(reportKey.view(), 5.0)) {
    status("Raw UDP send failed to " + endpointKey + ": errno " + std::to_string(error));
  }
}

}  // namespace ardvex::transport

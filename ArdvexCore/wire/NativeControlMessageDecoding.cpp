// Decoding of received control messages, format 3 (current) and format 2
// (older, read only). Kept apart from the encoder because format 2's
// optional tail has rules of its own.

#include <algorithm>

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/NativeControlMessage.h"
#include "ArdvexCore/wire/Utf8Repair.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::wire {
namespace {

constexpr size_t kProofBytes = 32;

// The read cursor over one message: every read checks that its bytes lie
// before the message's end, and the first that does not fails the reader
// for good (ByteReader's contract), which rejects the message.
class ControlMessageReader {
 public:
  explicit ControlMessageReader(std::span<const uint8_t> message) : reader_(message) {}

  bool ok() const { return reader_.ok(); }
  size_t remaining() const { return reader_.remaining(); }
  size_t offset() const { return reader_.offset(); }
  bool atEnd() const { return reader_.atEnd(); }

  uint8_t readUInt8() { return reader_.u8(); }
  uint16_t readUInt16() { return reader_.u16le(); }
  uint32_t readUInt32() { return reader_.u32le(); }
  uint64_t readUInt64() { return reader_.u64le(); }
  double readDouble() { return reader_.f64le(); }
  // u16 length n, then n bytes as UTF-8, ill-formed sequences repaired.
  std::string readString() {
    const uint16_t n = reader_.u16le();
    auto bytes = reader_.bytes(n);
    // A zero-length string also comes back empty, so callers must ask ok() to tell it from a
    // failed read.
    if (!reader_.ok()) return {};
    return utf8Repaired(bytes);
  }
  std::optional<std::vector<uint8_t>> readBytes(size_t n) {
    auto bytes = reader_.bytes(n);
    if (!reader_.ok()) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  ByteReader reader_;
};

// A count above the maximum is lowered rather than refused, unlike a label's channel number in
// format 3; 0 passes unchanged.
int clampedChannelCount(uint16_t raw) { return std::min<int>(raw, NativeControlMessage::maxChannels); }

}  // namespace

// Two decoders, picked by decode() from the first byte, which both still receive. format3 refuses
// undefined flags, out-of-range channels and leftover bytes; format2 has a required head, then a
// tail that may stop early.
class ControlMessageDecoding {
 public:
  static std::optional<NativeControlMessage> format3(std::span<const uint8_t> message);
  static std::optional<NativeControlMessage> format2(std::span<const uint8_t> message);
};

std::optional<NativeControlMessage> ControlMessageDecoding::format3(std::span<const uint8_t> message) {
  // The size test comes first because bytes 1 and 2 are read directly, outside the checked reader.
  if (message.size() < 3 || message[1] != NativeControlMessage::currentProtocolVersion) return std::nullopt;
  const uint8_t flags = message[2];
  if (flags > 7) return std::nullopt;

  // Offsets in r count from after the three header bytes, so they are 3 less than positions in
  // message.
  ControlMessageReader r(message.subspan(3));
  NativeControlMessage m;
  m.streamID = r.readUInt32();
  m.sampleRate = r.readUInt32();
  m.packetLatencyMs = r.readDouble();
  m.streamName = r.readString();
  const uint16_t labelCount = r.readUInt16();
  if (!r.ok() || labelCount > NativeControlMessage::maxChannels) return std::nullopt;
  for (uint16_t i = 0; i < labelCount; ++i) {
    const uint16_t channel = r.readUInt16();
    std::string label = r.readString();
    if (!r.ok() || channel < 1 || channel > NativeControlMessage::maxChannels) return std::nullopt;
    // Channels are numbered from 1. A channel listed twice keeps its later label.
    m.channelLabels[channel] = std::move(label);
  }
  m.controlTimestamp = r.readDouble();
  m.echoControlTimestamp = r.readDouble();
  m.captureLatencyMs = r.readDouble();
  m.transmitChannelCount = clampedChannelCount(r.readUInt16());
  m.expectedPeerName = r.readString();
  m.backupHost = r.readString();
  m.backupPort = r.readUInt16();
  const uint8_t fec = r.readUInt8();
  if (!r.ok() || fec > 1) return std::nullopt;
  if (fec == 1) {
    const uint8_t k = r.readUInt8();
    const uint8_t mm = r.readUInt8();
    if (!r.ok()) return std::nullopt;
    m.fecProfile = ArdvexFECProfile::make(k, mm);  // a refused pair leaves it absent
  }
  const uint8_t disconnect = r.readUInt8();
  if (!r.ok() || disconnect > 1) return std::nullopt;
  m.isDisconnect = disconnect == 1;
  m.handshakeIssuedAtMilliseconds = r.readUInt64();
  m.handshakeSequence = r.readUInt64();
  const bool encryption = flags & 0x01;
  const bool withProof = flags & 0x02;
  const bool withKey = flags & 0x04;
  // A key must be there exactly when encryption is on, which leaves 0, 2, 5 and 7 as usable flag
  // values; 1 or 4 alone is refused.
  if (withKey != encryption) return std::nullopt;
  m.handshakeNonce = r.readBytes(NativeControlMessage::nonceBytes);
  if (withKey) m.ephemeralPublicKey = r.readBytes(NativeControlMessage::keyBytes);
  if (!r.ok()) return std::nullopt;
  // The transcript runs from the format byte to just before the proof, which cannot cover itself.
  // With empty strings, no labels and no FEC pair, the fields ahead of the nonce take 70 bytes, so
  // the nonce starts at byte 73 of the message.
  const size_t transcriptBytes = 3 + r.offset();
  m.authenticationTranscript_ = std::vector<uint8_t>(message.begin(), message.begin() + transcriptBytes);
  if (withProof) m.passwordProof = r.readBytes(kProofBytes);
  if (!r.atEnd()) return std::nullopt;  // short, or trailing bytes

  m.protocolVersion = NativeControlMessage::currentProtocolVersion;
  m.encryptionEnabled = encryption;
  return m;
}

// Only the format byte precedes the fields here, with no flags or protocol version. decode()
// guarantees that byte, which subspan(1) needs.
std::optional<NativeControlMessage> ControlMessageDecoding::format2(std::span<const uint8_t> message) {
  ControlMessageReader r(message.subspan(1));
  NativeControlMessage m;
  m.streamID = r.readUInt32();
  m.sampleRate = r.readUInt32();
  m.packetLatencyMs = r.readDouble();
  m.streamName = r.readString();
  std::string password = r.readString();
  const uint16_t labelCount = r.readUInt16();
  // A count larger than the message can hold ends at the first failed read, and the check after
  // the loop refuses the message.
  for (uint16_t i = 0; i < labelCount && r.ok(); ++i) {
    const uint16_t channel = r.readUInt16();
    std::string label = r.readString();
    if (r.ok()) m.channelLabels[channel] = std::move(label);
  }
  if (!r.ok()) return std::nullopt;

  // The tail grew over time; each field is there only when its bytes are.
  if (r.remaining() >= 1 && r.readUInt8() == 1) {
    // A marker of 1 promises a key, so a cut key refuses the message. Any other marker is consumed
    // and leaves the key absent.
    m.ephemeralPublicKey = r.readBytes(NativeControlMessage::keyBytes);
    if (!m.ephemeralPublicKey) return std::nullopt;
  }
  // The two timestamps come together: with fewer than 16 bytes left, neither is read here.
  if (r.remaining() >= 16) {
    m.controlTimestamp = r.readDouble();
    m.echoControlTimestamp = r.readDouble();
  }
  if (r.remaining() >= 8) m.captureLatencyMs = r.readDouble();
  if (r.remaining() >= 2) m.transmitChannelCount = clampedChannelCount(r.readUInt16());
  if (r.remaining() >= 2) {
    m.expectedPeerName = r.readString();
    if (!r.ok()) return std::nullopt;
  }
  // Four bytes are the length prefix and port of an empty host. A two-byte host in those same four
  // leaves nothing for the port, hence the second check below.
  if (r.remaining() >= 4) {
    m.backupHost = r.readString();
    if (!r.ok()) return std::nullopt;
    if (r.remaining() >= 2) m.backupPort = r.readUInt16();
  }
  if (r.remaining() >= 1) {
    const uint8_t fec = r.readUInt8();
    if (fec == 1 && r.remaining() >= 2) {
      const uint8_t k = r.readUInt8();
      const uint8_t mm = r.readUInt8();
      m.fecProfile = ArdvexFECProfile::make(k, mm);
    }
  }
  // Any value but 1 means no disconnect, and bytes after this one are ignored.
  if (r.remaining() >= 1) m.isDisconnect = r.readUInt8() == 1;

  m.protocolVersion = 1;
  // The lower-cased copy must be taken before the wipe overwrites its source.
  m.password = platform::lowercasedPerCharacter(password);
  platform::secureWipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(password.data()), password.size()));
  m.encryptionEnabled = m.ephemeralPublicKey.has_value();
  return m;
}

std::optional<NativeControlMessage> NativeControlMessage::decode(std::span<const uint8_t> buffer, int64_t start,
                                                                 int64_t end) {
  // Testing start and then end > start makes both casts below lossless and leaves at least one
  // byte for message[0]. In a 100-byte buffer, 40 to 100 is accepted and 40 to 101 is refused.
  if (start < 0 || end <= start || static_cast<uint64_t>(end) > buffer.size()) return std::nullopt;
  auto message = buffer.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
  switch (message[0]) {
    case 3: return ControlMessageDecoding::format3(message);
    case 2: return ControlMessageDecoding::format2(message);
    default: return std::nullopt;
  }
}

std::optional<NativeControlMessage> NativeControlMessage::decode(std::span<const uint8_t> buffer) {
  return decode(buffer, 0, static_cast<int64_t>(buffer.size()));
}

}  // namespace ardvex::wire

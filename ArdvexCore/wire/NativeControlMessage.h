#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexCore/wire/ArdvexFECProfile.h"

namespace ardvex::wire {

// The record two peers exchange to set up and keep up a connection: the
// sender's identity, its handshake material, its stream description, the
// keepalive timestamps, a backup endpoint, its FEC shape and a disconnect
// flag. It travels as the payload of a `control` datagram.
//
// Only format 3 is written: it never carries the password, only a 32-byte
// proof over everything before it (the transcript). Format 2, which carried
// the password in clear, is still read.
//
// Format 3, little-endian, strings as u16 byte count n + the first n bytes
// of the UTF-8 text (n <= 65535, cut even inside a character):
//    1  u8       3, the wire format
//    1  u8       2, the protocol version
//    1  u8       flags: 0x01 encryption, 0x02 proof follows, 0x04 key follows
//                (0x04 only with 0x01 and a 32-byte key)
//    4  u32      streamID
//    4  u32      max(sampleRate, 1)
//    8  f64      packetLatencyMs
//  2+n  string   streamName
//    2  u16      label count L (<= 128)
//    L  entries  u16 channel (1 ... 128, ascending), string label (non-empty)
//    8  f64      controlTimestamp
//    8  f64      echoControlTimestamp
//    8  f64      captureLatencyMs
//    2  u16      transmitChannelCount (0 ... 128)
//  2+n  string   expectedPeerName
//  2+n  string   backupHost
//    2  u16      backupPort
//    1  u8       1 with an FEC profile, else 0
//  0|2  u8 u8    k, m
//    1  u8       isDisconnect (0 or 1)
//    8  u64      handshakeIssuedAtMilliseconds
//    8  u64      handshakeSequence
//   32  bytes    handshakeNonce (zeros when absent or not 32 bytes)
// 0|32  bytes    ephemeralPublicKey (flag 0x04)
// 0|32  bytes    password proof over all the bytes above (flag 0x02)
// 105 bytes with nothing optional.
//
// A plain value: building, encoding, decoding and checking touch no shared
// state (apart from the secure random generator for a fresh nonce) and run
// on any thread. Nothing here logs; the password never leaves the record.
class NativeControlMessage {
 public:
  static constexpr uint8_t currentProtocolVersion = 2;
  static constexpr uint8_t currentWireFormat = 3;
  static constexpr size_t minimumFormat3Bytes = 105;
  // The fixed fields' sizes, shared by the encoder and the decoder.
  static constexpr size_t keyBytes = 32;
  static constexpr size_t nonceBytes = 32;
  static constexpr int maxChannels = 128;

  // The initialiser's arguments, one per field but the transcript.
  struct Fields {
    std::string streamName;
    uint32_t streamID = 0;
    std::string password;
    uint8_t protocolVersion = currentProtocolVersion;
    // When absent: true exactly when a 32-byte ephemeral key is given.
    std::optional<bool> encryptionEnabled;
    // When absent and protocolVersion >= 2: 32 fresh secure random bytes.
    std::optional<std::vector<uint8_t>> handshakeNonce;
    std::optional<std::vector<uint8_t>> passwordProof;
    uint64_t handshakeIssuedAtMilliseconds = 0;
    uint64_t handshakeSequence = 0;
    int64_t sampleRate = 0;
    double packetLatencyMs = 0;
    std::map<int, std::string> channelLabels;
    std::optional<std::vector<uint8_t>> ephemeralPublicKey;
    double controlTimestamp = 0;
    double echoControlTimestamp = 0;
    double captureLatencyMs = 0;
    int transmitChannelCount = 0;
    std::string expectedPeerName;
    std::string backupHost;
    uint16_t backupPort = 0;
    std::optional<ArdvexFECProfile> fecProfile;
    bool isDisconnect = false;
  };

  // Where a fresh handshake nonce comes from: 32 bytes, or nothing when the
  // generator fails.
  using NonceSource = std::optional<std::array<uint8_t, 32>> (*)();

  // Builds the record: stores the password lower-cased (not trimmed),
  // clamps transmitChannelCount to 0 ... 128, and fills the defaults above,
  // a fresh nonce from `nonceSource` (null: the system's secure random
  // generator). Nothing exactly when a fresh nonce is needed and the source
  // cannot deliver one: a handshake must never go out with an unfilled or
  // predictable nonce, and a long-running session must not end over it, so
  // the caller skips this send (and may report it or try again later).
  static std::optional<NativeControlMessage> make(Fields fields, NonceSource nonceSource = nullptr);

  std::string streamName;
  uint32_t streamID = 0;
  // Lower-cased. Empty on a message decoded from format 3.
  std::string password;
  // 2 for the current handshake; 1 on a message decoded from format 2.
  uint8_t protocolVersion = currentProtocolVersion;
  bool encryptionEnabled = false;
  std::optional<std::vector<uint8_t>> handshakeNonce;
  // On a received message: the proof that came with it. The encoder never
  // reads it; it computes the proof afresh.
  std::optional<std::vector<uint8_t>> passwordProof;
  // Milliseconds since 1970.
  uint64_t handshakeIssuedAtMilliseconds = 0;
  uint64_t handshakeSequence = 0;
  int64_t sampleRate = 0;  // Hz
  double packetLatencyMs = 0;
  std::map<int, std::string> channelLabels;
  std::optional<std::vector<uint8_t>> ephemeralPublicKey;
  double controlTimestamp = 0;
  double echoControlTimestamp = 0;
  double captureLatencyMs = 0;
  int transmitChannelCount = 0;
  std::string expectedPeerName;
  std::string backupHost;
  uint16_t backupPort = 0;
  std::optional<ArdvexFECProfile> fecProfile;
  bool isDisconnect = false;

  // On a message decoded from format 3: the bytes the sender's proof covers
  // (format byte through nonce, or through key). Set only by decoding.
  const std::optional<std::vector<uint8_t>>& authenticationTranscript() const { return authenticationTranscript_; }

  // The format-3 encoding (see above).
  std::vector<uint8_t> encode() const;
  // What the transport sends: empty when protocolVersion < 2 (an empty
  // payload never decodes, so such messages are in effect not delivered),
  // else encode().
  std::vector<uint8_t> wirePayload() const;

  // Decodes buffer[start ..< end]: format 3 or format 2 by the first byte.
  // Nothing for any other first byte, a start that is negative, an empty
  // range, or an end beyond the buffer, or any malformed content.
  static std::optional<NativeControlMessage> decode(std::span<const uint8_t> buffer, int64_t start, int64_t end);
  static std::optional<NativeControlMessage> decode(std::span<const uint8_t> buffer);

  // Whether this received message was sent by someone who knows `expected`.
  // Protocol 2: the proof over the transcript must match (an empty
  // normalised password accepts exactly a message without proof). Older:
  // the clear-text passwords, trimmed, lower-cased and composed (NFC), must
  // be equal; they are compared in constant time.
  bool verifyPassword(std::string_view expected) const;

  // All 23 fields; strings by canonical equivalence, doubles numerically
  // (a NaN is never equal), byte fields by content.
  bool operator==(const NativeControlMessage& other) const;

 private:
  NativeControlMessage() = default;
  // Everything `make` does but the nonce.
  explicit NativeControlMessage(Fields fields);
  friend class ControlMessageDecoding;

  std::optional<std::vector<uint8_t>> authenticationTranscript_;
};

}  // namespace ardvex::wire

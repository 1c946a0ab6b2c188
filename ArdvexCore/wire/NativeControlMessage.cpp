/*
 * Builds, encodes, checks and compares control messages. make secures a nonce before the
 * constructor normalises the fields; encode then measures the message, writes it in wire order and
 * appends a password proof over the bytes written so far. On the receiving side, verifyPassword
 * checks that proof against the transcript kept by decoding, or compares passwords directly for
 * older protocols. Temporary password copies are wiped along the way, so a new early return must
 * wipe them too.
 */
#include "ArdvexCore/wire/NativeControlMessage.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "ArdvexCore/wire/ByteWriter.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::wire {
namespace {

constexpr size_t kMaxStringBytes = 65535;

// Used both for measuring and for writing, so the two agree on where a long string is cut. A
// 70000-byte text counts as 65535 bytes, the largest length a u16 can hold.
size_t wireStringBytes(const std::string& text) { return std::min(text.size(), kMaxStringBytes); }

void writeString(ByteWriter& w, const std::string& text) {
  const size_t n = wireStringBytes(text);
  w.u16le(static_cast<uint16_t>(n));
  w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), n));
}

// Both label loops in encode use this test. If they filtered differently, the label count and the
// computed size would no longer match the entries written.
bool isWrittenLabel(const std::pair<const int, std::string>& entry) {
  return entry.first >= 1 && entry.first <= NativeControlMessage::maxChannels && !entry.second.empty();
}

void wipe(std::string& secret) {
  platform::secureWipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
}

// Byte equality is tried first, so normalisation runs only for texts that differ.
bool equivalentText(const std::string& a, const std::string& b) {
  return a == b || platform::nfcComposed(a) == platform::nfcComposed(b);
}

}  // namespace

NativeControlMessage::NativeControlMessage(Fields f)
    : streamName(std::move(f.streamName)),
      streamID(f.streamID),
      password(platform::lowercasedPerCharacter(f.password)),
      protocolVersion(f.protocolVersion),
      handshakeNonce(std::move(f.handshakeNonce)),
      passwordProof(std::move(f.passwordProof)),
      handshakeIssuedAtMilliseconds(f.handshakeIssuedAtMilliseconds),
      handshakeSequence(f.handshakeSequence),
      sampleRate(f.sampleRate),
      packetLatencyMs(f.packetLatencyMs),
      channelLabels(std::move(f.channelLabels)),
      ephemeralPublicKey(std::move(f.ephemeralPublicKey)),
      controlTimestamp(f.controlTimestamp),
      echoControlTimestamp(f.echoControlTimestamp),
      captureLatencyMs(f.captureLatencyMs),
      transmitChannelCount(std::clamp(f.transmitChannelCount, 0, NativeControlMessage::maxChannels)),
      expectedPeerName(std::move(f.expectedPeerName)),
      backupHost(std::move(f.backupHost)),
      backupPort(f.backupPort),
      fecProfile(f.fecProfile),
      isDisconnect(f.isDisconnect) {
  // The stored password is a lower-cased copy, not a move, so the argument still holds the
  // original text until it is wiped here.
  wipe(f.password);
  // Reads the member key, since the argument's key has been moved from by now. An explicit choice
  // by the caller wins over the key test.
  encryptionEnabled = f.encryptionEnabled.value_or(ephemeralPublicKey && ephemeralPublicKey->size() == NativeControlMessage::keyBytes);
}

std::optional<NativeControlMessage> NativeControlMessage::make(Fields fields, NonceSource nonceSource) {
  // A nonce given by the caller is kept whatever its length, and protocol 1 messages go without
  // one.
  if (!fields.handshakeNonce && fields.protocolVersion >= 2) {
    // Crashing would be simpler, but it would end a days-long audio session
    // over one control message; a zero or time-derived nonce would be
    // predictable. So the message is not built and the caller skips it.
    auto nonce = nonceSource ? nonceSource() : NativeHandshakeV2::makeNonce();
    if (!nonce) {
      // The constructor, which does the wiping on the normal path, is not reached from here.
      wipe(fields.password);
      return std::nullopt;
    }
    fields.handshakeNonce = std::vector<uint8_t>(nonce->begin(), nonce->end());
  }
  return NativeControlMessage(std::move(fields));
}

std::vector<uint8_t> NativeControlMessage::encode() const {
  assert(sampleRate <= int64_t{std::numeric_limits<uint32_t>::max()});
  std::string p = NativeHandshakeV2::normalizedPassword(password);
  // Encryption can be on without a usable key: flag 0x01 is then set without 0x04 and no key bytes
  // follow. With encryption, a 32-byte key and a password, the flags are 0x07.
  const bool withKey = encryptionEnabled && ephemeralPublicKey && ephemeralPublicKey->size() == NativeControlMessage::keyBytes;
  const uint8_t flags = static_cast<uint8_t>((encryptionEnabled ? 0x01 : 0) | (!p.empty() ? 0x02 : 0) |
                                             (withKey ? 0x04 : 0));
  size_t labelCount = 0;
  size_t labelBytes = 0;
  for (const auto& entry : channelLabels) {
    if (!isWrittenLabel(entry)) continue;
    ++labelCount;
    // The 4 covers the u16 channel and the u16 string length, so a 5-byte label takes 9 bytes.
    labelBytes += 4 + wireStringBytes(entry.second);
  }
  // The minimum already includes the length prefixes of the three strings, so only their text is
  // added. With all strings empty and no labels or FEC profile, a key and a proof bring 105 to 169
  // bytes. Any change to the fields written below must be matched here.
  const size_t size = minimumFormat3Bytes + wireStringBytes(streamName) + wireStringBytes(expectedPeerName) +
                      wireStringBytes(backupHost) + labelBytes + (fecProfile ? 2 : 0) + (withKey ? NativeControlMessage::keyBytes : 0) +
                      (!p.empty() ? NativeHandshakeV2::kProofBytes : 0);

  std::vector<uint8_t> out(size);
  ByteWriter w(out);
  w.u8(currentWireFormat);
  // Writes the constant, not the protocolVersion member, so calling encode directly on an older
  // message still labels it as version 2.
  w.u8(currentProtocolVersion);
  w.u8(flags);
  w.u32le(streamID);
  w.u32le(static_cast<uint32_t>(std::max<int64_t>(sampleRate, 1)));
  w.f64le(packetLatencyMs);
  writeString(w, streamName);
  w.u16le(static_cast<uint16_t>(labelCount));
  for (const auto& entry : channelLabels) {
    if (!isWrittenLabel(entry)) continue;
    w.u16le(static_cast<uint16_t>(entry.first));
    writeString(w, entry.second);
  }
  w.f64le(controlTimestamp);
  w.f64le(echoControlTimestamp);
  w.f64le(captureLatencyMs);
  // Clamped again because the member is public and may have changed since construction.
  w.u16le(static_cast<uint16_t>(std::clamp(transmitChannelCount, 0, NativeControlMessage::maxChannels)));
  writeString(w, expectedPeerName);
  writeString(w, backupHost);
  w.u16le(backupPort);
  w.u8(fecProfile ? 1 : 0);
  if (fecProfile) {
    w.u8(fecProfile->k);
    w.u8(fecProfile->m);
  }
  w.u8(isDisconnect ? 1 : 0);
  w.u64le(handshakeIssuedAtMilliseconds);
  w.u64le(handshakeSequence);
  if (handshakeNonce && handshakeNonce->size() == NativeControlMessage::nonceBytes) {
    w.bytes(*handshakeNonce);
  } else {
    // Zeros hold the nonce's place, so the key and proof keep their positions.
    w.zeros(NativeControlMessage::nonceBytes);
  }
  if (withKey) w.bytes(*ephemeralPublicKey);

  // Everything so far is the transcript the proof covers.
  if (auto proof = NativeHandshakeV2::passwordProof(p, w.written())) w.bytes(*proof);
  // The proof was the last use of the normalised password.
  wipe(p);
  // Catches a size formula that has drifted from the writes.
  assert(w.ok() && w.size() == out.size());
  return out;
}

std::vector<uint8_t> NativeControlMessage::wirePayload() const {
  if (protocolVersion < 2) return {};
  return encode();
}

bool NativeControlMessage::verifyPassword(std::string_view expected) const {
  if (protocolVersion >= 2) {
    std::optional<std::span<const uint8_t>> transcript;
    std::optional<std::span<const uint8_t>> proof;
    if (authenticationTranscript_) transcript = std::span<const uint8_t>(*authenticationTranscript_);
    if (passwordProof) proof = std::span<const uint8_t>(*passwordProof);
    // A missing transcript or proof is passed on as absent, leaving the decision to the handshake
    // code. Only decoding sets a transcript, so a locally built message has none.
    return NativeHandshakeV2::verifyPasswordProof(expected, transcript, proof);
  }
  // Strings compare by canonical equivalence: "Å" typed precomposed or as A
  // plus a combining ring is the same password. Composed after lowering,
  // which may itself decompose ("İ" lowers to i plus a combining dot).
  std::string normalizedMine = NativeHandshakeV2::normalizedPassword(password);
  std::string normalizedTheirs = NativeHandshakeV2::normalizedPassword(expected);
  std::string mine = platform::nfcComposed(normalizedMine);
  std::string theirs = platform::nfcComposed(normalizedTheirs);
  // Each intermediate form is another copy of a password and is wiped as soon as the composed one
  // exists.
  wipe(normalizedMine);
  wipe(normalizedTheirs);
  const bool equal =
      platform::constantTimeEqual(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mine.data()), mine.size()),
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(theirs.data()),
                                                           theirs.size()));
  wipe(mine);
  wipe(theirs);
  return equal;
}

bool NativeControlMessage::operator==(const NativeControlMessage& o) const {
  // The transcript is compared too, so a decoded format 3 message does not equal a locally built
  // one with the same visible fields.
  if (!equivalentText(streamName, o.streamName) || streamID != o.streamID || !equivalentText(password, o.password) ||
      protocolVersion != o.protocolVersion || encryptionEnabled != o.encryptionEnabled ||
      handshakeNonce != o.handshakeNonce || passwordProof != o.passwordProof ||
      handshakeIssuedAtMilliseconds != o.handshakeIssuedAtMilliseconds ||
      handshakeSequence != o.handshakeSequence || authenticationTranscript_ != o.authenticationTranscript_ ||
      sampleRate != o.sampleRate || packetLatencyMs != o.packetLatencyMs) {
    return false;
  }
  // Equal sizes let the loop below advance both iterators while testing only one for the end. Both
  // maps are sorted by channel, so matching entries meet at the same step.
  if (channelLabels.size() != o.channelLabels.size()) return false;
  for (auto a = channelLabels.begin(), b = o.channelLabels.begin(); a != channelLabels.end(); ++a, ++b) {
    if (a->first != b->first || !equivalentText(a->second, b->second)) return false;
  }
  return ephemeralPublicKey == o.ephemeralPublicKey && controlTimestamp == o.controlTimestamp &&
         echoControlTimestamp == o.echoControlTimestamp && captureLatencyMs == o.captureLatencyMs &&
         transmitChannelCount == o.transmitChannelCount && equivalentText(expectedPeerName, o.expectedPeerName) &&
         equivalentText(backupHost, o.backupHost) && backupPort == o.backupPort && fecProfile == o.fecProfile &&
         isDisconnect == o.isDisconnect;
}

}  // namespace ardvex::wire

/*
 * Pins down the byte layout of control messages and the rules for building, encoding, decoding and
 * authenticating them. Most tests start from shared field sets, pass them through make() and
 * encode(), and then compare fixed bytes or decode the result. Format 3 is covered in both
 * directions, with hand-patched bytes for malformed input. Format 2 is only decoded, from bytes
 * that a small builder appends in wire order. Offsets such as 21, 47, 73 and 105 hold for the
 * shortest message, so a patch at a fixed offset must come before any insertion ahead of it.
 */
#include "ArdvexCore/wire/NativeControlMessage.h"

#include <bit>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "ArdvexCore/wire/NativeHandshakeV2.h"

namespace ardvex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes count up from first, so filled(32, 0xA0) runs from 0xA0 to 0xBF. Distinct bytes expose
// a shifted or reversed copy that a constant fill would hide. The cast wraps after 0xFF.
Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The record as the control plane builds it; fails the test when the
// system's secure random generator cannot give a nonce.
NativeControlMessage made(NativeControlMessage::Fields f) { return NativeControlMessage::make(std::move(f)).value(); }

// Every field at a plain value; nothing optional.
NativeControlMessage::Fields plainFields() {
  NativeControlMessage::Fields f;
  f.streamID = 0x01020304;
  // Set explicitly because the field is optional: left empty, it would be derived from the
  // presence of a 32-byte key.
  f.encryptionEnabled = false;
  f.handshakeNonce = filled(32, 0xA0);
  f.handshakeIssuedAtMilliseconds = 0x1122334455667788;
  f.handshakeSequence = 9;
  f.sampleRate = 48000;
  f.packetLatencyMs = 2.5;
  f.controlTimestamp = 1.0;
  f.echoControlTimestamp = -2.0;
  f.captureLatencyMs = 0.5;
  f.transmitChannelCount = 2;
  // 8080, whose two bytes differ, so a swapped byte order shows up as 1F 90 instead of 90 1F.
  f.backupPort = 0x1F90;
  return f;
}

// Everything optional present.
NativeControlMessage::Fields fullFields() {
  // The numeric fields stay as in plainFields(), so the two hand-written layouts can be compared
  // line by line.
  NativeControlMessage::Fields f = plainFields();
  f.streamName = "Stage Left \xC3\xA9";
  // The spaces and the capital are deliberate: the proof is computed over "hunter2", so a match
  // shows that both trimming and lower-casing took place.
  f.password = "  Hunter2 ";
  f.encryptionEnabled = true;
  f.ephemeralPublicKey = filled(32, 0x40);
  // 128 is the highest channel a format 3 label may carry, so this set also touches the upper
  // bound.
  f.channelLabels = {{1, "Kick"}, {2, "Snare"}, {128, "Last"}};
  f.expectedPeerName = "foh";
  f.backupHost = "10.0.0.7";
  f.fecProfile = ArdvexFECProfile{8, 3};
  f.isDisconnect = true;
  return f;
}

TEST(NativeControlMessageTest, EncodesTheShortestMessage) {
  // Integers are little-endian and doubles are their IEEE 754 bits, low byte first: 2.5 is
  // 0x4004000000000000 and so ends in 04 40. The bytes listed here come to 73; the 32-byte nonce
  // appended below brings the message to 105.
  const Bytes expected = {
      0x03,                                            // wire format 3
      0x02,                                            // protocol version 2
      0x00,                                            // flags: no encryption, no proof, no key
      0x04, 0x03, 0x02, 0x01,                          // streamID
      0x80, 0xBB, 0x00, 0x00,                          // sampleRate 48000
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40,  // packetLatencyMs 2.5
      0x00, 0x00,                                      // streamName: empty
      0x00, 0x00,                                      // label count 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // controlTimestamp 1.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,  // echoControlTimestamp -2.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // captureLatencyMs 0.5
      0x02, 0x00,                                      // transmitChannelCount 2
      0x00, 0x00,                                      // expectedPeerName: empty
      0x00, 0x00,                                      // backupHost: empty
      0x90, 0x1F,                                      // backupPort
      0x00,                                            // no FEC profile
      0x00,                                            // not a disconnect
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // handshakeIssuedAtMilliseconds
      0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // handshakeSequence
  };
  Bytes withNonce = expected;
  const Bytes nonce = filled(32, 0xA0);
  withNonce.insert(withNonce.end(), nonce.begin(), nonce.end());  // handshakeNonce
  const NativeControlMessage message = made(plainFields());
  EXPECT_EQ(message.encode(), withNonce);
  EXPECT_EQ(withNonce.size(), NativeControlMessage::minimumFormat3Bytes);
  // For a message of the current protocol version the wire payload equals the encoding; a protocol
  // 1 message gives an empty payload instead.
  EXPECT_EQ(message.wirePayload(), withNonce);
}

// Every optional part present, laid out by hand: a peer that writes the
// fields in another order (peer name and backup host, k and m, key and
// nonce) would still round-trip with itself, so only fixed bytes catch it.
TEST(NativeControlMessageTest, EveryFieldSitsInItsPlaceBothWays) {
  // The flag byte 0x07 is 1 for encryption, 2 for the proof and 4 for the key. The name length is
  // 13 although it shows 12 characters, because lengths count UTF-8 bytes and the last character
  // takes two.
  Bytes transcript = {
      0x03, 0x02,                                      // format 3, protocol version 2
      0x07,                                            // flags: encryption, proof, key
      0x04, 0x03, 0x02, 0x01,                          // streamID
      0x80, 0xBB, 0x00, 0x00,                          // sampleRate 48000
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40,  // packetLatencyMs 2.5
      0x0D, 0x00, 'S', 't', 'a', 'g', 'e', ' ', 'L', 'e', 'f', 't', ' ', 0xC3, 0xA9,  // streamName, 13 bytes
      0x03, 0x00,                                      // three labels, ascending channels
      0x01, 0x00, 0x04, 0x00, 'K', 'i', 'c', 'k',
      0x02, 0x00, 0x05, 0x00, 'S', 'n', 'a', 'r', 'e',
      0x80, 0x00, 0x04, 0x00, 'L', 'a', 's', 't',      // channel 128
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // controlTimestamp 1.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,  // echoControlTimestamp -2.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // captureLatencyMs 0.5
      0x02, 0x00,                                      // transmitChannelCount
      0x03, 0x00, 'f', 'o', 'h',                       // expectedPeerName
      0x08, 0x00, '1', '0', '.', '0', '.', '0', '.', '7',  // backupHost
      0x90, 0x1F,                                      // backupPort
      0x01, 0x08, 0x03,                                // FEC profile present: k 8, m 3
      0x01,                                            // a disconnect
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // handshakeIssuedAtMilliseconds
      0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // handshakeSequence
  };
  const Bytes nonce = filled(32, 0xA0), key = filled(32, 0x40);
  // The nonce comes first, then the key. Both are 32 bytes long, so swapping them would keep every
  // length right and be visible only in the content.
  transcript.insert(transcript.end(), nonce.begin(), nonce.end());
  transcript.insert(transcript.end(), key.begin(), key.end());
  // The proof is computed over the whole transcript, key included, and then appended, so it cannot
  // cover itself. It is built here from the normalised password, apart from the encoder.
  const auto proof = NativeHandshakeV2::passwordProof("hunter2", transcript);
  ASSERT_TRUE(proof);
  Bytes golden = transcript;
  golden.insert(golden.end(), proof->begin(), proof->end());

  EXPECT_EQ(made(fullFields()).encode(), golden);

  // Decoding the hand-built bytes, not the encoder's output, keeps an error shared by encoder and
  // decoder from cancelling itself out.
  const auto got = NativeControlMessage::decode(golden);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->streamID, 0x01020304u);
  EXPECT_EQ(got->sampleRate, 48000);
  EXPECT_EQ(got->packetLatencyMs, 2.5);
  EXPECT_EQ(got->streamName, "Stage Left \xC3\xA9");
  EXPECT_EQ(got->channelLabels, (std::map<int, std::string>{{1, "Kick"}, {2, "Snare"}, {128, "Last"}}));
  EXPECT_EQ(got->controlTimestamp, 1.0);
  EXPECT_EQ(got->echoControlTimestamp, -2.0);
  EXPECT_EQ(got->captureLatencyMs, 0.5);
  EXPECT_EQ(got->transmitChannelCount, 2);
  EXPECT_EQ(got->expectedPeerName, "foh");
  EXPECT_EQ(got->backupHost, "10.0.0.7");
  EXPECT_EQ(got->backupPort, 0x1F90);
  EXPECT_EQ(got->fecProfile, (ArdvexFECProfile{8, 3}));
  EXPECT_TRUE(got->isDisconnect);
  EXPECT_EQ(got->handshakeIssuedAtMilliseconds, 0x1122334455667788u);
  EXPECT_EQ(got->handshakeSequence, 9u);
  EXPECT_EQ(got->handshakeNonce, nonce);
  EXPECT_EQ(got->ephemeralPublicKey, key);
  EXPECT_TRUE(got->encryptionEnabled);
  // The decoder keeps the bytes that precede the proof, so verifyPassword() can recompute the
  // proof without encoding the message again.
  EXPECT_EQ(got->authenticationTranscript(), transcript);
  EXPECT_EQ(got->passwordProof, Bytes(proof->begin(), proof->end()));
  EXPECT_TRUE(got->verifyPassword("Hunter2"));
}

TEST(NativeControlMessageTest, ProofCoversEverythingBeforeIt) {
  auto f = plainFields();
  f.password = " SeCReT\n";
  const NativeControlMessage message = made(f);
  EXPECT_EQ(message.password, " secret\n");  // lower-cased, not trimmed
  const Bytes bytes = message.encode();
  // 105 bytes of fixed part with empty strings, followed by the 32-byte proof. No key is present,
  // so the proof starts directly at offset 105.
  ASSERT_EQ(bytes.size(), 105u + 32u);
  EXPECT_EQ(bytes[2], 0x02);
  const std::span<const uint8_t> transcript(bytes.data(), 105);
  // The stored password still has its outer whitespace, yet the proof matches the one for
  // "secret": trimming belongs to the proof step, not to construction.
  auto proof = NativeHandshakeV2::passwordProof("secret", transcript);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(std::equal(proof->begin(), proof->end(), bytes.begin() + 105));

  // The trimmed lower-case form gives the same bytes; only spaces count as none.
  f.password = "secret";
  EXPECT_EQ(made(f).encode(), bytes);
  f.password = " \t\n ";
  // A password that is empty after trimming sets no proof flag and adds no proof bytes, so the
  // message is as short as one built without a password.
  const Bytes none = made(f).encode();
  EXPECT_EQ(none.size(), 105u);
  EXPECT_EQ(none[2], 0x00);
}

// The key is written only when encryption is on and the key has exactly 32 bytes; the proof
// depends on the password alone. Each of the two adds 32 bytes, so key and password together give
// 105 + 32 + 32 = 169.
TEST(NativeControlMessageTest, FlagByteFollowsEncryptionKeyAndPassword) {
  struct Case {
    const char* name;
    // An empty optional leaves the choice to make(), which turns encryption on only for a key of
    // the right length: 32 bytes give flags 0x05, 31 bytes give 0x00.
    std::optional<bool> encryption;
    std::optional<size_t> keyBytes;
    const char* password;
    uint8_t flags;
    size_t size;
  } cases[] = {
      {"plain", false, std::nullopt, "", 0x00, 105},
      {"password", false, std::nullopt, "pw", 0x02, 137},
      {"encryption with key", true, 32, "", 0x05, 137},
      {"encryption with key and password", true, 32, "pw", 0x07, 169},
      {"encryption with a 31-byte key", true, 31, "", 0x01, 105},
      {"encryption without key", true, std::nullopt, "pw", 0x03, 137},
      {"key without encryption is not written", false, 32, "", 0x00, 105},
      {"encryption defaults on with a 32-byte key", std::nullopt, 32, "", 0x05, 137},
      {"encryption defaults off with a 31-byte key", std::nullopt, 31, "", 0x00, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = plainFields();
    f.encryptionEnabled = c.encryption;
    if (c.keyBytes) f.ephemeralPublicKey = filled(*c.keyBytes, 0x40);
    f.password = c.password;
    const Bytes bytes = made(f).encode();
    EXPECT_EQ(bytes[2], c.flags);
    EXPECT_EQ(bytes.size(), c.size);
    // The key sits at offsets 105 to 136, straight after the nonce and ahead of any proof.
    if (c.flags & 0x04) {
      EXPECT_EQ(Bytes(bytes.begin() + 105, bytes.begin() + 137), filled(32, 0x40));
    }
    // Flags 1 and 3 are what the receiver refuses.
    EXPECT_EQ(NativeControlMessage::decode(bytes).has_value(), c.flags != 0x01 && c.flags != 0x03);
  }
}

TEST(NativeControlMessageTest, WritesOnlyLabelsOfRealChannelsInOrder) {
  auto f = plainFields();
  // Two of the six entries survive: channels -1, 0 and 200 lie outside 1 to 128, and channel 5 has
  // an empty label. The order given here does not matter, because the map sorts by channel.
  f.channelLabels = {{200, "far"}, {7, "Gtr"}, {0, "zero"}, {5, ""}, {3, "Vox"}, {-1, "neg"}};
  const Bytes bytes = made(f).encode();
  const Bytes labels = {
      0x02, 0x00,                    // two labels
      0x03, 0x00, 0x03, 0x00, 'V', 'o', 'x',  // channel 3
      0x07, 0x00, 0x03, 0x00, 'G', 't', 'r',  // channel 7
  };
  // The label block starts at 21, behind the empty name's length at 19 and 20.
  EXPECT_EQ(Bytes(bytes.begin() + 21, bytes.begin() + 21 + labels.size()), labels);
  // Each entry takes 2 bytes of channel, 2 of length and 3 of text, so two entries add 14. The
  // count field is already part of the 105.
  EXPECT_EQ(bytes.size(), 105u + 14u);
}

TEST(NativeControlMessageTest, ClampsWhatDoesNotFit) {
  auto f = plainFields();
  f.transmitChannelCount = 500;
  NativeControlMessage message = made(f);
  EXPECT_EQ(message.transmitChannelCount, 128);
  // Offset 47 holds the low byte of the 16-bit channel count; 128 fits in it, so the high byte
  // needs no look here.
  EXPECT_EQ(message.encode()[47], 128);
  // The fields are public and may change after make(), so limits applied at construction alone
  // would not protect the wire.
  message.transmitChannelCount = -3;  // set after construction: the encoder clamps too
  EXPECT_EQ(message.encode()[47], 0);
  message.transmitChannelCount = 1000;
  EXPECT_EQ(message.encode()[47], 128);

  // Zero and negative rates are written as 1, so neither a zero nor a wrapped negative number
  // reaches the receiver.
  for (int64_t rate : {int64_t{0}, int64_t{-44100}}) {
    message.sampleRate = rate;
    const Bytes bytes = message.encode();
    EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 11), (Bytes{1, 0, 0, 0})) << rate;
  }

  message.streamName = std::string(70000, 'n');
  const Bytes bytes = message.encode();
  // The length field has 16 bits, so the 70000-byte name is cut to 65535 and its length reads FF
  // FF. Text and length must be cut together, or the fields behind the name would be read from the
  // wrong place.
  EXPECT_EQ(bytes[19], 0xFF);
  EXPECT_EQ(bytes[20], 0xFF);
  EXPECT_EQ(bytes.size(), 105u + 65535u);
  auto decoded = NativeControlMessage::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->streamName, std::string(65535, 'n'));

  // A cut inside a character comes back as one replacement character.
  message.streamName = std::string(65534, 'n') + "\xC3\xA9";
  // The name has 65536 bytes, one too many, so the cut drops 0xA9 and leaves a lone 0xC3. The
  // replacement character takes three bytes, which makes the decoded name 65537 bytes long, more
  // than the wire field can hold.
  decoded = NativeControlMessage::decode(message.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->streamName, std::string(65534, 'n') + "\xEF\xBF\xBD");
}

TEST(NativeControlMessageTest, NonceAndProtocolVersion) {
  auto f = plainFields();
  // Without a nonce in the fields, make() draws one per call, so two messages made from identical
  // fields still differ.
  f.handshakeNonce.reset();
  const NativeControlMessage a = made(f);
  const NativeControlMessage b = made(f);
  ASSERT_TRUE(a.handshakeNonce);
  ASSERT_EQ(a.handshakeNonce->size(), 32u);
  EXPECT_NE(a.handshakeNonce, b.handshakeNonce);
  const Bytes encoded = a.encode();
  EXPECT_EQ(Bytes(encoded.begin() + 73, encoded.begin() + 105), *a.handshakeNonce);

  // Protocol 1 needs no nonce and none is drawn. The encoder still writes format 3 with 32 zero
  // bytes in the nonce's place, which keeps the later offsets fixed.
  f.protocolVersion = 1;
  const NativeControlMessage old = made(f);
  EXPECT_FALSE(old.handshakeNonce);
  const Bytes bytes = old.encode();
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 2);  // always the current version
  EXPECT_EQ(Bytes(bytes.begin() + 73, bytes.end()), Bytes(32, 0));
  EXPECT_TRUE(old.wirePayload().empty());

  f.protocolVersion = 2;
  // A nonce that was given is not replaced by a fresh one, even when its length is wrong. The
  // encoder fills the field with 32 zeros and copies no part of the 31 bytes.
  f.handshakeNonce = Bytes(31, 0x55);  // the wrong length is written as zeros
  const Bytes zeroed = made(f).encode();
  EXPECT_EQ(Bytes(zeroed.begin() + 73, zeroed.end()), Bytes(32, 0));
}

// Regression: a secure random generator that could not give a nonce ended
// the whole process; now the message is simply not built.
TEST(NativeControlMessageTest, NonceSourceFailureGivesNoMessage) {
  // A source returns either a full 32-byte nonce or nothing, so failure needs no special byte
  // value. Injecting one makes the outcome independent of the system generator.
  const NativeControlMessage::NonceSource failing = []() -> std::optional<std::array<uint8_t, 32>> {
    return std::nullopt;
  };
  const NativeControlMessage::NonceSource fixed = []() -> std::optional<std::array<uint8_t, 32>> {
    std::array<uint8_t, 32> nonce{};
    nonce.fill(0x5A);
    return nonce;
  };
  struct Case {
    const char* name;
    uint8_t protocolVersion;
    std::optional<Bytes> nonce;
    NativeControlMessage::NonceSource source;
    bool built;
    // Compared only when a message was built; in the first case it is just a filler.
    std::optional<Bytes> storedNonce;
  } cases[] = {
      {"fresh nonce needed, source fails", 2, std::nullopt, failing, false, std::nullopt},
      {"fresh nonce needed, source delivers", 2, std::nullopt, fixed, true, Bytes(32, 0x5A)},
      {"nonce given: source not asked", 2, filled(32, 0x11), failing, true, filled(32, 0x11)},
      {"protocol 1 needs no nonce", 1, std::nullopt, failing, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = plainFields();
    f.protocolVersion = c.protocolVersion;
    f.handshakeNonce = c.nonce;
    auto message = NativeControlMessage::make(f, c.source);
    // The fatal assertion ends the test on the first wrong outcome, and the check below still has
    // to skip the case where no message is the expected result.
    ASSERT_EQ(message.has_value(), c.built);
    if (message) {
      EXPECT_EQ(message->handshakeNonce, c.storedNonce);
    }
  }
}

// The fields that survive the wire unchanged.
void expectSameContent(const NativeControlMessage& sent, const NativeControlMessage& got) {
  // The password, protocol version, proof and transcript are left out on purpose, since decoding
  // changes or adds them. The sent message must already hold values the encoder leaves alone: a
  // positive rate, labels on channels 1 to 128, a 32-byte nonce.
  EXPECT_EQ(got.streamName, sent.streamName);
  EXPECT_EQ(got.streamID, sent.streamID);
  EXPECT_EQ(got.encryptionEnabled, sent.encryptionEnabled);
  EXPECT_EQ(got.handshakeNonce, sent.handshakeNonce);
  EXPECT_EQ(got.handshakeIssuedAtMilliseconds, sent.handshakeIssuedAtMilliseconds);
  EXPECT_EQ(got.handshakeSequence, sent.handshakeSequence);
  EXPECT_EQ(got.sampleRate, sent.sampleRate);
  EXPECT_EQ(got.packetLatencyMs, sent.packetLatencyMs);
  EXPECT_EQ(got.channelLabels, sent.channelLabels);
  EXPECT_EQ(got.ephemeralPublicKey, sent.ephemeralPublicKey);
  EXPECT_EQ(got.controlTimestamp, sent.controlTimestamp);
  EXPECT_EQ(got.echoControlTimestamp, sent.echoControlTimestamp);
  EXPECT_EQ(got.captureLatencyMs, sent.captureLatencyMs);
  EXPECT_EQ(got.transmitChannelCount, sent.transmitChannelCount);
  EXPECT_EQ(got.expectedPeerName, sent.expectedPeerName);
  EXPECT_EQ(got.backupHost, sent.backupHost);
  EXPECT_EQ(got.backupPort, sent.backupPort);
  EXPECT_EQ(got.fecProfile, sent.fecProfile);
  EXPECT_EQ(got.isDisconnect, sent.isDisconnect);
}

TEST(NativeControlMessageTest, RoundTripsAndChecksThePassword) {
  // The full set puts key and proof at the end of the message, so the last 32 bytes are the proof
  // and everything ahead of them is the transcript.
  const NativeControlMessage sent = made(fullFields());
  const Bytes bytes = sent.encode();
  auto got = NativeControlMessage::decode(bytes);
  ASSERT_TRUE(got);
  expectSameContent(sent, *got);
  // Format 3 carries a proof in place of the password, so the receiver has nothing to store here.
  EXPECT_EQ(got->password, "");
  EXPECT_EQ(got->protocolVersion, 2);
  EXPECT_EQ(got->passwordProof, Bytes(bytes.end() - 32, bytes.end()));
  EXPECT_EQ(got->authenticationTranscript(), Bytes(bytes.begin(), bytes.end() - 32));
  EXPECT_EQ(*got, *NativeControlMessage::decode(bytes));

  struct Case {
    const char* expected;
    bool ok;
  } cases[] = {{"hunter2", true}, {"HUNTER2", true}, {"  Hunter2\n", true}, {"hunter", false},
               {"hunter22", false}, {"", false}, {"hunter 2", false}};
  // The expected password is trimmed and lower-cased before the proof is recomputed. Whitespace
  // inside it still counts, which is why "hunter 2" fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(got->verifyPassword(c.expected), c.ok);
  }

  // Any change to the covered bytes breaks the proof.
  Bytes tampered = bytes;
  // This turns the low streamID byte from 0x04 into 0x05. The message is still well formed and
  // decodes, because decode() does not check the proof; the caller has to ask verifyPassword().
  tampered[3] ^= 0x01;  // streamID
  auto forged = NativeControlMessage::decode(tampered);
  ASSERT_TRUE(forged);
  EXPECT_FALSE(forged->verifyPassword("hunter2"));

  // Without a password: only an empty expected password matches.
  const NativeControlMessage open = made(plainFields());
  auto openGot = NativeControlMessage::decode(open.encode());
  ASSERT_TRUE(openGot);
  expectSameContent(open, *openGot);
  EXPECT_FALSE(openGot->passwordProof);
  // With no proof in the message, an expected password matches only if nothing is left of it after
  // trimming, so two spaces pass and "hunter2" does not.
  EXPECT_TRUE(openGot->verifyPassword(""));
  EXPECT_TRUE(openGot->verifyPassword("  "));
  EXPECT_FALSE(openGot->verifyPassword("hunter2"));
}

TEST(NativeControlMessageTest, DecodingNormalisesWhatTheEncoderAdjusts) {
  auto f = plainFields();
  f.protocolVersion = 1;
  f.handshakeNonce.reset();
  f.sampleRate = 0;
  f.channelLabels = {{0, "x"}, {4, ""}, {9, "nine"}};
  f.fecProfile = ArdvexFECProfile{2, 1};
  // Of the three labels only channel 9 survives, since channel 0 is out of range and channel 4 is
  // empty. The version comes back as 2 because the encoder writes the current one whatever the
  // field held.
  auto got = NativeControlMessage::decode(made(f).encode());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->handshakeNonce, Bytes(32, 0));  // always present after decoding
  EXPECT_EQ(got->sampleRate, 1);
  EXPECT_EQ(got->channelLabels, (std::map<int, std::string>{{9, "nine"}}));
  EXPECT_EQ(got->fecProfile, (ArdvexFECProfile{2, 1}));
  EXPECT_EQ(got->protocolVersion, 2);
}

TEST(NativeControlMessageTest, EveryTruncationAndAnyTrailingByteFail) {
  const Bytes bytes = made(fullFields()).encode();
  // The flag byte near the start announces key and proof, so even a cut at the boundary between
  // two parts leaves the message short. The loop stops before the full size, which would decode.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(NativeControlMessage::decode(std::span<const uint8_t>(bytes.data(), n)));
  }
  Bytes longer = bytes;
  // The lengths, the count and the flags settle where a format 3 message ends, so a single extra
  // zero byte is refused and not skipped.
  longer.push_back(0);
  EXPECT_FALSE(NativeControlMessage::decode(longer));
}

// Offsets in the shortest message (see EncodesTheShortestMessage).
constexpr size_t kFlags = 2;
// Format, version and flags take 3 bytes, streamID 4, sampleRate 4 and packetLatencyMs 8, which
// puts the name length at 19. With an empty name the label count follows at 21.
constexpr size_t kLabelCount = 21;
// From the label count at 21: 2 bytes of count, three doubles up to 46, channel count at 47, two
// empty strings at 49 and 51, and the port at 53. Any name or label moves this offset.
constexpr size_t kFecByte = 55;
constexpr size_t kDisconnect = 56;

TEST(NativeControlMessageTest, RefusesMalformedFormat3) {
  const Bytes plain = made(plainFields()).encode();
  auto withKey = plainFields();
  withKey.encryptionEnabled = true;
  withKey.ephemeralPublicKey = filled(32, 0x40);
  // The key bytes really are present here, so patching the flags to 4 tests the forbidden
  // combination itself and not a missing key.
  const Bytes keyed = made(withKey).encode();  // flags 5

  // Works on its own copy and overwrites in place, so the length stays the same. The caller must
  // keep offset plus values inside the message, since nothing here checks it.
  auto patched = [](Bytes b, size_t at, std::initializer_list<uint8_t> values) {
    std::copy(values.begin(), values.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Also works on a copy, but moves everything behind the offset. Where both helpers are nested,
  // the inner patch runs first, while the offsets are still those of the plain message.
  auto inserted = [](Bytes b, size_t at, std::initializer_list<uint8_t> values) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), values);
    return b;
  };
  // An accepted twin stands beside several refused cases to show that the construction is sound:
  // label channel 128 passes where 129 fails, and both are built alike. A name length of 255 fails
  // because only 84 bytes follow the length field.
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"version byte 1", patched(plain, 1, {1}), false},
      {"version byte 3", patched(plain, 1, {3}), false},
      {"flags 8", patched(plain, kFlags, {8}), false},
      {"flags 0xFF", patched(plain, kFlags, {0xFF}), false},
      {"flags 1: encryption without key", patched(plain, kFlags, {1}), false},
      {"flags 4: key without encryption", patched(keyed, kFlags, {4}), false},
      {"flags 6", patched(keyed, kFlags, {6}), false},
      {"flags 2 without proof bytes", patched(plain, kFlags, {2}), false},
      {"flags 5 passes", keyed, true},
      {"label channel 0", inserted(patched(plain, kLabelCount, {1}), kLabelCount + 2, {0, 0, 1, 0, 'a'}), false},
      {"label channel 129", inserted(patched(plain, kLabelCount, {1}), kLabelCount + 2, {129, 0, 1, 0, 'a'}), false},
      {"label channel 128", inserted(patched(plain, kLabelCount, {1}), kLabelCount + 2, {128, 0, 1, 0, 'a'}), true},
      {"label past the end", patched(plain, kLabelCount, {1}), false},
      {"string length past the end", patched(plain, 19, {0xFF, 0x00}), false},
      {"FEC byte 2", patched(plain, kFecByte, {2}), false},
      {"FEC byte 0xFF", patched(plain, kFecByte, {0xFF}), false},
      {"FEC 1, 8, 3", inserted(patched(plain, kFecByte, {1}), kFecByte + 1, {8, 3}), true},
      {"FEC 1 without its pair", patched(plain, kFecByte, {1}), false},
      {"disconnect byte 2", patched(plain, kDisconnect, {2}), false},
      {"trailing byte", inserted(plain, plain.size(), {0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeControlMessage::decode(c.bytes).has_value(), c.ok);
  }
}

TEST(NativeControlMessageTest, LabelCountAndRepeatedChannels) {
  auto f = plainFields();
  // Assigned as a string: assigning the literal trips g++ 12's false
  // -Wrestrict inside std::string at -O3.
  for (int c = 1; c <= 128; ++c) f.channelLabels[c] = std::string("a");
  // All 128 channels in use is the largest label set a map of valid channels can produce, and it
  // must still decode.
  const Bytes full = made(f).encode();
  ASSERT_TRUE(NativeControlMessage::decode(full));
  // A 129th entry (channel 1 again) with the count raised to 129.
  Bytes over = full;
  // 129 fits in the low byte of the count, so the high byte can stay 0.
  over[kLabelCount] = 129;
  // Each entry takes 5 bytes (2 of channel, 2 of length, 1 letter), so the labels end at 21 + 2 +
  // 640 = 663.
  const size_t afterLabels = kLabelCount + 2 + 128 * 5;
  over.insert(over.begin() + afterLabels, {1, 0, 1, 0, 'b'});
  // The extra entry repeats channel 1, so the resulting map would still hold only 128 labels. The
  // refusal therefore has to rest on the count sent, not on the number of distinct channels.
  EXPECT_FALSE(NativeControlMessage::decode(over));

  // Within the limit a repeated channel keeps the later label.
  f.channelLabels = {{1, "a"}, {2, "b"}};
  Bytes repeated = made(f).encode();
  repeated[kLabelCount] = 3;
  // Two entries of 5 bytes precede the insertion point, so the repeated channel 1 becomes the
  // third and last entry, at offset 33.
  repeated.insert(repeated.begin() + kLabelCount + 2 + 10, {1, 0, 1, 0, 'z'});
  auto got = NativeControlMessage::decode(repeated);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->channelLabels, (std::map<int, std::string>{{1, "z"}, {2, "b"}}));
}

TEST(NativeControlMessageTest, RefusedFecPairLeavesNoProfile) {
  const Bytes plain = made(plainFields()).encode();
  // A bad pair costs only the profile, not the whole message, whereas a presence byte other than 0
  // or 1 makes decoding fail. The pairs cover a zero on either side and values that are too large
  // together.
  for (auto [k, m] : {std::pair<uint8_t, uint8_t>{0, 3}, {3, 0}, {200, 57}, {255, 255}}) {
    SCOPED_TRACE(::testing::Message() << +k << ", " << +m);
    Bytes bytes = plain;
    bytes[kFecByte] = 1;
    // The pair goes directly behind the presence byte, which pushes the disconnect byte from 56 to
    // 58. The decoder must consume both bytes even when it drops the profile, or k would be read
    // as the disconnect byte.
    bytes.insert(bytes.begin() + kFecByte + 1, {k, m});
    auto got = NativeControlMessage::decode(bytes);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->fecProfile);
  }
  // A larger transmit channel count than 128 is read as 128; invalid UTF-8
  // becomes U+FFFD; the sample rate is read unsigned, as sent.
  Bytes bytes = plain;
  // FF 01 is 0x01FF, or 511, in little-endian order, well above the limit of 128.
  bytes[47] = 0xFF;
  bytes[48] = 0x01;
  std::fill(bytes.begin() + 7, bytes.begin() + 11, uint8_t{0xFF});
  bytes[19] = 2;
  // Inserted last, because the two name bytes move every later offset, including 47. 0xC3 opens a
  // two-byte character but 0x28 cannot continue it, so only 0xC3 is replaced and 0x28 stays as
  // "(".
  bytes.insert(bytes.begin() + 21, {0xC3, 0x28});
  auto got = NativeControlMessage::decode(bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->transmitChannelCount, 128);
  EXPECT_EQ(got->streamName, "\xEF\xBF\xBD(");
  // Read as a signed 32-bit number this would be -1; the 64-bit field holds the full unsigned
  // value 4294967295.
  EXPECT_EQ(got->sampleRate, int64_t{0xFFFFFFFF});
}

TEST(NativeControlMessageTest, DecodesARangeOfALargerBuffer) {
  const Bytes message = made(fullFields()).encode();
  // The filler on both sides makes a wrong start or end visible: the message begins at 36, and one
  // foreign byte follows it.
  Bytes datagram(36, 0xEE);
  datagram.insert(datagram.end(), message.begin(), message.end());
  datagram.push_back(0xEE);
  const int64_t start = 36;
  const int64_t end = 36 + static_cast<int64_t>(message.size());
  // The end is exclusive, and the range has to match the message exactly. Offsets are signed, so a
  // negative start can be passed and must be refused, as must an empty, reversed or overlong
  // range.
  auto got = NativeControlMessage::decode(datagram, start, end);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->verifyPassword("hunter2"));
  EXPECT_FALSE(NativeControlMessage::decode(datagram, start, end + 1));  // a trailing byte
  EXPECT_FALSE(NativeControlMessage::decode(datagram, -1, end));
  EXPECT_FALSE(NativeControlMessage::decode(datagram, start, start));
  EXPECT_FALSE(NativeControlMessage::decode(datagram, end, start));
  EXPECT_FALSE(NativeControlMessage::decode(datagram, start, static_cast<int64_t>(datagram.size()) + 1));
  // The first byte selects the format, and only 2 and 3 are known. The rest of the message stays
  // valid, so the refusal can come only from this byte.
  for (uint8_t first : {0x00, 0x01, 0x04, 0xE6}) {
    Bytes other = message;
    other[0] = first;
    EXPECT_FALSE(NativeControlMessage::decode(other)) << +first;
  }
  EXPECT_FALSE(NativeControlMessage::decode(Bytes{}));
}

// Format 2, built by hand: the layout is only ever read.
struct Format2 {
  // Member initialisers run before the constructor body, so the fixed head is already in bytes
  // when the password is appended behind it. A test must then call labels(), even with an empty
  // list, before it adds anything from the tail.
  explicit Format2(std::string_view password = "Hunter2 ") {
    bytes.reserve(512);
    text(password);
  }
  Bytes bytes = {
      0x02,                                            // format 2
      0x05, 0x00, 0x00, 0x00,                          // streamID 5
      0x44, 0xAC, 0x00, 0x00,                          // sampleRate 44100
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40,  // packetLatencyMs 5.0
      0x02, 0x00, 'o', 'b',                            // streamName "ob"
      // then the password: 16-bit length and its bytes
  };
  // Low byte first, independent of the host: 300 is 0x012C and is appended as 2C 01.
  void u16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  // The length is cast to 16 bits, so text above 65535 bytes would get a length that does not
  // match; the tests keep to short strings.
  void text(std::string_view s) {
    u16(static_cast<uint16_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  // Entries are written as given, with order, repeats and high channels kept. The format 3
  // encoder, which starts from a map, could not produce such input.
  void labels(std::initializer_list<std::pair<uint16_t, std::string_view>> entries) {
    u16(static_cast<uint16_t>(entries.size()));
    for (const auto& [channel, label] : entries) {
      u16(channel);
      text(label);
    }
  }
  void raw(std::initializer_list<uint8_t> more) { bytes.insert(bytes.end(), more); }
  // Shifting the bit pattern fixes the byte order whatever the host uses: 3.0 is
  // 0x4008000000000000, so its last two bytes are 08 40.
  void f64(double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
};

TEST(NativeControlMessageTest, Format2EndingAfterItsLabelsTakesDefaults) {
  Format2 f;
  // Channel 9 appears twice and the later "b" wins. Channel 300 is kept, since the limit of 128 on
  // label channels applies to format 3 only.
  f.labels({{9, "a"}, {300, "far"}, {9, "b"}});
  auto got = NativeControlMessage::decode(f.bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->protocolVersion, 1);
  EXPECT_EQ(got->streamID, 5u);
  EXPECT_EQ(got->sampleRate, 44100);
  EXPECT_EQ(got->packetLatencyMs, 5.0);
  EXPECT_EQ(got->streamName, "ob");
  EXPECT_EQ(got->password, "hunter2 ");  // lower-cased, not trimmed
  EXPECT_EQ(got->channelLabels, (std::map<int, std::string>{{9, "b"}, {300, "far"}}));
  EXPECT_FALSE(got->ephemeralPublicKey);
  // Format 2 has no flag byte: encryption follows from the presence of a key, and this message
  // ends before the key byte.
  EXPECT_FALSE(got->encryptionEnabled);
  EXPECT_EQ(got->controlTimestamp, 0);
  EXPECT_EQ(got->echoControlTimestamp, 0);
  EXPECT_EQ(got->captureLatencyMs, 0);
  EXPECT_EQ(got->transmitChannelCount, 0);
  EXPECT_EQ(got->expectedPeerName, "");
  EXPECT_EQ(got->backupHost, "");
  EXPECT_EQ(got->backupPort, 0);
  EXPECT_FALSE(got->fecProfile);
  EXPECT_FALSE(got->isDisconnect);
  EXPECT_FALSE(got->handshakeNonce);
  EXPECT_FALSE(got->passwordProof);
  // Without a proof or transcript, verifyPassword() falls back to comparing the password carried
  // in the message.
  EXPECT_FALSE(got->authenticationTranscript());
  EXPECT_EQ(got->handshakeIssuedAtMilliseconds, 0u);
  EXPECT_EQ(got->handshakeSequence, 0u);

  // The clear-text password, trimmed and lower-cased on both sides.
  EXPECT_TRUE(got->verifyPassword("hunter2"));
  EXPECT_TRUE(got->verifyPassword(" HUNTER2\n"));
  EXPECT_FALSE(got->verifyPassword("hunter"));
  EXPECT_FALSE(got->verifyPassword(""));
}

// Regression: the clear-text password was compared byte for byte, so "Åb"
// typed precomposed did not match it typed as A plus a combining ring; and
// it was lowered with the final-sigma context rule, so a capital sigma at a
// word's end (ς) did not match the σ every other path gives it.
TEST(NativeControlMessageTest, Format2PasswordComparesCanonicalPerCharacterLowerCasedForms) {
  struct Case {
    const char* name;
    std::string sent, expected;
    bool ok;
  };
  const Case cases[] = {
      {"precomposed sent, decomposed expected", "\u00C5b", "A\u030Ab", true},
      {"decomposed sent, precomposed expected", "A\u030AB", " \u00E5b", true},
      {"Angstrom sign is canonically \u00C5", "\u212Bb", "\u00E5b", true},
      {"another accent", "\u00C5b", "\u00C4b", false},
      {"base letter alone", "\u00C5b", "Ab", false},
      {"capital sigma at the end, small sigma expected", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3", true},
      {"capital sigma at the end, both capital", "\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Format2 f(c.sent);
    f.labels({});
    const auto got = NativeControlMessage::decode(f.bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->verifyPassword(c.expected), c.ok);
  }
  Format2 sigma("\u039F\u0394\u039F\u03A3");
  sigma.labels({});
  // The stored password is checked as well, so the sigma rule is seen to apply during decoding and
  // not just in the comparison.
  EXPECT_EQ(NativeControlMessage::decode(sigma.bytes)->password, "\u03BF\u03B4\u03BF\u03C3");
}

TEST(NativeControlMessageTest, Format2ReadsItsFullTail) {
  Format2 f;
  f.labels({});
  // 0x01 promises 32 key bytes. From here the fields must be appended in exactly this order, as
  // the tail has no tags to tell them apart.
  f.raw({0x01});  // a key follows
  const Bytes key = filled(32, 0x40);
  f.bytes.insert(f.bytes.end(), key.begin(), key.end());
  f.f64(3.0);   // controlTimestamp
  f.f64(4.0);   // echoControlTimestamp
  f.f64(1.5);   // captureLatencyMs
  f.u16(300);   // transmitChannelCount, read as 128
  f.text("peer");
  f.text("host");
  f.u16(7000);  // backupPort
  f.raw({0x01, 8, 3});  // FEC profile
  f.raw({0x01});        // disconnect
  // Unlike format 3, which refuses a single trailing byte, format 2 stops after the disconnect
  // byte and leaves the rest unread.
  f.raw({0xAA, 0xBB});  // left-over bytes are ignored
  auto got = NativeControlMessage::decode(f.bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ephemeralPublicKey, key);
  EXPECT_TRUE(got->encryptionEnabled);
  EXPECT_EQ(got->controlTimestamp, 3.0);
  EXPECT_EQ(got->echoControlTimestamp, 4.0);
  EXPECT_EQ(got->captureLatencyMs, 1.5);
  EXPECT_EQ(got->transmitChannelCount, 128);
  EXPECT_EQ(got->expectedPeerName, "peer");
  EXPECT_EQ(got->backupHost, "host");
  EXPECT_EQ(got->backupPort, 7000);
  EXPECT_EQ(got->fecProfile, (ArdvexFECProfile{8, 3}));
  EXPECT_TRUE(got->isDisconnect);
}

// The decoder looks at how many bytes remain before it reads an optional field. With too few it
// skips the field and gives the same bytes to the next one, so a short tail shifts meaning instead
// of failing. A key or string that announces more bytes than are left does fail.
TEST(NativeControlMessageTest, Format2OptionalFieldsNeedTheirBytes) {
  struct Case {
    const char* name;
    std::function<void(Format2&)> tail;
    bool ok;
    // Empty for cases that must not decode; calling an empty std::function throws, so the loop
    // tests it first.
    std::function<void(const NativeControlMessage&)> check;
  } cases[] = {
      {"key byte 1 without 32 bytes", [](Format2& f) { f.raw({0x01, 1, 2, 3}); }, false, nullptr},
      {"key byte 2 means no key",
       [](Format2& f) { f.raw({0x02}); },
       true,
       [](const NativeControlMessage& m) { EXPECT_FALSE(m.ephemeralPublicKey); }},
      {"15 bytes are too few for the timestamps",
       [](Format2& f) {
         f.raw({0x00});                                 // no key
         f.bytes.insert(f.bytes.end(), 8, 0x11);        // so these are the capture latency
         // With the 8 bytes above, 15 remain, one short of two timestamps. Capture latency takes
         // 8, the count reads 5 and the peer name is empty. The 3 bytes left are too few for a
         // host, and the port is skipped with it: 0x00 is the FEC byte, 0x01 the disconnect byte,
         // and the last is ignored.
         f.raw({0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});  // count, empty peer, FEC 0, disconnect, left over
       },
       true,
       [](const NativeControlMessage& m) {
         EXPECT_EQ(m.controlTimestamp, 0);
         EXPECT_EQ(m.echoControlTimestamp, 0);
         EXPECT_EQ(m.captureLatencyMs, std::bit_cast<double>(0x1111111111111111ull));
         EXPECT_EQ(m.transmitChannelCount, 5);
         EXPECT_EQ(m.backupHost, "");
         EXPECT_TRUE(m.isDisconnect);
       }},
      {"peer name running past the end",
       [](Format2& f) {
         f.raw({0x00});
         // 26 zeros fill two timestamps (16), the capture latency (8) and the channel count (2),
         // so the next byte starts the peer name. That name announces 5 bytes and has 1.
         f.bytes.insert(f.bytes.end(), 26, 0);
         f.raw({0x05, 0x00, 'a'});
       },
       false, nullptr},
      {"backup host running past the end",
       [](Format2& f) {
         f.raw({0x00});
         // Two more zeros than in the case above: they are the length of an empty peer name, which
         // puts the following bytes at the backup host. It announces 9 bytes and has 2, and the
         // whole message is refused.
         f.bytes.insert(f.bytes.end(), 28, 0);
         f.raw({0x09, 0x00, 'a', 'b'});
       },
       false, nullptr},
      {"three bytes left: no host",
       [](Format2& f) {
         f.raw({0x00});
         f.bytes.insert(f.bytes.end(), 28, 0);
         f.raw({0x00, 0x00, 0x01});
       },
       true,
       [](const NativeControlMessage& m) {
         EXPECT_EQ(m.backupHost, "");
         EXPECT_EQ(m.backupPort, 0);
         EXPECT_FALSE(m.fecProfile);  // 0x00 was the FEC byte, 0x00 then the disconnect byte
         EXPECT_FALSE(m.isDisconnect);
       }},
      {"host without port",
       [](Format2& f) {
         f.raw({0x00});
         f.bytes.insert(f.bytes.end(), 28, 0);
         // Four bytes are enough for the host to be read. It uses all of them, so the port and
         // everything after it keep their defaults.
         f.raw({0x02, 0x00, 'h', 'x'});
       },
       true,
       [](const NativeControlMessage& m) {
         EXPECT_EQ(m.backupHost, "hx");
         EXPECT_EQ(m.backupPort, 0);
       }},
      {"FEC byte 1 with one byte after it: that byte is the disconnect byte",
       [](Format2& f) {
         f.raw({0x00});
         // 32 zeros cover the 28 bytes up to the empty peer name, an empty host (2) and port 0
         // (2), so the next byte is the FEC byte.
         f.bytes.insert(f.bytes.end(), 32, 0);
         f.raw({0x01, 0x01});
       },
       true,
       [](const NativeControlMessage& m) {
         EXPECT_FALSE(m.fecProfile);
         EXPECT_TRUE(m.isDisconnect);
       }},
      {"refused FEC pair",
       [](Format2& f) {
         f.raw({0x00});
         f.bytes.insert(f.bytes.end(), 32, 0);
         // The pair 200, 57 is dropped but still consumed, so 0x02 lands on the disconnect byte.
         // Format 2 reads that as not a disconnect, where format 3 would refuse the message.
         f.raw({0x01, 200, 57, 0x02});
       },
       true,
       [](const NativeControlMessage& m) {
         EXPECT_FALSE(m.fecProfile);
         EXPECT_FALSE(m.isDisconnect);  // only 1 means disconnect
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Format2 f;
    f.labels({});
    c.tail(f);
    auto got = NativeControlMessage::decode(f.bytes);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got && c.check) c.check(*got);
  }
}

TEST(NativeControlMessageTest, Format2TruncatedHeadOrLabelsFails) {
  Format2 f;
  f.labels({{1, "abc"}, {2, "de"}});
  // The end of the last announced label is the first point where a format 2 message may stop. A
  // cut between the two labels fails as well, since the count still promises a second one.
  for (size_t n = 1; n < f.bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(NativeControlMessage::decode(std::span<const uint8_t>(f.bytes.data(), n)));
  }
  EXPECT_TRUE(NativeControlMessage::decode(f.bytes));
}

TEST(NativeControlMessageTest, EqualityIsByContent) {
  NativeControlMessage a = made(fullFields());
  NativeControlMessage b = a;
  EXPECT_EQ(a, b);
  // The two spellings differ in bytes and in length, so equality has to compare canonical forms
  // and not raw strings.
  b.streamName = "Stage Left e\xCC\x81";  // é decomposed: canonically equivalent
  EXPECT_EQ(a, b);
  // Letter case still counts in labels: "kick" differs from "Kick", and only the password is
  // lower-cased.
  b.channelLabels[1] = "kick";
  EXPECT_NE(a, b);
  b = a;
  b.packetLatencyMs = std::nan("");
  // NaN is unequal to itself, and the message follows that rule, so a message holding one does not
  // even equal itself. A search by equality would not find it.
  EXPECT_NE(b, b);
  b = a;
  // A separately built vector with the same bytes shows that the nonce is compared by content and
  // not by storage.
  b.handshakeNonce = Bytes(a.handshakeNonce->begin(), a.handshakeNonce->end());
  EXPECT_EQ(a, b);
  b.ephemeralPublicKey.reset();
  EXPECT_NE(a, b);
  // A decoded message carries a transcript, which takes part in equality.
  auto decoded = NativeControlMessage::decode(a.encode());
  ASSERT_TRUE(decoded);
  EXPECT_NE(a, *decoded);
  // Two separate decodes of the same bytes carry the same transcript and proof, so they are equal,
  // unlike the source message and its decoded form.
  EXPECT_EQ(*decoded, *NativeControlMessage::decode(a.encode()));
  EXPECT_NE(*decoded, *NativeControlMessage::decode(made(plainFields()).encode()));
}

}  // namespace
}  // namespace ardvex::wire

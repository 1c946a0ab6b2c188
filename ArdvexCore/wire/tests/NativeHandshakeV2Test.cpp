/*
 * Checks the second native handshake by rebuilding its hashes and keys from the crypto primitives
 * and comparing them with what the handshake functions return. Each end contributes a key pair, a
 * nonce, a stream ID and a name; these become two transcript blocks, whose labelled hash feeds the
 * session salt, the master key and one key and identifier per direction. The small helpers above
 * the tests build byte strings and let a derivation run from either end. Further tests cover name
 * and password normalisation, refused inputs, the credential, the freshness window, the password
 * proof and session equality.
 */
#include "ArdvexCore/wire/NativeHandshakeV2.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ArdvexCore/wire/SecurityLabels.h"
#include "platform/crypto/HkdfSha256.h"
#include "platform/crypto/HmacSha256.h"
#include "platform/crypto/Sha256.h"
#include "platform/crypto/tests/TestHex.h"

namespace ardvex::wire {
namespace {

using platform::testing::ascii;
using platform::testing::hex;
using platform::testing::toVector;
namespace hs = NativeHandshakeV2;

// RFC 7748 §6.1 key pairs: Alice's public key (85 20 …) sorts before Bob's
// (de 9e …), so Alice's block comes first in every transcript below.
platform::X25519PrivateKey alice() {
  // The optional is dereferenced unchecked, which holds because the literal is exactly 32 bytes
  // long; a shortened key here would be undefined behaviour instead of a clean test failure.
  return *platform::X25519PrivateKey::fromRawBytes(
      hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
}
platform::X25519PrivateKey bob() {
  return *platform::X25519PrivateKey::fromRawBytes(
      hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
}

// Both nonces have the 32 bytes the derivation insists on, and they differ, so mixing up the local
// and the peer nonce changes the transcript.
const std::vector<uint8_t> kNonceA(32, 0x11), kNonceB(32, 0x22);

// Joins the parts in the order given with nothing between them, so a field that needs a length or
// a separator must bring it as a part of its own.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Turns a label into a byte vector so that it can stand in the same list as keys, nonces and
// hashes.
std::vector<uint8_t> label(std::string_view text) { return ascii(text); }

// The underlying comparison takes optionals, so the two sessions convert on the way in; it answers
// true when both identifier and key match.
bool sameSession(const NativeSecureSession& a, const NativeSecureSession& b) {
  return NativeSecureSession::isSameSession(a, b);
}

// What one end brings to the handshake. The private key is kept so that the same value can act as
// local end or as peer, and the name is stored as typed, before normalisation.
struct Side {
  platform::X25519PrivateKey key;
  std::vector<uint8_t> nonce;
  std::string name;
  uint32_t streamID;
};

// Runs the handshake as seen from `local`: its private key goes in, while the peer gives just its
// public key. Swapping the first two arguments therefore gives the other end's view of the same
// session.
std::optional<NativeSecureSessionPair> derivePair(const Side& local, const Side& peer, std::string_view password) {
  return hs::deriveSessionPair(local.key, local.nonce, local.name, local.streamID, peer.key.publicKey(), peer.nonce,
                               peer.name, peer.streamID, password);
}

// Fresh keys and nonces on each run mean that either public key may sort first, so the mirror
// property is tried in both block orders over repeated runs.
TEST(NativeHandshakeV2Test, PeersDeriveMirrorImagePairs) {
  auto keyA = platform::X25519PrivateKey::generate(), keyB = platform::X25519PrivateKey::generate();
  ASSERT_TRUE(keyA && keyB);
  Side a{*keyA, toVector(*hs::makeNonce()), "Studio A", 0x1001};
  Side b{*keyB, toVector(*hs::makeNonce()), "Stage Left", 0x2002};
  // Normalisation turns this into "hunter2": the outer spaces and the newline go, and the capital
  // H is lowered. The other end types it plainly and must still reach the same keys.
  auto pairA = derivePair(a, b, "  Hunter2 \n");
  auto pairB = derivePair(b, a, "hunter2");  // the same password after normalisation
  ASSERT_TRUE(pairA && pairB);
  EXPECT_TRUE(sameSession(pairA->send(), pairB->receive()));
  EXPECT_TRUE(sameSession(pairA->receive(), pairB->send()));
  EXPECT_EQ(pairA->send().id(), pairB->receive().id());
  // The two directions differ in key and identifier.
  EXPECT_FALSE(pairA->send().key().constantTimeEquals(pairA->receive().key().bytes()));
  EXPECT_NE(pairA->send().id(), pairA->receive().id());
  // Deriving again gives the same; any differing input gives another pair.
  EXPECT_TRUE(sameSession(derivePair(a, b, "hunter2")->send(), pairA->send()));
  // Each variation starts from an untouched copy of `b` and alters one field, so a failure names
  // the input that did not reach the keys.
  Side renamed = b;
  renamed.name = "Stage Right";
  EXPECT_FALSE(sameSession(derivePair(a, renamed, "hunter2")->send(), pairA->send()));
  Side restreamed = b;
  restreamed.streamID = 0x2003;
  EXPECT_FALSE(sameSession(derivePair(a, restreamed, "hunter2")->send(), pairA->send()));
  EXPECT_FALSE(sameSession(derivePair(a, b, "hunter3")->send(), pairA->send()));
  // An empty password is accepted here: the result is dereferenced, so a pair must exist, and it
  // must differ from the one made with a password.
  EXPECT_FALSE(sameSession(derivePair(a, b, "")->send(), pairA->send()));
  // The password's letter case and surrounding space are normalised away,
  // its composition is not: é and e + U+0301 key different sessions.
  EXPECT_TRUE(sameSession(derivePair(a, b, "\u2029CAF\u00C9 ")->send(), derivePair(a, b, "caf\u00E9")->send()));
  EXPECT_FALSE(sameSession(derivePair(a, b, "cafe\u0301")->send(), derivePair(a, b, "caf\u00E9")->send()));
}

TEST(NativeHandshakeV2Test, KeysFollowTheTranscriptLayoutStepByStep) {
  // Built here field by field, independently of the implementation.
  const Side a{alice(), kNonceA, "Studio A", 0x01020304};
  const Side b{bob(), kNonceB, "Stage", 0xA0B0C0D0};
  // The block is 32 + 32 + 4 + 2 + 8 = 78 bytes for this name. The length field counts the bytes
  // of the normalised name, not of the name as typed.
  const std::vector<uint8_t> blockA = concat({toVector(a.key.publicKey()),  // 32: public key
                                              kNonceA,                      // 32: nonce
                                              {0x04, 0x03, 0x02, 0x01},     // stream ID, u32 LE
                                              {0x08, 0x00},                 // name length, u16 LE
                                              ascii("studio a")});          // normalised name
  const std::vector<uint8_t> blockB = concat({toVector(b.key.publicKey()), kNonceB, {0xD0, 0xC0, 0xB0, 0xA0},
                                              {0x05, 0x00}, ascii("stage")});
  EXPECT_EQ(hs::transcriptBlock(a.key.publicKey(), kNonceA, a.streamID, a.name), blockA);

  // The label comes first, then the blocks in order of public key. Sorting by key instead of by
  // role is what lets both ends hash the same bytes.
  const auto transcript = toVector(platform::sha256({label(SecurityLabels::kTranscript), blockA, blockB}));
  const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");  // RFC 7748 §6.1
  // The password enters the key schedule here, in the salt, already normalised. Two ends with
  // different passwords share the same X25519 secret but part ways from this step on.
  const auto salt = toVector(platform::sha256({label(SecurityLabels::kSessionSalt), ascii("pass word"), transcript}));
  std::vector<uint8_t> master(32);
  // The output length is that of the vector passed in, so `master` has to be sized to 32 before
  // the call.
  platform::hkdfSha256(shared, salt, concat({label(SecurityLabels::kSessionInfo), transcript}), master);
  // Derives the key and identifier for traffic sent by the owner of `publicKey`. Sender and
  // receiver both know that public key, so they agree on the direction without having to settle
  // who is first or second.
  auto direction = [&](const platform::X25519PublicKey& publicKey) {
    std::vector<uint8_t> key(32);
    platform::hkdfSha256(master, transcript, concat({label(SecurityLabels::kDirection), toVector(publicKey)}), key);
    // The identifier is an HMAC under the direction key, so it depends on everything that key
    // depends on, and the two directions get different identifiers.
    auto tag = platform::hmacSha256(key, label(SecurityLabels::kSessionIdentifier));
    uint64_t id = 0;
    // Going from byte 7 down to byte 0 leaves tag[0] in the lowest eight bits: a tag starting 01
    // 00 00 00 00 00 00 00 gives 1.
    for (int i = 7; i >= 0; --i) id = id << 8 | tag[static_cast<size_t>(i)];  // first 8 bytes, little-endian
    return std::pair(key, id);
  };
  const auto [keyA, idA] = direction(a.key.publicKey());
  const auto [keyB, idB] = direction(b.key.publicKey());

  // The expected values are fixed once and read from both ends. The transcript must not change
  // with the role, while the send and receive keys must trade places.
  for (bool aIsLocal : {true, false}) {
    SCOPED_TRACE(aIsLocal ? "alice local" : "bob local");
    const Side& local = aIsLocal ? a : b;
    const Side& peer = aIsLocal ? b : a;
    EXPECT_EQ(toVector(hs::transcriptHash(local.key.publicKey(), local.nonce, local.name, local.streamID,
                                          peer.key.publicKey(), peer.nonce, peer.name, peer.streamID)),
              transcript);
    // Trimming and lowering give "pass word", the text used for the salt above. The inner space
    // stays, since it is part of the password.
    auto pair = derivePair(local, peer, " Pass Word\t");
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->send().key().constantTimeEquals(aIsLocal ? keyA : keyB));
    EXPECT_EQ(pair->send().id(), aIsLocal ? idA : idB);
    EXPECT_TRUE(pair->receive().key().constantTimeEquals(aIsLocal ? keyB : keyA));
    EXPECT_EQ(pair->receive().id(), aIsLocal ? idB : idA);
  }
}

// With equal keys the sort cannot decide, and the rule is that the peer's block goes first. Both
// ends would then put the other's block first, so unless the blocks are identical they arrive at
// different transcripts.
TEST(NativeHandshakeV2Test, EqualPublicKeysPutThePeerBlockFirst) {
  const auto key = alice().publicKey();
  // Nonce, stream ID and name all differ between the blocks, so hashing them in the wrong order
  // cannot give the expected value by chance.
  const auto local = hs::transcriptBlock(key, kNonceA, 1, "local");
  const auto peer = hs::transcriptBlock(key, kNonceB, 2, "peer");
  EXPECT_EQ(toVector(hs::transcriptHash(key, kNonceA, "local", 1, key, kNonceB, "peer", 2)),
            toVector(platform::sha256({label(SecurityLabels::kTranscript), peer, local})));
}

// Names are composed as well as trimmed and lowered, unlike passwords, so two systems that store
// the same accented name in different forms still build equal blocks.
TEST(NativeHandshakeV2Test, NamesCompareTrimmedComposedAndLowerCased) {
  const auto key = alice().publicKey();
  const auto reference = hs::transcriptBlock(key, kNonceA, 7, "caf\u00E9 one");
  // The last spelling uses all the rules at once: an em space in front and a paragraph separator
  // behind are trimmed, E + U+0301 is composed, and the capitals are lowered.
  for (const char* name : {"caf\u00E9 one", "  CAF\u00C9 ONE\n", "cafe\u0301 one", "\u2003CAFE\u0301 One\u2029"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hs::transcriptBlock(key, kNonceA, 7, name), reference);
  }
  // Inner white space is part of the name.
  EXPECT_NE(hs::transcriptBlock(key, kNonceA, 7, "caf\u00E9  one"), reference);
}

// The length field is a u16, so 65535 is the longest name it can describe. The cut counts bytes
// and ignores character boundaries.
TEST(NativeHandshakeV2Test, LongNamesAreCutAt65535Bytes) {
  const auto key = alice().publicKey();
  struct Case {
    const char* what;
    std::string name;
    std::vector<uint8_t> expectedName;
  };
  // The name is 65534 + 2 = 65536 bytes, one too many, so the cut falls between the two bytes of
  // the last character.
  std::string splitCharacter = std::string(65534, 'a') + "\u00E9";  // é is C3 A9; the cut keeps only C3
  std::vector<uint8_t> splitExpected(65534, 'a');
  splitExpected.push_back(0xC3);
  const Case cases[] = {
      {"70000 bytes", std::string(70000, 'x'), std::vector<uint8_t>(65535, 'x')},
      {"exactly 65535", std::string(65535, 'y'), std::vector<uint8_t>(65535, 'y')},
      {"cut inside a character", splitCharacter, splitExpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = hs::transcriptBlock(key, kNonceA, 0, c.name);
    // The fixed fields take 32 + 32 + 4 + 2 = 70 bytes, which puts the name length at offsets 68
    // and 69. A wrong size ends the test here, before the indexing below could run out of bounds.
    ASSERT_EQ(block.size(), 70u + 65535u);
    EXPECT_EQ(block[68], 0xFF);
    EXPECT_EQ(block[69], 0xFF);
    EXPECT_TRUE(std::equal(block.begin() + 70, block.end(), c.expectedName.begin(), c.expectedName.end()));
  }
}

TEST(NativeHandshakeV2Test, RefusesBadLengthsAndLowOrderPeerKeys) {
  const auto a = alice();
  const auto peer = toVector(bob().publicKey());
  // Holds everything but the two nonces and the peer key constant, and reduces the outcome to
  // whether a pair came back.
  auto attempt = [&](std::vector<uint8_t> localNonce, std::vector<uint8_t> peerKey, std::vector<uint8_t> peerNonce) {
    return hs::deriveSessionPair(a, localNonce, "a", 1, peerKey, peerNonce, "b", 2, "pw").has_value();
  };
  // The good case comes first: it shows that the fixed inputs are acceptable, so each refusal
  // below is due to the one argument that was changed.
  EXPECT_TRUE(attempt(kNonceA, peer, kNonceB));
  EXPECT_FALSE(attempt(std::vector<uint8_t>(31, 1), peer, kNonceB));
  EXPECT_FALSE(attempt(std::vector<uint8_t>(33, 1), peer, kNonceB));
  EXPECT_FALSE(attempt(kNonceA, peer, std::vector<uint8_t>(31, 2)));
  EXPECT_FALSE(attempt(kNonceA, peer, std::vector<uint8_t>(33, 2)));
  for (size_t length : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(attempt(kNonceA, std::vector<uint8_t>(length, 9), kNonceB));
  }
  // u = 0: the agreement would give all zeros.
  EXPECT_FALSE(attempt(kNonceA, std::vector<uint8_t>(32, 0), kNonceB));
}

// The credential is a hash over the label, one byte for the encryption setting (1 on, 0 off) and
// the normalised password. Ends that agree on the password but not on the setting therefore get
// different credentials.
TEST(NativeHandshakeV2Test, CredentialBindsPasswordAndEncryptionSetting) {
  const auto expected = toVector(
      platform::sha256({label(SecurityLabels::kCredential), std::vector<uint8_t>{1}, ascii("open sesame")}));
  EXPECT_EQ(toVector(hs::credential("open sesame", true)), expected);
  EXPECT_EQ(toVector(hs::credential(" \tOPEN Sesame\r\n", true)), expected);
  EXPECT_EQ(toVector(hs::credential("open sesame", false)),
            toVector(platform::sha256({label(SecurityLabels::kCredential), std::vector<uint8_t>{0},
                                       ascii("open sesame")})));
  EXPECT_FALSE(hs::credentialsEqual(hs::credential("open sesame", true), hs::credential("open sesame", false)));
  EXPECT_TRUE(hs::credentialsEqual(hs::credential("x", true), hs::credential("X ", true)));
  // Composition is not normalised in passwords: é and e + U+0301 differ.
  EXPECT_FALSE(hs::credentialsEqual(hs::credential("caf\u00E9", true), hs::credential("cafe\u0301", true)));
  // Regression: lower-casing applied the final-sigma context rule, so a
  // capital sigma at a word's end became ς, which a peer lowering each
  // character alone (σ) does not get. Σ is σ wherever it stands.
  EXPECT_EQ(toVector(hs::credential("\u039F\u0394\u039F\u03A3 \u03A3\u0391", true)),
            toVector(platform::sha256({label(SecurityLabels::kCredential), std::vector<uint8_t>{1},
                                       ascii("\u03BF\u03B4\u03BF\u03C3 \u03C3\u03B1")})));
}

// The window reaches 300000 ms, five minutes, to either side of the clock, and both end points
// still count as fresh.
TEST(NativeHandshakeV2Test, FreshnessWindowIsSymmetricAndInclusive) {
  using namespace std::chrono;
  const uint64_t nowMillis = 1'700'000'000'000;
  const system_clock::time_point now{milliseconds(nowMillis)};
  // The cases sit on each edge and one millisecond past it. The extremes 0 and UINT64_MAX must
  // come out as far away, not wrap round to a small distance.
  const std::pair<uint64_t, bool> cases[] = {
      {nowMillis, true},           {nowMillis - 300000, true}, {nowMillis + 300000, true},
      {nowMillis - 300001, false}, {nowMillis + 300001, false}, {0, false},
      {UINT64_MAX, false},
  };
  for (auto [issuedAt, fresh] : cases) {
    SCOPED_TRACE(issuedAt);
    EXPECT_EQ(hs::isIssuedAtFresh(issuedAt, now), fresh);
  }
  // A clock before 1970 counts as 0.
  const system_clock::time_point before1970{milliseconds(-5000)};
  // Clamped to 0, the clock is exactly 300000 ms away and the time is fresh. Without the clamp the
  // distance would be 305000 ms and this would fail.
  EXPECT_TRUE(hs::isIssuedAtFresh(300000, before1970));
  EXPECT_FALSE(hs::isIssuedAtFresh(300001, before1970));
}

// The proof is an HMAC over the message, keyed by HKDF from the normalised password with its own
// salt and info labels. An empty password has no proof at all, although it does derive a session
// pair.
TEST(NativeHandshakeV2Test, PasswordProofMatchesTheKeyedHmacAndIsAbsentForEmptyPasswords) {
  const auto message = ascii("control message transcript");
  std::vector<uint8_t> proofKey(32);
  platform::hkdfSha256(ascii("sesame"), label(SecurityLabels::kProofSalt), label(SecurityLabels::kProofInfo), proofKey);
  const auto expected = toVector(platform::hmacSha256(proofKey, message));
  EXPECT_EQ(toVector(*hs::passwordProof("sesame", message)), expected);
  EXPECT_EQ(toVector(*hs::passwordProof("\n SESAME ", message)), expected);
  EXPECT_FALSE(hs::passwordProof("", message));
  // All of these characters count as white space, the no-break space and the line separator
  // included, so trimming leaves an empty password.
  EXPECT_FALSE(hs::passwordProof(" \t\r\n\u00A0\u2028", message));
}

TEST(NativeHandshakeV2Test, ProofVerificationCases) {
  const auto message = ascii("row 1 to 23");
  const auto proof = toVector(*hs::passwordProof("sesame", message));
  // Takes its argument by value and flips the lowest bit of the last byte, so the original stays
  // usable. The input must not be empty.
  auto changed = [](std::vector<uint8_t> bytes) {
    bytes.back() ^= 1;
    return bytes;
  };
  const std::vector<uint8_t> shortProof(proof.begin(), proof.end() - 1);
  using Bytes = std::optional<std::vector<uint8_t>>;
  // Message and proof are optional because an absent one is a case of its own, distinct from an
  // empty one.
  struct Case {
    const char* what;
    const char* expectedPassword;
    Bytes message, proof;
    bool passes;
  };
  // An expected password that normalises to empty passes just when no proof is given, with or
  // without a message. Otherwise both message and proof must be present and match.
  const Case cases[] = {
      {"matching proof", "sesame", message, proof, true},
      {"password differs in case and surrounding space", " SeSaMe\n", message, proof, true},
      {"wrong password", "sesam", message, proof, false},
      {"changed message", "sesame", changed(message), proof, false},
      {"changed proof", "sesame", message, changed(proof), false},
      {"31-byte proof", "sesame", message, shortProof, false},
      {"no proof", "sesame", message, std::nullopt, false},
      {"no message", "sesame", std::nullopt, proof, false},
      {"empty expected password, no proof", "", message, std::nullopt, true},
      {"empty expected password, no proof, no message", "  ", std::nullopt, std::nullopt, true},
      {"empty expected password with a proof", "", message, proof, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The span points into the vector held by the case, so the parameter must stay a reference; a
    // copy would be gone before the verifier reads it.
    auto span = [](const Bytes& b) -> std::optional<std::span<const uint8_t>> {
      if (!b) return std::nullopt;
      return std::span<const uint8_t>(*b);
    };
    EXPECT_EQ(hs::verifyPasswordProof(c.expectedPassword, span(c.message), span(c.proof)), c.passes);
  }
}

TEST(NativeHandshakeV2Test, SessionIdentifierIsLittleEndian) {
  // Bytes after the eighth are ignored, so a whole HMAC tag can be passed in.
  EXPECT_EQ(hs::sessionIDFromTag(hex("0100000000000000 ffff")), 1u);
  EXPECT_EQ(hs::sessionIDFromTag(hex("0807060504030201")), 0x0102030405060708u);
}

// With 32 random bytes on each side, an accidental match is too unlikely to make this test flaky.
TEST(NativeHandshakeV2Test, NoncesAreRandom) {
  auto a = hs::makeNonce(), b = hs::makeNonce();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// Absent sessions take part in the comparison: two absent ones are the same, while one absent and
// one present are not.
TEST(NativeSecureSessionTest, SameSessionNeedsEqualIdAndKey) {
  const auto keyBytes = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto otherBytes = keyBytes;
  // The difference is one bit in the last byte, so a comparison that stops early would miss it.
  otherBytes[31] ^= 1;
  const NativeSecureSession s(*platform::SymmetricKey::fromBytes(keyBytes), 42);
  const NativeSecureSession sameCopy(*platform::SymmetricKey::fromBytes(keyBytes), 42);
  const NativeSecureSession otherID(*platform::SymmetricKey::fromBytes(keyBytes), 43);
  const NativeSecureSession otherKey(*platform::SymmetricKey::fromBytes(otherBytes), 42);
  using Session = std::optional<NativeSecureSession>;
  EXPECT_TRUE(NativeSecureSession::isSameSession(Session(), Session()));
  EXPECT_FALSE(NativeSecureSession::isSameSession(s, Session()));
  EXPECT_FALSE(NativeSecureSession::isSameSession(Session(), s));
  EXPECT_TRUE(NativeSecureSession::isSameSession(s, sameCopy));
  EXPECT_FALSE(NativeSecureSession::isSameSession(s, otherID));
  EXPECT_FALSE(NativeSecureSession::isSameSession(s, otherKey));
  EXPECT_TRUE(NativeSecureSession::keyBytesEqual(s.key(), keyBytes));
  EXPECT_FALSE(NativeSecureSession::keyBytesEqual(s.key(), otherBytes));
  // The 31 bytes all match the start of the key, so it is the length alone that must make this
  // false.
  EXPECT_FALSE(NativeSecureSession::keyBytesEqual(s.key(), std::span(keyBytes).first(31)));
}

}  // namespace
}  // namespace ardvex::wire

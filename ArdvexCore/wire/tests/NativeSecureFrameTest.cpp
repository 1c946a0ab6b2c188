#include "ArdvexCore/wire/NativeSecureFrame.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "ArdvexCore/wire/NativeReplayWindow.h"
#include "ArdvexCore/wire/SecureHandshake.h"
#include "testsupport/AllocationCounter.h"
#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/HkdfSha256.h"
#include "platform/crypto/CryptoAllocationProbe.h"
#include "platform/crypto/X25519.h"
#include "platform/crypto/tests/TestHex.h"
#include "platform/host/AesHardwareProbe.h"

namespace ardvex::wire {
namespace {

using platform::testing::hex;
using platform::testing::toVector;
namespace frame = NativeSecureFrame;

// OpenSSL accepts counting allocators only before its first use, so this
// runs during static initialisation, before any test.
const bool kCryptoAllocationsCounted = platform::CryptoAllocationProbe::install();

// The 256-bit key, plaintext and ciphertext of McGrew & Viega's GCM test
// case 15. Its nonce cafebabe facedbaddecaf888 is what the v2 frame forms
// from session id low bits 0xBEBAFECA and sequence 0x88F8CADEADDBCEFA, so the
// frame's ciphertext must equal the published one (GCM's counter-mode
// output does not depend on the AAD).
const std::vector<uint8_t> kKey = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const std::vector<uint8_t> kPlaintext = hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
const std::vector<uint8_t> kCiphertext = hex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
constexpr uint64_t kSessionID = 0x01020304BEBAFECAull;
constexpr uint64_t kSequence = 0x88F8CADEADDBCEFAull;

NativeSecureSession session(uint64_t id = kSessionID, const std::vector<uint8_t>& key = kKey) {
  return NativeSecureSession(*platform::SymmetricKey::fromBytes(key), id);
}

std::vector<uint8_t> gcmTag(const std::vector<uint8_t>& nonce, const std::vector<uint8_t>& aad,
                            const std::vector<uint8_t>& plaintext) {
  platform::Aes256Gcm gcm;
  EXPECT_TRUE(gcm.setKey(*platform::SymmetricKey::fromBytes(kKey)));
  std::vector<uint8_t> ciphertext(plaintext.size());
  std::array<uint8_t, 16> tag{};
  EXPECT_TRUE(gcm.seal(std::span(nonce).first<12>(), aad, plaintext, ciphertext, tag));
  return toVector(tag);
}

class FixedProbe final : public platform::AesHardwareProbe {
 public:
  explicit FixedProbe(bool answer) : answer_(answer) {}
  bool hasAesHardware() const override { return answer_; }

 private:
  bool answer_;
};

// Every test runs with a probe that says yes, so the suite does not depend on
// the machine it runs on; the refusal test installs one that says no.
class NativeSecureFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { frame::setHardwareProbeForTesting(&yes_); }
  void TearDown() override { frame::setHardwareProbeForTesting(nullptr); }

 private:
  FixedProbe yes_{true};
};

TEST_F(NativeSecureFrameTest, SessionFrameGoldenBytes) {
  auto sealed = frame::sealSessionFrame(kPlaintext, session(), kSequence);
  ASSERT_TRUE(sealed);
  const std::vector<uint8_t> header = hex(
      "e6"                  // type byte
      "cafebabe04030201"    // session id 0x01020304BEBAFECA, little-endian
      "facedbaddecaf888");  // sequence 0x88F8CADEADDBCEFA, little-endian
  ASSERT_EQ(sealed->size(), 17u + 64u + 16u);
  EXPECT_EQ(std::vector<uint8_t>(sealed->begin(), sealed->begin() + 17), header);
  EXPECT_EQ(std::vector<uint8_t>(sealed->begin() + 17, sealed->end() - 16), kCiphertext);
  // The tag authenticates the 17 header bytes as AAD.
  EXPECT_EQ(std::vector<uint8_t>(sealed->end() - 16, sealed->end()),
            gcmTag(hex("cafebabefacedbaddecaf888"), header, kPlaintext));

  auto opened = frame::openSessionFrame(*sealed, session());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, kPlaintext);
  EXPECT_EQ(opened->sessionID, kSessionID);
  EXPECT_EQ(opened->sequence, kSequence);
  EXPECT_EQ(frame::peekSessionHeader(*sealed), (frame::SessionHeader{kSessionID, kSequence}));
}

TEST_F(NativeSecureFrameTest, IdentifierOneGoesOnTheWireLeastSignificantByteFirst) {
  auto sealed = frame::sealSessionFrame(kPlaintext, session(1), 2);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::vector<uint8_t>(sealed->begin(), sealed->begin() + 17),
            hex("e6 0100000000000000 0200000000000000"));
  // Nonce 01000000 ‖ 0200000000000000: check through the tag it gives.
  EXPECT_EQ(std::vector<uint8_t>(sealed->end() - 16, sealed->end()),
            gcmTag(hex("01000000 0200000000000000"), std::vector<uint8_t>(sealed->begin(), sealed->begin() + 17),
                   kPlaintext));
}

TEST_F(NativeSecureFrameTest, EmptyPlaintextGivesTheShortest33ByteFrame) {
  auto sealed = frame::sealSessionFrame({}, session(), 0);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 33u);
  auto opened = frame::openSessionFrame(*sealed, session());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->plaintext.empty());
  // One byte short: neither open nor peek accepts it.
  std::vector<uint8_t> short32(sealed->begin(), sealed->end() - 1);
  EXPECT_FALSE(frame::openSessionFrame(short32, session()));
  EXPECT_FALSE(frame::peekSessionHeader(short32));
}

TEST_F(NativeSecureFrameTest, AnyChangedByteOrLengthFailsToOpen) {
  const std::vector<uint8_t> plaintext = hex("0102030405060708090a");
  const auto sealed = *frame::sealSessionFrame(plaintext, session(), 77);
  struct Region {
    const char* what;
    size_t begin, end;
  };
  const Region regions[] = {{"type byte", 0, 1},   {"identifier", 1, 9},         {"sequence", 9, 17},
                            {"ciphertext", 17, 27}, {"tag", 27, sealed.size()}};
  for (const Region& r : regions) {
    for (size_t i = r.begin; i < r.end; ++i) {
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        SCOPED_TRACE(::testing::Message() << r.what << " byte " << i << " mask " << int{mask});
        auto changed = sealed;
        changed[i] ^= mask;
        EXPECT_FALSE(frame::openSessionFrame(changed, session()));
      }
    }
  }
  for (size_t length = 0; length < sealed.size(); ++length) {
    SCOPED_TRACE(::testing::Message() << "prefix of " << length);
    EXPECT_FALSE(frame::openSessionFrame(std::span(sealed).first(length), session()));
  }
  auto longer = sealed;
  longer.push_back(0);
  EXPECT_FALSE(frame::openSessionFrame(longer, session()));
  EXPECT_TRUE(frame::openSessionFrame(sealed, session()));
}

TEST_F(NativeSecureFrameTest, WrongSessionFailsToOpen) {
  const auto sealed = *frame::sealSessionFrame(kPlaintext, session(), 5);
  auto otherKey = kKey;
  otherKey[0] ^= 1;
  // Right key, other identifier: refused on the header alone.
  EXPECT_FALSE(frame::openSessionFrame(sealed, session(kSessionID + 1)));
  // Right identifier, other key: refused by the tag.
  EXPECT_FALSE(frame::openSessionFrame(sealed, session(kSessionID, otherKey)));
  // Peek needs no session and reads the header of any frame-shaped input.
  EXPECT_EQ(frame::peekSessionHeader(sealed), (frame::SessionHeader{kSessionID, 5}));
  auto legacyTyped = sealed;
  legacyTyped[0] = 0xE5;
  EXPECT_FALSE(frame::peekSessionHeader(legacyTyped));
}

TEST_F(NativeSecureFrameTest, IdentifierMismatchIsRefusedBeforeDecryptionAndFailedOpensLeaveNoPlaintext) {
  const auto sealed = *frame::sealSessionFrame(kPlaintext, session(), 5);
  auto changedAt = [&](size_t offset) {
    auto changed = sealed;
    changed[offset] ^= 0x01;
    return changed;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    NativeSecureSession session;
    bool decrypted;  // false: refused on the header, the output never written
  };
  const Case cases[] = {
      {"right key, session of another id", sealed, session(kSessionID + 1), false},
      {"identifier byte changed", changedAt(1), session(), false},
      {"top identifier byte changed (not part of the nonce)", changedAt(8), session(), false},
      {"sequence byte changed", changedAt(9), session(), true},
      {"ciphertext byte changed", changedAt(17), session(), true},
      {"tag byte changed", changedAt(sealed.size() - 1), session(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(kPlaintext.size(), 0xAA);
    EXPECT_FALSE(frame::openSessionFrame(c.frame, c.session, out));
    // Untouched when refused early; zeroed, never unauthenticated plaintext,
    // when the tag check failed.
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), c.decrypted ? 0x00 : 0xAA));
  }
}

// Two peers run the handshake, then each seals with its send session and the
// other opens with its receive session, found by the frame's identifier, and
// checks the sequence against that session's replay window.
TEST_F(NativeSecureFrameTest, SimulatedPeersExchangeFramesAfterAHandshake) {
  struct Peer {
    platform::X25519PrivateKey key;
    NativeHandshakeV2::Nonce nonce;
    std::string name;
    uint32_t streamID;
    std::optional<NativeSecureSessionPair> pair;
    NativeReplayWindow window;  // of the one receive session

    // The receive path: choose by identifier, open, and only then check the
    // replay window. The plaintext when all three pass.
    std::optional<std::vector<uint8_t>> receive(std::span<const uint8_t> wire) {
      auto header = frame::peekSessionHeader(wire);
      if (!header || header->sessionID != pair->receive().id()) return std::nullopt;
      auto opened = frame::openSessionFrame(wire, pair->receive());
      if (!opened || !window.accept(opened->sequence)) return std::nullopt;
      return opened->plaintext;
    }
  };
  auto makePeer = [](std::string name, uint32_t streamID) {
    return Peer{*platform::X25519PrivateKey::generate(), *NativeHandshakeV2::makeNonce(), std::move(name), streamID,
                std::nullopt, {}};
  };
  auto handshake = [](Peer& local, const Peer& peer, std::string_view password) {
    local.pair = NativeHandshakeV2::deriveSessionPair(local.key, local.nonce, local.name, local.streamID,
                                                      peer.key.publicKey(), peer.nonce, peer.name, peer.streamID,
                                                      password);
    ASSERT_TRUE(local.pair);
  };
  Peer a = makePeer("FOH Desk", 0x0A0A), b = makePeer("Monitor World", 0x0B0B);
  handshake(a, b, "Sound Check");
  handshake(b, a, " sound check\n");

  const std::vector<uint8_t> d0 = hex("00"), d1 = hex("0101"), d2 = hex("020202");
  const auto f0 = *frame::sealSessionFrame(d0, a.pair->send(), 0);
  const auto f1 = *frame::sealSessionFrame(d1, a.pair->send(), 1);
  const auto f2 = *frame::sealSessionFrame(d2, a.pair->send(), 2);
  EXPECT_EQ(b.receive(f0), d0);
  EXPECT_EQ(b.receive(f2), d2);  // out of order is fine
  EXPECT_EQ(b.receive(f1), d1);
  EXPECT_EQ(b.receive(f1), std::nullopt);  // a replay opens, but the window refuses it
  // A frame reflected back to its sender names A's send session, which is
  // not A's receive session: refused.
  EXPECT_EQ(a.receive(f0), std::nullopt);
  // The other direction.
  const auto back = *frame::sealSessionFrame(d2, b.pair->send(), 0);
  EXPECT_EQ(a.receive(back), d2);

  // A peer that derived under another password cannot open A's frames.
  Peer wrong = b;
  wrong.window = {};
  handshake(wrong, a, "sound check 2");
  const auto f3 = *frame::sealSessionFrame(d0, a.pair->send(), 3);
  EXPECT_EQ(wrong.receive(f3), std::nullopt);
  EXPECT_EQ(b.receive(f3), d0);
}

TEST_F(NativeSecureFrameTest, BufferFormsSealAndOpenInPlaceWithoutAllocating) {
  ASSERT_TRUE(kCryptoAllocationsCounted);
  const NativeSecureSession s = session();
  ASSERT_TRUE(frame::warmUpThread());
  std::vector<uint8_t> datagram(1452, 0x5A), wire(1452 + 33), plaintext(1452);
  // The first use of this session's key on this thread keys a cached
  // context; that is setup, not the per-datagram cost measured below.
  ASSERT_TRUE(frame::sealSessionFrame(datagram, s, 0, wire));
  const uint64_t cryptoBefore = platform::CryptoAllocationProbe::threadAllocations();
  EXPECT_GT(cryptoBefore, 0u);  // the probe does see OpenSSL's allocations (contexts, keys)
  {
    ardvex::test::AllocationCounter allocations;
    for (uint64_t sequence = 1; sequence <= 100; ++sequence) {
      auto frameBytes = frame::sealSessionFrame(datagram, s, sequence, wire);
      ASSERT_EQ(frameBytes, 1452u + 33u);
      auto opened = frame::openSessionFrame(wire, s, plaintext);
      ASSERT_TRUE(opened);
      ASSERT_EQ(opened->sequence, sequence);
      ASSERT_TRUE(std::equal(opened->plaintext.begin(), opened->plaintext.end(), datagram.begin()));
    }
    EXPECT_EQ(allocations.count(), 0u);
  }
  EXPECT_EQ(platform::CryptoAllocationProbe::threadAllocations(), cryptoBefore);

  // In place: the plaintext lands where the ciphertext was.
  std::span<uint8_t> inPlace(wire.data() + 17, 1452);
  auto opened = frame::openSessionFrame(wire, s, inPlace);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.data(), wire.data() + 17);
  EXPECT_TRUE(std::equal(inPlace.begin(), inPlace.end(), datagram.begin()));
  // Too small an output buffer is refused, not overrun.
  auto resealed = *frame::sealSessionFrame(datagram, s, 200);
  EXPECT_FALSE(frame::sealSessionFrame(datagram, s, 201, std::span(wire).first(1452 + 32)));
  EXPECT_FALSE(frame::openSessionFrame(resealed, s, std::span(plaintext).first(1451)));
}

TEST_F(NativeSecureFrameTest, ThreadsSealAndOpenAtOnce) {
  const NativeSecureSession a = session(10), b = session(11, hex("00112233445566778899aabbccddeeff"
                                                                    "00112233445566778899aabbccddeeff"));
  std::array<int, 3> failures{};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> datagram(512, static_cast<uint8_t>(t)), wire(512 + 33), plaintext(512);
      for (uint64_t i = 0; i < 300; ++i) {
        const NativeSecureSession& s = (i + t) % 2 ? a : b;
        bool ok = frame::sealSessionFrame(datagram, s, i, wire).has_value() &&
                  frame::openSessionFrame(wire, s, plaintext).has_value() && plaintext == datagram &&
                  !frame::openSessionFrame(wire, &s == &a ? b : a, plaintext).has_value();
        if (!ok) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, (std::array<int, 3>{}));
}

TEST_F(NativeSecureFrameTest, LegacyFramesRoundTripWithFreshNonces) {
  const auto key = *platform::SymmetricKey::fromBytes(kKey);
  auto first = frame::sealLegacyFrame(kPlaintext, key), second = frame::sealLegacyFrame(kPlaintext, key);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 29u + kPlaintext.size());
  EXPECT_EQ((*first)[0], 0xE5);
  EXPECT_NE(*first, *second);  // a fresh random nonce each time
  EXPECT_EQ(frame::openLegacy(*first, key), kPlaintext);
  EXPECT_EQ(frame::openLegacy(*second, key), kPlaintext);

  // The box is nonce ‖ ciphertext ‖ tag under standard AES-GCM, no AAD.
  auto box = *frame::sealLegacy(kPlaintext, key);
  ASSERT_EQ(box.size(), 28u + kPlaintext.size());
  std::vector<uint8_t> nonce(box.begin(), box.begin() + 12);
  EXPECT_EQ(std::vector<uint8_t>(box.end() - 16, box.end()), gcmTag(nonce, {}, kPlaintext));
  EXPECT_EQ(frame::frameLegacy(box)[0], 0xE5);
  EXPECT_EQ(frame::openLegacy(frame::frameLegacy(box), key), kPlaintext);
  auto split = frame::legacySealedBox(box);
  EXPECT_EQ(toVector(split.nonce), nonce);
  EXPECT_EQ(split.ciphertext.size(), kPlaintext.size());
  EXPECT_EQ(frame::openLegacySealedBox(split, key), kPlaintext);
}

TEST_F(NativeSecureFrameTest, LegacyFrameLengthsAndTampering) {
  const auto key = *platform::SymmetricKey::fromBytes(kKey);
  auto empty = *frame::sealLegacyFrame({}, key);
  ASSERT_EQ(empty.size(), 29u);
  auto opened = frame::openLegacy(empty, key);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_FALSE(frame::openLegacy(std::span(empty).first(28), key));

  const auto sealed = *frame::sealLegacyFrame(hex("cafe"), key);
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    auto changed = sealed;
    changed[i] ^= 0x04;
    EXPECT_FALSE(frame::openLegacy(changed, key));
  }
  for (size_t length = 0; length < sealed.size(); ++length) {
    EXPECT_FALSE(frame::openLegacy(std::span(sealed).first(length), key)) << length;
  }
  auto otherKey = kKey;
  otherKey[31] ^= 1;
  EXPECT_FALSE(frame::openLegacy(sealed, *platform::SymmetricKey::fromBytes(otherKey)));
  EXPECT_THROW(frame::legacySealedBox(std::vector<uint8_t>(27)), frame::IncorrectParameterSizeError);
  EXPECT_NO_THROW(frame::legacySealedBox(std::vector<uint8_t>(28)));
  EXPECT_FALSE(frame::openLegacyBox(std::vector<uint8_t>(27), key, std::span<uint8_t>()));
}

TEST_F(NativeSecureFrameTest, WithoutAesHardwareEverySealAndOpenRefuses) {
  const auto key = *platform::SymmetricKey::fromBytes(kKey);
  const auto sealedV2 = *frame::sealSessionFrame(kPlaintext, session(), 1);
  const auto sealedLegacy = *frame::sealLegacyFrame(kPlaintext, key);
  const auto box = std::vector<uint8_t>(sealedLegacy.begin() + 1, sealedLegacy.end());

  FixedProbe no(false);
  frame::setHardwareProbeForTesting(&no);
  EXPECT_FALSE(frame::isHardwareAESAvailable());
  std::vector<uint8_t> out(kPlaintext.size() + 64);
  EXPECT_FALSE(frame::sealSessionFrame(kPlaintext, session(), 2));
  EXPECT_FALSE(frame::sealSessionFrame(kPlaintext, session(), 2, out));
  EXPECT_FALSE(frame::openSessionFrame(sealedV2, session()));
  EXPECT_FALSE(frame::openSessionFrame(sealedV2, session(), out));
  EXPECT_FALSE(frame::sealLegacy(kPlaintext, key));
  EXPECT_FALSE(frame::sealLegacyFrame(kPlaintext, key));
  EXPECT_FALSE(frame::sealLegacyFrame(kPlaintext, key, out));
  EXPECT_FALSE(frame::openLegacy(sealedLegacy, key));
  EXPECT_FALSE(frame::openLegacyBox(box, key, out));
  EXPECT_FALSE(frame::openLegacySealedBox(frame::legacySealedBox(box), key));
  // Peeking involves no cryptography and still works.
  EXPECT_TRUE(frame::peekSessionHeader(sealedV2));

  // The answer is cached: it is asked once, not per call.
  FixedProbe yes(true);
  frame::setHardwareProbeForTesting(&yes);
  EXPECT_TRUE(frame::isHardwareAESAvailable());
  EXPECT_EQ(frame::openSessionFrame(sealedV2, session())->plaintext, kPlaintext);
}

TEST(SecureHandshakeTest, DeriveKeyIsHkdfOfTheRawSharedSecret) {
  // RFC 7748 §6.1 agreement, then RFC 5869-style expansion of its output.
  auto alice = platform::X25519PrivateKey::fromRawBytes(
      hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto shared = alice->sharedSecret(hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  const auto salt = hex("0001020304"), info = hex("f0f1");
  std::vector<uint8_t> expected(32);
  platform::hkdfSha256(hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"), salt, info, expected);
  EXPECT_TRUE(SecureHandshake::deriveKey(*shared, salt, info).constantTimeEquals(expected));
}

}  // namespace
}  // namespace ardvex::wire

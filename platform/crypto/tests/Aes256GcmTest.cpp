#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/ThreadCipherCache.h"
#include "platform/crypto/tests/TestHex.h"

namespace ardvex::platform {
namespace {

using testing::hex;

struct GcmVector {
  const char* name;
  std::vector<uint8_t> key, nonce, aad, plaintext, ciphertext, tag;
};

// McGrew & Viega, "The Galois/Counter Mode of Operation (GCM)", revised
// 2005, Appendix B, the 256-bit-key test cases 13 to 16 (as reproduced in
// NIST's GCM validation material).
std::vector<GcmVector> gcmVectors() {
  const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto nonce = hex("cafebabefacedbaddecaf888");
  const auto plaintext = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const auto ciphertext = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  return {
      {"13", std::vector<uint8_t>(32, 0), std::vector<uint8_t>(12, 0), {}, {}, {},
       hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"14", std::vector<uint8_t>(32, 0), std::vector<uint8_t>(12, 0), {}, std::vector<uint8_t>(16, 0),
       hex("cea7403d4d606b6e074ec5d3baf39d18"), hex("d0d1c8a799996bf0265b98b5d48ab919")},
      {"15", key, nonce, {}, plaintext, ciphertext, hex("b094dac5d93471bdec1a502270e3cc6c")},
      {"16", key, nonce, hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       std::vector<uint8_t>(plaintext.begin(), plaintext.begin() + 60),
       std::vector<uint8_t>(ciphertext.begin(), ciphertext.begin() + 60), hex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
}

std::span<const uint8_t, 12> nonceOf(const std::vector<uint8_t>& v) { return std::span(v).first<12>(); }

TEST(Aes256GcmTest, McGrewViegaVectorsSealAndOpen) {
  Aes256Gcm gcm;
  ASSERT_TRUE(gcm.valid());
  for (const GcmVector& v : gcmVectors()) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(gcm.setKey(*SymmetricKey::fromBytes(v.key)));
    std::vector<uint8_t> ciphertext(v.plaintext.size());
    std::array<uint8_t, 16> tag{};
    ASSERT_TRUE(gcm.seal(nonceOf(v.nonce), v.aad, v.plaintext, ciphertext, tag));
    EXPECT_EQ(ciphertext, v.ciphertext);
    EXPECT_EQ(testing::toVector(tag), v.tag);

    std::vector<uint8_t> plaintext(v.ciphertext.size(), 0xAA);
    ASSERT_TRUE(gcm.open(nonceOf(v.nonce), v.aad, v.ciphertext, std::span(v.tag).first<16>(), plaintext));
    EXPECT_EQ(plaintext, v.plaintext);
  }
}

TEST(Aes256GcmTest, OpenFailsOnAnyChangeAndLeavesNoPlaintext) {
  const GcmVector v = gcmVectors()[3];  // has ciphertext, tag and AAD
  Aes256Gcm gcm;
  ASSERT_TRUE(gcm.setKey(*SymmetricKey::fromBytes(v.key)));
  auto tryOpen = [&](std::vector<uint8_t> nonce, std::vector<uint8_t> aad, std::vector<uint8_t> ciphertext,
                     std::vector<uint8_t> tag) {
    std::vector<uint8_t> out(ciphertext.size(), 0xAA);
    bool ok = gcm.open(nonceOf(nonce), aad, ciphertext, std::span(tag).first<16>(), out);
    if (!ok) {
      EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
    }
    return ok;
  };
  auto flip = [](std::vector<uint8_t> bytes, size_t i) {
    bytes[i] ^= 0x80;
    return bytes;
  };
  EXPECT_TRUE(tryOpen(v.nonce, v.aad, v.ciphertext, v.tag));
  EXPECT_FALSE(tryOpen(flip(v.nonce, 11), v.aad, v.ciphertext, v.tag));
  EXPECT_FALSE(tryOpen(v.nonce, flip(v.aad, 0), v.ciphertext, v.tag));
  EXPECT_FALSE(tryOpen(v.nonce, {}, v.ciphertext, v.tag));
  EXPECT_FALSE(tryOpen(v.nonce, v.aad, flip(v.ciphertext, 59), v.tag));
  EXPECT_FALSE(tryOpen(v.nonce, v.aad, v.ciphertext, flip(v.tag, 15)));
  // The context stays usable after a failed open.
  EXPECT_TRUE(tryOpen(v.nonce, v.aad, v.ciphertext, v.tag));
}

// A context keeps its direction between messages and takes only a new nonce
// when the direction stays: each step of one context's run, in both
// directions and with the direction kept or changed, must match the vector
// under its own nonce, never the previous message's.
TEST(Aes256GcmTest, EveryMessageTakesItsOwnNonceInAnyOrder) {
  const GcmVector v = gcmVectors()[3];
  std::vector<uint8_t> otherNonce = v.nonce;
  otherNonce[11] ^= 0x01;
  std::vector<uint8_t> otherCiphertext(v.plaintext.size());
  std::array<uint8_t, 16> otherTag{};
  {
    Aes256Gcm reference;
    ASSERT_TRUE(reference.setKey(*SymmetricKey::fromBytes(v.key)));
    ASSERT_TRUE(reference.seal(nonceOf(otherNonce), v.aad, v.plaintext, otherCiphertext, otherTag));
    ASSERT_NE(otherCiphertext, v.ciphertext);
  }
  struct Step {
    const char* name;
    bool seal;
    bool vectorNonce;
  };
  const Step steps[] = {
      {"seal after the key", true, true},  {"seal again, other nonce", true, false},
      {"seal again, same nonce", true, true}, {"open after seals", false, true},
      {"open again, other nonce", false, false}, {"open again", false, true},
      {"seal after opens", true, false}, {"open after a seal", false, false},
  };
  Aes256Gcm gcm;
  ASSERT_TRUE(gcm.setKey(*SymmetricKey::fromBytes(v.key)));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::vector<uint8_t>& nonce = step.vectorNonce ? v.nonce : otherNonce;
    const std::vector<uint8_t>& ciphertext = step.vectorNonce ? v.ciphertext : otherCiphertext;
    const std::vector<uint8_t> tag = step.vectorNonce ? v.tag : testing::toVector(otherTag);
    if (step.seal) {
      std::vector<uint8_t> out(v.plaintext.size());
      std::array<uint8_t, 16> sealedTag{};
      ASSERT_TRUE(gcm.seal(nonceOf(nonce), v.aad, v.plaintext, out, sealedTag));
      EXPECT_EQ(out, ciphertext);
      EXPECT_EQ(testing::toVector(sealedTag), tag);
    } else {
      std::vector<uint8_t> out(ciphertext.size(), 0xAA);
      ASSERT_TRUE(gcm.open(nonceOf(nonce), v.aad, ciphertext, std::span(tag).first<16>(), out));
      EXPECT_EQ(out, v.plaintext);
      // The same frame under the other nonce is no frame.
      const std::vector<uint8_t>& wrongNonce = step.vectorNonce ? otherNonce : v.nonce;
      EXPECT_FALSE(gcm.open(nonceOf(wrongNonce), v.aad, ciphertext, std::span(tag).first<16>(), out));
    }
  }
}

TEST(Aes256GcmTest, RefusesUnkeyedUseAndMismatchedBuffers) {
  Aes256Gcm gcm;
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  std::vector<uint8_t> in(8), out(8), shortOut(7);
  EXPECT_FALSE(gcm.seal(nonce, {}, in, out, tag));
  ASSERT_TRUE(gcm.setKey(SymmetricKey()));
  EXPECT_FALSE(gcm.seal(nonce, {}, in, shortOut, tag));
  EXPECT_FALSE(gcm.open(nonce, {}, in, tag, shortOut));
  EXPECT_TRUE(gcm.seal(nonce, {}, in, out, tag));
}

TEST(ThreadCipherCacheTest, MatchesVectorsAcrossManyKeysBeyondItsCapacity) {
  // More keys than entries, used round-robin, so every entry is re-keyed and
  // each answer must still come from the right key.
  const auto vectors = gcmVectors();
  const GcmVector& v = vectors[3];
  std::vector<SymmetricKey> others;
  for (size_t i = 0; i < ThreadCipherCache::kEntries + 3; ++i) {
    std::array<uint8_t, 32> bytes{};
    ASSERT_TRUE(fillSecureRandom(bytes));
    others.emplace_back(bytes);
  }
  const SymmetricKey key = *SymmetricKey::fromBytes(v.key);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < others.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<uint8_t> ciphertext(v.plaintext.size());
      std::array<uint8_t, 16> tag{};
      // A noise seal under another key, with the same hint, between checks.
      ASSERT_TRUE(ThreadCipherCache::seal(others[i], 7, nonceOf(v.nonce), v.aad, v.plaintext, ciphertext, tag));
      EXPECT_NE(ciphertext, v.ciphertext);
      ASSERT_TRUE(ThreadCipherCache::seal(key, 7, nonceOf(v.nonce), v.aad, v.plaintext, ciphertext, tag));
      EXPECT_EQ(ciphertext, v.ciphertext);
      EXPECT_EQ(testing::toVector(tag), v.tag);
      std::vector<uint8_t> plaintext(ciphertext.size());
      EXPECT_FALSE(ThreadCipherCache::open(others[i], 7, nonceOf(v.nonce), v.aad, ciphertext, tag, plaintext));
      EXPECT_TRUE(ThreadCipherCache::open(key, 7, nonceOf(v.nonce), v.aad, ciphertext, tag, plaintext));
      EXPECT_EQ(plaintext, v.plaintext);
    }
  }
}

// Keys named by serial are found without their bytes, so each serial must
// lead to its own key however the entries were used before, and a retired
// serial must leave no keyed context behind on any thread: not on the
// retiring one, not on another, not after more retirements than the ring
// holds (then every serial's context goes, and keying again still gives the
// right answers).
TEST(ThreadCipherCacheTest, SerialsFindTheirOwnKeyAndRetiredOnesAreWipedOnEveryThread) {
  const GcmVector v = gcmVectors()[3];
  const SymmetricKey key = *SymmetricKey::fromBytes(v.key);
  std::array<uint8_t, 32> otherBytes{};
  otherBytes.fill(0x5C);
  const SymmetricKey other(otherBytes);
  auto sealsTheVector = [&](Aes256Gcm* cipher) {
    std::vector<uint8_t> ciphertext(v.plaintext.size());
    std::array<uint8_t, 16> tag{};
    return cipher != nullptr && cipher->seal(nonceOf(v.nonce), v.aad, v.plaintext, ciphertext, tag) &&
           ciphertext == v.ciphertext && testing::toVector(tag) == v.tag;
  };

  const uint64_t serial = ThreadCipherCache::newSerial();
  const uint64_t otherSerial = ThreadCipherCache::newSerial();
  ASSERT_NE(serial, otherSerial);
  // Serial 0 names nothing: a context keyed by hint is never found by it.
  std::vector<uint8_t> scratch(v.plaintext.size());
  std::array<uint8_t, 16> scratchTag{};
  ASSERT_TRUE(ThreadCipherCache::seal(other, 0, nonceOf(v.nonce), v.aad, v.plaintext, scratch, scratchTag));
  EXPECT_EQ(ThreadCipherCache::find(0), nullptr);
  EXPECT_TRUE(sealsTheVector(ThreadCipherCache::keyed(key, 0)));
  EXPECT_EQ(ThreadCipherCache::find(serial), nullptr);
  ASSERT_NE(ThreadCipherCache::keyed(other, otherSerial), nullptr);
  EXPECT_TRUE(sealsTheVector(ThreadCipherCache::keyed(key, serial)));
  EXPECT_TRUE(sealsTheVector(ThreadCipherCache::find(serial)));
  EXPECT_FALSE(sealsTheVector(ThreadCipherCache::find(otherSerial)));

  // Retired here: gone here at once; the other serial stays.
  ThreadCipherCache::retire(serial);
  EXPECT_EQ(ThreadCipherCache::find(serial), nullptr);
  EXPECT_NE(ThreadCipherCache::find(otherSerial), nullptr);

  // Retired by another thread while this one holds it.
  const uint64_t shared = ThreadCipherCache::newSerial();
  ASSERT_TRUE(sealsTheVector(ThreadCipherCache::keyed(key, shared)));
  std::thread([&] { ThreadCipherCache::retire(shared); }).join();
  EXPECT_EQ(ThreadCipherCache::find(shared), nullptr);

  // More retirements than the ring holds before this thread looks again.
  const uint64_t live = ThreadCipherCache::newSerial();
  ASSERT_NE(ThreadCipherCache::keyed(key, live), nullptr);
  for (size_t i = 0; i <= ThreadCipherCache::kRetiredRing; ++i) {
    ThreadCipherCache::retire(ThreadCipherCache::newSerial());
  }
  EXPECT_EQ(ThreadCipherCache::find(live), nullptr);
  EXPECT_EQ(ThreadCipherCache::find(otherSerial), nullptr);
  EXPECT_TRUE(sealsTheVector(ThreadCipherCache::keyed(key, live)));
}

TEST(ThreadCipherCacheTest, ThreadsSealAtOnceWithTheSameKey) {
  const GcmVector v = gcmVectors()[3];
  const SymmetricKey key = *SymmetricKey::fromBytes(v.key);
  std::vector<std::thread> threads;
  std::array<int, 4> failures{};
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      ThreadCipherCache::warmUp();
      for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> ciphertext(v.plaintext.size()), plaintext(v.plaintext.size());
        std::array<uint8_t, 16> tag{};
        bool ok = ThreadCipherCache::seal(key, 1, nonceOf(v.nonce), v.aad, v.plaintext, ciphertext, tag) &&
                  ciphertext == v.ciphertext && testing::toVector(tag) == v.tag &&
                  ThreadCipherCache::open(key, 1, nonceOf(v.nonce), v.aad, ciphertext, tag, plaintext) &&
                  plaintext == v.plaintext;
        if (!ok) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, (std::array<int, 4>{}));
}

TEST(ConstantTimeTest, EqualityAndWipe) {
  const auto a = hex("00112233"), b = hex("00112234");
  EXPECT_TRUE(constantTimeEqual(a, a));
  EXPECT_FALSE(constantTimeEqual(a, b));
  EXPECT_FALSE(constantTimeEqual(a, std::span(a).first(3)));
  EXPECT_TRUE(constantTimeEqual({}, {}));
  std::vector<uint8_t> secret = a;
  secureWipe(secret);
  EXPECT_EQ(secret, std::vector<uint8_t>(4, 0));
}

TEST(SecureRandomTest, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(fillSecureRandom(a));
  ASSERT_TRUE(fillSecureRandom(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
}

TEST(Base64Test, Rfc4648Vectors) {
  // RFC 4648 §10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(base64Encode(testing::ascii(in)), out);
  }
  // A 32-byte key gives 44 characters with one '=' and no line break.
  std::string key = base64Encode(std::vector<uint8_t>(32, 0xFF));
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
}

}  // namespace
}  // namespace ardvex::platform

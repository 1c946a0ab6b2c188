// Known-answer tests of the hash, MAC, KDF and key-agreement primitives,
// through our own interfaces.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "platform/crypto/HkdfSha256.h"
#include "platform/crypto/HmacSha256.h"
#include "platform/crypto/Sha256.h"
#include "platform/crypto/X25519.h"
#include "platform/crypto/tests/TestHex.h"

namespace ardvex::platform {
namespace {

using testing::ascii;
using testing::hex;
using testing::toVector;

TEST(Sha256Test, FipsExampleAndSplitInputHashTheSame) {
  // FIPS 180-2 Appendix B.1: SHA-256("abc").
  const auto expected = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<uint8_t> abc = ascii("abc");
  EXPECT_EQ(toVector(sha256({abc})), expected);
  std::vector<uint8_t> a = ascii("a"), bc = ascii("bc"), empty;
  // The parts are hashed as one run of bytes; the empty one in the middle must add nothing and
  // must not end the input.
  EXPECT_EQ(toVector(sha256({a, empty, bc})), expected);
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  // RFC 4231 §4.2 (test case 1) and §4.3 (test case 2), HMAC-SHA-256.
  struct Case {
    std::vector<uint8_t> key, data, mac;
  };
  // Both keys, 20 and 4 bytes, are shorter than SHA-256's 64-byte block, so HMAC pads them with
  // zeros.
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), ascii("Hi There"),
       hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
      {ascii("Jefe"), ascii("what do ya want for nothing?"),
       hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data.begin(), c.data.end()));
    EXPECT_EQ(toVector(hmacSha256(c.key, c.data)), c.mac);
    // Verification is a separate entry point, so it must accept the same tag that was just
    // computed.
    EXPECT_TRUE(verifyHmacSha256(c.key, c.data, c.mac));
  }
}

TEST(HmacSha256Test, VerificationRejectsAnyWrongTag) {
  const std::vector<uint8_t> key = ascii("Jefe"), data = ascii("what do ya want for nothing?");
  const std::vector<uint8_t> mac = hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // One flipped bit in each position in turn: a comparison that skipped a single byte would accept
  // one of these tags.
  for (size_t i = 0; i < mac.size(); ++i) {
    std::vector<uint8_t> wrong = mac;
    wrong[i] ^= 0x01;
    EXPECT_FALSE(verifyHmacSha256(key, data, wrong)) << "byte " << i;
  }
  // A correct but shortened tag. Comparing only the bytes supplied would accept it.
  EXPECT_FALSE(verifyHmacSha256(key, data, std::span(mac).first(31)));
  std::vector<uint8_t> longer = mac;
  // The first 32 bytes still match here, so only the length can give this tag away.
  longer.push_back(0);
  EXPECT_FALSE(verifyHmacSha256(key, data, longer));
  // With no bytes to compare nothing differs, so the length has to be what refuses an empty tag.
  EXPECT_FALSE(verifyHmacSha256(key, data, {}));
}

TEST(HkdfSha256Test, Rfc5869Cases1To3) {
  // RFC 5869 Appendix A.1 - A.3 (SHA-256). Case 3 has an empty salt and info.
  std::vector<uint8_t> ikm2(80), salt2(80), info2(80);
  // The three runs follow the RFC's inputs: 0x00 to 0x4f, 0x60 to 0xaf and 0xb0 to 0xff, 80 bytes
  // each.
  std::iota(ikm2.begin(), ikm2.end(), uint8_t{0x00});
  std::iota(salt2.begin(), salt2.end(), uint8_t{0x60});
  std::iota(info2.begin(), info2.end(), uint8_t{0xb0});
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info, okm;
  };
  // HKDF expands in 32-byte blocks. The 42-byte outputs of A.1 and A.3 take two, the second cut to
  // 10 bytes; the 82 bytes of A.2 take three, the last cut to 18. Chaining from block to block and
  // cutting the last are thus both covered.
  const Case cases[] = {
      {"A.1", std::vector<uint8_t>(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {"A.2", ikm2, salt2, info2,
       hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
           "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
           "cc30c58179ec3e87c14c01d5c1f3434f1d87")},
      {"A.3", std::vector<uint8_t>(22, 0x0b), {}, {},
       hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length asked for is taken from the expected output, so each case derives exactly as much
    // as the RFC lists.
    std::vector<uint8_t> okm(c.okm.size());
    hkdfSha256(c.ikm, c.salt, c.info, okm);
    EXPECT_EQ(okm, c.okm);
  }
}

// HKDF does not mix the requested length into its blocks, so a shorter request gives a prefix of a
// longer one.
TEST(HkdfSha256Test, KeyFormIsTheFirst32BytesOfTheOutput) {
  // RFC 5869 A.1 again: a 32-byte key is the prefix of the 42-byte output.
  SymmetricKey key = hkdfSha256Key(std::vector<uint8_t>(22, 0x0b), hex("000102030405060708090a0b0c"),
                                   hex("f0f1f2f3f4f5f6f7f8f9"));
  EXPECT_TRUE(key.constantTimeEquals(hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf")));
}

TEST(X25519Test, Rfc7748ScalarMultiplicationVectors) {
  // RFC 7748 §5.2. The second input u-coordinate has its top bit set, which
  // X25519 must ignore.
  struct Case {
    std::vector<uint8_t> scalar, u, out;
  };
  // Both numbers are little-endian, so the second u has its top bit in the final byte, 0x93, which
  // must count as 0x13. The scalars are not clamped in advance: the first starts with 0xa5, whose
  // low three bits X25519 clears to give 0xa0.
  const Case cases[] = {
      {hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
       hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
       hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552")},
      {hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
       hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
       hex("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::optional<X25519PrivateKey> key = X25519PrivateKey::fromRawBytes(cases[i].scalar);
    ASSERT_TRUE(key);
    std::optional<SharedSecret> out = key->sharedSecret(cases[i].u);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->constantTimeEquals(cases[i].out));
  }
}

TEST(X25519Test, Rfc7748IteratedVectors) {
  // RFC 7748 §5.2: k = u = 9, then k, u = X25519(k, u), k; after 1 and 1000
  // iterations. (The 1,000,000-iteration vector is too slow for every run.)
  std::array<uint8_t, 32> k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    std::optional<SharedSecret> next = X25519PrivateKey::fromRawBytes(k)->sharedSecret(u);
    ASSERT_TRUE(next);
    // u must take the old k before k is overwritten; the other way round both would hold the new
    // value.
    u = k;
    std::copy(next->bytes().begin(), next->bytes().end(), k.begin());
    // Checking the first step on its own tells a wrong single multiplication from an error that
    // appears only in later iterations.
    if (i == 1) {
      EXPECT_EQ(toVector(k), hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(toVector(k), hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519Test, Rfc7748DiffieHellmanExample) {
  // RFC 7748 §6.1.
  auto alice = X25519PrivateKey::fromRawBytes(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519PrivateKey::fromRawBytes(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  // The public half was computed by fromRawBytes, so this checks that derivation before the
  // exchange relies on it.
  EXPECT_EQ(toVector(alice->publicKey()), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(toVector(bob->publicKey()), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side is held against the published secret and not just against the other, so a mistake
  // common to both would still show.
  EXPECT_TRUE(alice->sharedSecret(bob->publicKey())->constantTimeEquals(shared));
  EXPECT_TRUE(bob->sharedSecret(alice->publicKey())->constantTimeEquals(shared));
}

TEST(X25519Test, RefusesWrongLengthsAndLowOrderPoints) {
  auto key = X25519PrivateKey::generate();
  ASSERT_TRUE(key);
  // The bytes are nonzero and one short or one over, so the length alone is the ground for
  // refusal.
  EXPECT_FALSE(X25519PrivateKey::fromRawBytes(std::vector<uint8_t>(31, 1)));
  EXPECT_FALSE(X25519PrivateKey::fromRawBytes(std::vector<uint8_t>(33, 1)));
  EXPECT_FALSE(key->sharedSecret(std::vector<uint8_t>(31, 9)));
  EXPECT_FALSE(key->sharedSecret(std::vector<uint8_t>(33, 9)));
  // u = 0 and u = 1 have small order: the shared secret would be all zeros.
  std::array<uint8_t, 32> zero{}, one{1};
  // Clamping makes every scalar a multiple of 8, and the orders of these points divide 8, so the
  // product is zero whatever key was generated. The random key therefore does not make the test
  // flaky.
  EXPECT_FALSE(key->sharedSecret(zero));
  EXPECT_FALSE(key->sharedSecret(one));
}

TEST(X25519Test, GeneratedKeysDifferAndAgree) {
  auto a = X25519PrivateKey::generate(), b = X25519PrivateKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey(), b->publicKey());
  // Random keys have no published answer, so the two directions are compared with each other.
  EXPECT_TRUE(a->sharedSecret(b->publicKey())->constantTimeEquals(b->sharedSecret(a->publicKey())->bytes()));
}

}  // namespace
}  // namespace ardvex::platform

/*
 * Pins the path from passphrase to connection key: outer white space is trimmed, letters are
 * lowered, and HKDF-SHA256 with fixed labels yields 32 bytes. Peers derive the key separately, so
 * a change in any step would leave them with different keys for the same phrase.
 */
#include "ArdvexCore/wire/ConnectionEncryptionKey.h"

#include <gtest/gtest.h>

#include "ArdvexCore/wire/SecurityLabels.h"
#include "platform/crypto/HkdfSha256.h"
#include "platform/crypto/tests/TestHex.h"

namespace ardvex::wire {
namespace {

using platform::testing::ascii;

TEST(ConnectionEncryptionKeyTest, KeyIsHkdfOfTheNormalisedPassphrase) {
  std::vector<uint8_t> expected(32);
  platform::hkdfSha256(ascii("correct horse"), ascii(SecurityLabels::kPassphraseSalt),
                       ascii(SecurityLabels::kPassphraseInfo), expected);
  // The four spellings differ in case and outer white space alone. U+3000 and U+2028 show that
  // trimming covers Unicode white space, not just the ASCII kind.
  for (const char* passphrase : {"correct horse", "Correct HORSE", " \tcorrect horse\r\n", "\u3000correct horse\u2028"}) {
    SCOPED_TRACE(passphrase);
    auto key = ConnectionEncryptionKey::derive(passphrase);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->constantTimeEquals(expected));
  }
  // Inner white space counts.
  EXPECT_FALSE(ConnectionEncryptionKey::derive("correct  horse")->constantTimeEquals(expected));
  EXPECT_FALSE(ConnectionEncryptionKey::derive("correcthorse")->constantTimeEquals(expected));
}

TEST(ConnectionEncryptionKeyTest, EmptyOrBlankPassphraseGivesNoKey) {
  // Blank input trims to nothing and must give no key, rather than a key derived from the empty
  // string.
  for (const char* passphrase : {"", " ", " \n\t\r ", "\u00A0\u0085\u2029"}) {
    SCOPED_TRACE(passphrase);
    EXPECT_FALSE(ConnectionEncryptionKey::derive(passphrase));
  }
}

TEST(ConnectionEncryptionKeyTest, NormaliseKeepsCompositionAndInnerSpace) {
  EXPECT_EQ(ConnectionEncryptionKey::normalize("  Cafe\u0301  Au LAIT\n"), "cafe\u0301  au lait");
  // The composed letter and the letter with a combining accent look alike but stay different
  // strings, so they lead to different keys.
  EXPECT_NE(ConnectionEncryptionKey::normalize("caf\u00E9"), ConnectionEncryptionKey::normalize("cafe\u0301"));
}

// Regression: lower-casing applied the final-sigma context rule (ΟΔΟΣ gave
// οδος), so peers lowering each character alone derived another key.
TEST(ConnectionEncryptionKeyTest, CapitalSigmaLowersToSigmaEvenAtAWordsEnd) {
  // The last letter of both words must be U+03C3, not the word-final form U+03C2.
  EXPECT_EQ(ConnectionEncryptionKey::normalize(" \u039F\u0394\u039F\u03A3 \u039A\u0391\u039B\u0397\u03A3\n"),
            "\u03BF\u03B4\u03BF\u03C3 \u03BA\u03B1\u03BB\u03B7\u03C3");
  const auto capital = ConnectionEncryptionKey::derive("\u039F\u0394\u039F\u03A3");
  const auto small = ConnectionEncryptionKey::derive("\u03BF\u03B4\u03BF\u03C3");
  ASSERT_TRUE(capital && small);
  EXPECT_TRUE(capital->constantTimeEquals(small->bytes()));
}

}  // namespace
}  // namespace ardvex::wire

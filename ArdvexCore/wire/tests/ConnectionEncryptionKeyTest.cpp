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
  for (const char* passphrase : {"", " ", " \n\t\r ", "\u00A0\u0085\u2029"}) {
    SCOPED_TRACE(passphrase);
    EXPECT_FALSE(ConnectionEncryptionKey::derive(passphrase));
  }
}

TEST(ConnectionEncryptionKeyTest, NormaliseKeepsCompositionAndInnerSpace) {
  EXPECT_EQ(ConnectionEncryptionKey::normalize("  Cafe\u0301  Au LAIT\n"), "cafe\u0301  au lait");
  EXPECT_NE(ConnectionEncryptionKey::normalize("caf\u00E9"), ConnectionEncryptionKey::normalize("cafe\u0301"));
}

}  // namespace
}  // namespace ardvex::wire

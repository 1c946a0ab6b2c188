/*
 * Checks the text form in which a PIN is kept: make derives it, parse reads it back, and matches
 * tests a PIN against it. A fixed salt pins down one known text, while calls without a salt must
 * differ from each other. The second test walks along the borders of the accepted format.
 */
#include "ArdvexApp/state/lifecycle/PinVerifier.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

// Passed to make in place of a fresh salt, so that the result is repeatable and can be compared
// with kKnown.
constexpr std::array<uint8_t, 16> kSalt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Four fields joined by dollar signs: the scheme, the iteration count, the salt and the hash.
// Changing any part of this form would make texts already handed over unreadable.
const std::string kKnown = "pbkdf2-sha256$2$AAECAwQFBgcICQoLDA0ODw==$oNCs4eO5peWpZXM8MGUdRebd/Uv8TI0RC7CQ7Ngh0N4=";

TEST(PinVerifierTest, KnownAnswerAndMatching) {
  EXPECT_EQ(PinVerifier::make("1234", 2, kSalt), kKnown);
  EXPECT_TRUE(PinVerifier::matches(kKnown, "1234"));
  // Near misses: a changed last digit, one digit more, one fewer, and a trailing space that must
  // not be trimmed.
  for (const char* wrong : {"1235", "12345", "123", "", "1234 "}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(PinVerifier::matches(kKnown, wrong));
  }
  // Fresh salt each time: the same PIN never gives the same text twice.
  auto a = PinVerifier::make("1234", 3);
  auto b = PinVerifier::make("1234", 3);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(PinVerifier::matches(*a, "1234"));
  EXPECT_EQ(a->find("1234"), std::string::npos);
}

TEST(PinVerifierTest, OnlyTheExactFormParses) {
  const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string hash = "oNCs4eO5peWpZXM8MGUdRebd/Uv8TI0RC7CQ7Ngh0N4=";
  struct Case {
    std::string text;
    bool readable;
  };
  // The iteration count runs from 1 to 10000000 and is plain digits, without sign, space or
  // leading zero. The scheme is case-sensitive, the salt is exactly 16 bytes, and nothing may
  // follow the hash, not even a newline.
  const Case cases[] = {
      {kKnown, true},
      {"pbkdf2-sha256$1$" + salt + "$" + hash, true},
      {"pbkdf2-sha256$10000000$" + salt + "$" + hash, true},
      {"pbkdf2-sha256$10000001$" + salt + "$" + hash, false},
      {"pbkdf2-sha256$0$" + salt + "$" + hash, false},
      {"pbkdf2-sha256$02$" + salt + "$" + hash, false},
      {"pbkdf2-sha256$+2$" + salt + "$" + hash, false},
      {"pbkdf2-sha256$-2$" + salt + "$" + hash, false},
      {"pbkdf2-sha256$ 2$" + salt + "$" + hash, false},
      {"pbkdf2-sha256$$" + salt + "$" + hash, false},
      {"pbkdf2-sha1$2$" + salt + "$" + hash, false},
      {"PBKDF2-SHA256$2$" + salt + "$" + hash, false},
      {"pbkdf2-sha256$2$AAAAAAAAAAAAAAAAAAAA$" + hash, false},                  // 15-byte salt
      {"pbkdf2-sha256$2$AAAAAAAAAAAAAAAAAAAAAAA=$" + hash, false},              // 17-byte salt
      {"pbkdf2-sha256$2$" + salt + "$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},  // 30 bytes
      {"pbkdf2-sha256$2$" + salt + "$" + hash + "$", false},
      {"pbkdf2-sha256$2$" + salt + "$" + hash + "\n", false},
      {"pbkdf2-sha256$2$" + salt, false},
      {"1234", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PinVerifier::parse(c.text).has_value(), c.readable);
    if (!c.readable) {
      // A text that does not parse matches no PIN; matches reports false for it and does not need
      // a prior call to parse.
      EXPECT_FALSE(PinVerifier::matches(c.text, "1234"));
    }
  }
  auto parts = PinVerifier::parse(kKnown);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->iterations, 2u);
  EXPECT_EQ(parts->salt, kSalt);
}

}  // namespace
}  // namespace ardvex::app

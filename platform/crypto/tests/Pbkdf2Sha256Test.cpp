/*
 * Checks pbkdf2Sha256 against fixed outputs, and base64Decode against a table of accepted and
 * refused spellings plus a round trip.
 */
#include "platform/crypto/Pbkdf2Sha256.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/Base64.h"
#include "platform/crypto/tests/TestHex.h"

namespace ardvex::platform {
namespace {

using testing::hex;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Pbkdf2Sha256Test, PublishedVectors) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    std::string expected;
  };
  // With one iteration a block is just the first HMAC output; two is the smallest count that also
  // XORs in a second one.
  const Case cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      // RFC 7914 §11: a 64-byte output spans two blocks.
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + "/" + std::to_string(c.iterations));
    auto expected = hex(c.expected);
    // The buffer's size sets how much is derived: 64 hex digits ask for 32 bytes, the last case's
    // 128 for 64.
    std::vector<uint8_t> out(expected.size());
    pbkdf2Sha256(bytes(c.password), bytes(c.salt), c.iterations, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(Pbkdf2Sha256Test, EmptyPasswordDerivesAndDiffersFromAnyOther) {
  std::vector<uint8_t> empty(32), one(32);
  pbkdf2Sha256({}, bytes("salt"), 3, empty);
  pbkdf2Sha256(bytes("1"), bytes("salt"), 3, one);
  EXPECT_NE(empty, one);
  // The buffer started as zeros, so a call that returned without writing would show here.
  EXPECT_NE(empty, std::vector<uint8_t>(32, 0));
}

TEST(Base64Test, DecodesOnlyTheOneSpellingEncodeWrites) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // "YQ==" carries 'a' in Y and the top two bits of Q, whose other four bits are zero. R is Q plus
  // one, so "YR==" differs only in a bit that belongs to no byte, and a lax decoder would give 'a'
  // for both.
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YWJjZA==", std::string("abcd")},
      {"YQ", std::nullopt},          // padding missing
      {"YR==", std::nullopt},        // unused bits set
      {"Y===", std::nullopt},        // too much padding
      {"YQ==YWJj", std::nullopt},    // padding inside
      {"YW Jj", std::nullopt},       // blank
      {"YWJj\n", std::nullopt},      // line break
      {"YW-j", std::nullopt},        // URL alphabet
      {"=WJj", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64Decode(c.text);
    // Must be an ASSERT: it stops the test before an absent c.decoded is dereferenced below.
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value());
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
    }
  }
  // Each byte value once. 256 is 85 groups of three and one byte over, so the text also ends in
  // padding.
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

}  // namespace
}  // namespace ardvex::platform

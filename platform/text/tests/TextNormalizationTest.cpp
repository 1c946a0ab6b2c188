#include "platform/text/TextNormalization.h"

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

TEST(TextNormalizationTest, TrimsUnicodeWhitespaceAndNewlinesAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u0085x\u0085", "x"},                            // NEXT LINE
      {"\u00A0x\u3000", "x"},                            // Zs: no-break space, ideographic space
      {"\u2028x\u2029", "x"},                            // Zl, Zp
      {"\u200Bx", "\u200Bx"},                            // zero-width space is Cf, not Z
      {"x\u00A0\u00A0y", "x\u00A0\u00A0y"},              // inner white space stays
      {std::string("\xFF x \xFE", 5), std::string("\xFF x \xFE", 5)},  // ill-formed bytes are not white space
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trimmingWhitespaceAndNewlines(in), out);
  }
}

TEST(TextNormalizationTest, LowerCasingIsFullAndLocaleIndependent) {
  const std::pair<std::string, std::string> cases[] = {
      {"HeLLo 123", "hello 123"},
      {"\u00C9COLE", "\u00E9cole"},
      {"\u0130", "i\u0307"},      // İ lowers to i + combining dot in the root locale (not Turkish "i")
      {"I", "i"},                 // and I is i, never dotless ı
      {"\u1E9E", "\u00DF"},       // capital sharp s
      {"\u0391\u0392", "\u03B1\u03B2"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(lowercased(in), out);
  }
}

TEST(TextNormalizationTest, ComposesCanonically) {
  EXPECT_EQ(nfcComposed("cafe\u0301"), "caf\u00E9");
  EXPECT_EQ(nfcComposed("caf\u00E9"), "caf\u00E9");
  EXPECT_EQ(nfcComposed("\u212B"), "\u00C5");  // Angstrom sign is canonically Å
  EXPECT_EQ(nfcComposed(""), "");
  EXPECT_EQ(nfcComposed(std::string("e\xFF\xCC\x81", 4)), std::string("e\xFF\xCC\x81", 4));  // no composing across bad bytes
  EXPECT_EQ(lowercased(std::string("A\xFF", 2)), "a\uFFFD");
}

}  // namespace
}  // namespace ardvex::platform

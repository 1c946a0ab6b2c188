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

// Regression for passwords: the context rule turned a capital sigma at a
// word's end into ς. Character by character it is σ wherever it stands;
// everything else lowers as the full mapping does.
TEST(TextNormalizationTest, PerCharacterLowerCasingHasNoContextRules) {
  struct Case {
    const char* name;
    std::string in, perCharacter, inContext;
  };
  const Case cases[] = {
      {"sigma at a word's end", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3", "\u03BF\u03B4\u03BF\u03C2"},
      {"sigma before a space", "\u0391\u03A3 \u0392", "\u03B1\u03C3 \u03B2", "\u03B1\u03C2 \u03B2"},
      {"sigma inside a word", "\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1", "\u03B1\u03C3\u03B1"},
      {"sigma alone", "\u03A3", "\u03C3", "\u03C3"},
      {"small final sigma stays", "\u03C2", "\u03C2", "\u03C2"},
      {"full mapping grows", "\u0130X", "i\u0307x", "i\u0307x"},
      {"astral letters", "\U00010400", "\U00010428", "\U00010428"},  // Deseret
      {"ill-formed bytes", std::string("A\xFF\xE2\x82", 4), "a\uFFFD\uFFFD", "a\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowercasedPerCharacter(c.in), c.perCharacter);
    EXPECT_EQ(lowercased(c.in), c.inContext);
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

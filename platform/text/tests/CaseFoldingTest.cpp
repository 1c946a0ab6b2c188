#include "platform/text/CaseFolding.h"

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

TEST(CaseFoldingTest, EqualityIgnoresCaseUnderCanonicalEquivalence) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Studio A", "studio a", true},
      {"Stra\u00DFe", "STRASSE", true},                 // ß folds to ss
      {"\u03A3\u03BF\u03C6\u03CC\u03C2", "\u03C3\u03BF\u03C6\u03BF\u0301\u03C3", true},  // final sigma, decomposed accent
      {"Caf\u00E9", "CAFE\u0301", true},                // precomposed vs decomposed É
      {"Cafe", "Caf\u00E9", false},                     // an accent is not case
      {"Studio", "Studio B", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(caseInsensitiveEquals(c.a, c.b), c.equal);
    EXPECT_EQ(caseInsensitiveEquals(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace ardvex::platform

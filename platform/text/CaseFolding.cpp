#include "platform/text/CaseFolding.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace ardvex::platform {

std::string caseFoldedKey(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  // NFC both before and after: folding a composed letter may leave a
  // decomposed sequence, and a decomposed input folds only after composing
  // where a composed letter has its own folding.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) text = nfc->normalize(text, status);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  if (U_SUCCESS(status)) text = nfc->normalize(text, status);
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool caseInsensitiveEquals(std::string_view a, std::string_view b) { return caseFoldedKey(a) == caseFoldedKey(b); }

}  // namespace ardvex::platform

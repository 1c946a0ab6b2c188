#include "platform/text/LocalizedSearch.h"

#include <cstring>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/unistr.h>

namespace ardvex::platform {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The process's locale, except that the C and POSIX locales (which the
// library maps to "en_US_POSIX", whose collation orders letter case as
// different letters) give the root collation: a process started without a
// language setting still compares text the way a user reads it.
icu::Locale collationLocale() {
  const icu::Locale& locale = icu::Locale::getDefault();
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) return icu::Locale::getRoot();
  return locale;
}

}  // namespace

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view needle) {
  if (text.empty() || needle.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
  if (U_FAILURE(status) || !collator) return false;
  // Secondary strength: base letters and accents count, letter case does not.
  collator->setStrength(icu::Collator::SECONDARY);
  auto* ruleBased = dynamic_cast<icu::RuleBasedCollator*>(collator.get());
  if (!ruleBased) return false;
  icu::StringSearch search(fromUTF8(needle), fromUTF8(text), ruleBased, nullptr, status);
  if (U_FAILURE(status)) return false;
  const int32_t position = search.first(status);
  return U_SUCCESS(status) && position != USEARCH_DONE;
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
  if (U_FAILURE(status) || !collator) return a.compare(b);
  collator->setStrength(icu::Collator::SECONDARY);
  const UCollationResult result = collator->compare(fromUTF8(a), fromUTF8(b), status);
  if (U_FAILURE(status)) return a.compare(b);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
  if (U_FAILURE(status) || !collator) return a.compare(b);
  collator->setStrength(icu::Collator::SECONDARY);
  // Digit runs compare by their value: "en2" before "en10".
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  if (U_FAILURE(status)) return a.compare(b);
  const UCollationResult result = collator->compare(fromUTF8(a), fromUTF8(b), status);
  if (U_FAILURE(status)) return a.compare(b);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace ardvex::platform

/*
 * Trims, lower-cases and composes UTF-8 text with ICU. Trimming walks the bytes in place and cuts
 * out a range, so what it keeps is untouched; lower-casing decodes to UTF-16 and encodes again,
 * which is where ill-formed bytes become U+FFFD. The functions share no state, and composition
 * falls back to returning its input when ICU reports an error it cannot work around.
 */
#include "platform/text/TextNormalization.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace ardvex::platform {

bool isWhitespaceOrNewline(char32_t codePoint) {
  auto c = static_cast<UChar32>(codePoint);
  // These are control characters, general category Cc, so the Z mask below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  return (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    // Advances next past one character and makes c negative for an ill-formed sequence; begin
    // follows only once the character proves to be white space.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at begin covers text that is all white space: begin has reached length, so the loop
  // is skipped and the result is empty. For "  a b  ", begin is 2 and end becomes 5, which keeps
  // "a b".
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return std::string(utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string lowercased(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Under a Turkish locale "I" would become a dotless ı; the root locale gives "i" everywhere.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string lowercasedPerCharacter(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  std::string out;
  out.reserve(utf8.size());
  int32_t next = 0;
  while (next < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0) c = 0xFFFD;
    UChar single[2];
    int32_t singleLength = 0;
    U16_APPEND_UNSAFE(single, singleLength, c);  // c is a scalar value: two units at most
    // Lowered alone, a character has no neighbours: the final-sigma rule, the
    // only context rule of the root locale, never applies. A full mapping is
    // at most three UTF-16 units.
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t loweredLength = u_strToLower(lowered, 8, single, singleLength, "", &status);
    // If the mapping fails, the character is kept as it was, not dropped.
    const icu::UnicodeString piece = U_SUCCESS(status) ? icu::UnicodeString(lowered, loweredLength)
                                                       : icu::UnicodeString(single, singleLength);
    // toUTF8String appends, so the pieces build up in out.
    piece.toUTF8String(out);
  }
  return out;
}

std::string nfcComposed(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
  nfc->normalizeUTF8(0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink, nullptr, status);
  if (U_FAILURE(status)) {
    // Ill-formed input: decode with replacement characters, then compose.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc->normalize(text, status);
    // The failed attempt may have left partial output, and toUTF8String below would append to it.
    out.clear();
    if (U_FAILURE(status)) return std::string(utf8);
    composed.toUTF8String(out);
  }
  return out;
}

}  // namespace ardvex::platform

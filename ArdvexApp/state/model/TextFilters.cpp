/*
 * Walks UTF-8 text one scalar value at a time with ICU. The filters share one loop and differ only
 * in the predicate they pass; the kept bytes are copied unchanged.
 */
#include "ArdvexApp/state/model/TextFilters.h"

#include <unicode/utf8.h>

#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

bool isControl(UChar32 c) { return c < 32 || c == 127 || (c >= 128 && c <= 159); }

template <class Keep>
std::string filtered(std::string_view utf8, Keep keep) {
  std::string out;
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    // Moves i past one scalar value, or past an ill-formed sequence with c negative. The sign is
    // therefore tested before the predicate, which sees only real scalar values.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && keep(c)) out.append(utf8.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

}  // namespace

std::string removeControlCharacters(std::string_view utf8) {
  return filtered(utf8, [](UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || !isControl(c); });
}

std::string removeNonASCIIAndControlCharacters(std::string_view utf8) {
  return filtered(utf8, [](UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126); });
}

std::string removeWhitespaceAndControlCharacters(std::string_view utf8) {
  return filtered(utf8, [](UChar32 c) {
    return !isControl(c) && !platform::isWhitespaceOrNewline(static_cast<char32_t>(c));
  });
}

// An ill-formed sequence counts as one step here. For "éa" with a composed é, a count of 1 gives 2
// bytes; a count beyond the text gives its whole length.
size_t prefixBytesForScalarCount(std::string_view utf8, size_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  for (size_t n = 0; n < count && i < length; ++n) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
  }
  return static_cast<size_t>(i);
}

}  // namespace ardvex::app

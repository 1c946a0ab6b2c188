/*
 * Decides which characters of foreign text are unsafe and offers three treatments: removing them
 * for display, escaping them in a shortened log text, and escaping them in a whole line. The first
 * two compose the text before walking it, whereas the third keeps the bytes as they came. All walk
 * scalar by scalar, so a multi-byte character is never split.
 */
#include "ArdvexApp/state/model/PeerText.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

bool isLineBreaking(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

void appendEscape(std::string& out, char32_t c) {
  char escape[16];
  // Four digits always suffice, as the highest unsafe character is U+2069.
  std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(c));
  out += escape;
}

// Calls `each(c, bytes)` for each scalar in order; `c` is negative for a
// run of ill-formed bytes.
template <class Each>
void forEachScalar(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past at least one byte even when ill-formed, so the loop ends and the bytes handed
    // on cover the text without gaps.
    U8_NEXT(bytes, i, length, c);
    each(c, text.substr(size_t(start), size_t(i - start)));
  }
}

}  // namespace

bool isUnsafePeerCharacter(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  return c == 0x2028 || c == 0x2029;
}

std::string peerTextWithoutUnsafeCharacters(std::string_view text) {
  // Printable ASCII is composed and safe as it is: most names and labels,
  // on every control message.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(text);
  const std::string composed = platform::nfcComposed(text);
  std::string out;
  out.reserve(composed.size());
  forEachScalar(composed, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) return;
    if (!isUnsafePeerCharacter(char32_t(c))) {
      out += bytes;
    } else if (isLineBreaking(char32_t(c))) {
      // A blank keeps the words on either side apart. CR LF gives two blanks, while U+202E falls
      // through both branches and vanishes.
      out += ' ';
    }
  });
  return out;
}

std::string peerTextForLog(std::string_view text, size_t limit) {
  const std::string composed = platform::nfcComposed(text);
  std::string out;
  out.reserve(composed.size());
  size_t characters = 0;
  bool cut = false;
  forEachScalar(composed, [&](UChar32 c, std::string_view bytes) {
    if (c < 0 || cut) return;
    // Tested before counting, so the ellipsis needs a character beyond the limit: with limit 3,
    // "abc" stays whole and "abcd" becomes "abc…".
    if (characters == limit) {
      cut = true;
      return;
    }
    // An escape counts as one character although it writes six, so the result can be longer than
    // `limit`.
    ++characters;
    if (isUnsafePeerCharacter(char32_t(c))) {
      appendEscape(out, char32_t(c));
    } else {
      out += bytes;
    }
  });
  if (cut) out += "\u2026";
  return out;
}

std::string escapedUnsafeCharacters(std::string_view line) {
  // Most lines hold none: look before copying.
  bool any = false;
  forEachScalar(line, [&](UChar32 c, std::string_view) { any = any || (c >= 0 && isUnsafePeerCharacter(char32_t(c))); });
  if (!any) return std::string(line);
  std::string out;
  // An escape adds at most five bytes to what it replaces, so the spare room covers three; more
  // only cost a reallocation.
  out.reserve(line.size() + 16);
  forEachScalar(line, [&](UChar32 c, std::string_view bytes) {
    if (c >= 0 && isUnsafePeerCharacter(char32_t(c))) {
      appendEscape(out, char32_t(c));
    } else {
      // Ill-formed bytes are copied here too, unlike in the two functions above.
      out += bytes;
    }
  });
  return out;
}

}  // namespace ardvex::app

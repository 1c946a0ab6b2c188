#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that came over the network (a peer's announced and expected names,
// its channel labels, a service's error texts) is shown and kept without
// the characters that change how the text around it reads: the C0 and C1
// controls and DEL, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A...U+202E, U+2066...U+2069) and the line and paragraph separators
// (U+2028, U+2029). A right-to-left override in a peer's name would
// otherwise turn the rest of a log line around, and a separator would
// forge a second line. Pure; any thread.
namespace ardvex::app {

// True for one of those characters.
bool isUnsafePeerCharacter(char32_t c);

// What may be stored and shown in the window: canonical composition
// (ill-formed UTF-8 left out), the line-breaking ones (tab, CR, LF,
// VT, FF, U+0085, U+2028, U+2029) as one blank each, the other unsafe
// characters dropped.
std::string peerTextWithoutUnsafeCharacters(std::string_view text);

// A log line's form: canonical composition (ill-formed UTF-8 left
// out), each unsafe character written out as "\u" and four upper-case
// hexadecimal digits ("\u202E"), then cut to `limit` characters followed by
// "…" when it was longer.
std::string peerTextForLog(std::string_view text, size_t limit);

// The same escape over a whole line, for the session log's own entry: a
// line without unsafe characters comes back unchanged (ill-formed bytes
// included: the logger repairs those).
std::string escapedUnsafeCharacters(std::string_view line);

}  // namespace ardvex::app

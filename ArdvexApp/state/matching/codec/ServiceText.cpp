/*
 * Cleans service text and cuts it to length; the limits apply after oneLine(), so they measure the
 * cleaned text.
 */
#include "ArdvexApp/state/matching/codec/ServiceText.h"

#include "ArdvexApp/state/model/PeerText.h"
#include "ArdvexApp/state/model/TextFilters.h"

namespace ardvex::app {

std::string ServiceText::oneLine(std::string_view text) { return peerTextWithoutUnsafeCharacters(text); }

std::string ServiceText::reason(std::string_view text) {
  std::string out = oneLine(text);
  out.resize(prefixBytesForScalarCount(out, kMaxReasonCharacters));
  return out;
}

std::string ServiceText::body(std::string_view text) {
  std::string out = oneLine(text);
  if (out.size() <= kMaxBodyBytes) return out;
  // Back to the start of the character that the limit falls in.
  size_t cut = kMaxBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  // With 511 ASCII bytes before a two-byte character, byte 512 is its second half, so the cut
  // moves back to 511.
  out.resize(cut);
  return out + "…";
}

}  // namespace ardvex::app

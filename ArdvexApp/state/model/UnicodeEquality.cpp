/*
 * Compares and hashes texts by their composed form, skipping the composition for ASCII.
 */
#include "ArdvexApp/state/model/UnicodeEquality.h"

#include <functional>
#include <string>

#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII is its own composition.
  if (isASCII(a) && isASCII(b)) return false;
  return platform::nfcComposed(a) == platform::nfcComposed(b);
}

size_t canonicalHash(std::string_view text) {
  // Both branches have to agree, as the Kelvin sign U+212A composes to ASCII "K". They do, since
  // std::hash gives a string and a string_view of equal content the same value.
  if (isASCII(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(platform::nfcComposed(text));
}

}  // namespace ardvex::app

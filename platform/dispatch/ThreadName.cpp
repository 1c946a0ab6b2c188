/*
 * Turns a dotted thread label into a name short enough for the kernel and applies it to the
 * calling thread. Each stage of the shortening runs only if the result of the one before is still
 * too long, and the helpers keep no state between calls.
 */
#include "platform/dispatch/ThreadName.h"

#include <pthread.h>

#include <vector>

namespace ardvex::platform {
namespace {

constexpr std::string_view kProcessPrefix = "Ardvex.";

// Empty components are kept, so joining the parts restores the text exactly: "a..b" gives "a", ""
// and "b", and an empty text gives one empty part.
std::vector<std::string> splitComponents(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string joinComponents(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '.';
    joined += parts[i];
  }
  return joined;
}

std::string abbreviation(const std::string& component) {
  std::string initials;
  for (char c : component) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) initials += c;
  }
  if (initials.empty() && !component.empty()) {
    // Keep a whole UTF-8 sequence when the first character is not ASCII.
    std::size_t length = 1;
    while (length < component.size() && (static_cast<unsigned char>(component[length]) & 0xC0) == 0x80) ++length;
    initials = component.substr(0, length);
  }
  return initials;
}

std::string cutAtCharacterBoundary(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte to be dropped. If it continues a character, cut moves back to that
  // character's lead byte: for eight 2-byte letters, 15 becomes 14 and seven letters remain.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace

std::string kernelThreadName(std::string_view label) {
  if (label.size() <= kMaxKernelThreadNameBytes) return std::string(label);
  if (label.substr(0, kProcessPrefix.size()) == kProcessPrefix) label.remove_prefix(kProcessPrefix.size());
  if (label.size() <= kMaxKernelThreadNameBytes) return std::string(label);

  std::vector<std::string> parts = splitComponents(label);
  std::string joined = joinComponents(parts);
  // Rejoining after each step stops the abbreviation as soon as the name fits:
  // "PCMCore.Outbound.RT" has 19 bytes, "PCMC.Outbound.RT" 16 and "PCMC.O.RT" 9.
  for (std::size_t i = 0; i + 1 < parts.size() && joined.size() > kMaxKernelThreadNameBytes; ++i) {
    parts[i] = abbreviation(parts[i]);
    joined = joinComponents(parts);
  }
  return cutAtCharacterBoundary(std::move(joined), kMaxKernelThreadNameBytes);
}

void setCurrentThreadName(std::string_view label) {
  const std::string shortName = kernelThreadName(label);
  (void)pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace ardvex::platform

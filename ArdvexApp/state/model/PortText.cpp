/*
 * Reads port numbers from typed text. One strict parser does the digit work, and the other
 * functions differ only in what they make of its empty, zero and failed results.
 */
#include "ArdvexApp/state/model/PortText.h"

#include <string>

#include "platform/text/TextNormalization.h"

namespace ardvex::app {

std::optional<uint16_t> parsePortNumber(std::string_view text) {
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit so the 32-bit value cannot wrap: it is at most 65535 before a step.
    // "65536" fails on its last digit, while "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  // "-0" is zero; any other negative number is out of range.
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<uint16_t> parseUDPPort(std::string_view text) {
  // Caught before parsing, since parsePortNumber answers an empty text and a non-number alike with
  // nothing.
  if (platform::trimmingWhitespaceAndNewlines(text).empty()) return kDefaultUDPPort;
  auto port = parsePortNumber(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::optional<uint16_t> parseUDPListenPort(std::string_view text) { return parseUDPPort(text); }

uint16_t effectiveUDPListenPort(std::string_view text) { return parsePortNumber(text).value_or(kDefaultUDPPort); }

}  // namespace ardvex::app

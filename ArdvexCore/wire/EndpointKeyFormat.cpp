#include "ArdvexCore/wire/EndpointKeyFormat.h"

#include <array>

namespace ardvex::wire::EndpointKeyFormat {
namespace {

// Horizontal white space: the tab and the Unicode space separators (general
// category Zs). Line breaks are deliberately absent: a host text with a line
// break in it is malformed and must not be made to look valid by trimming.
constexpr std::array<char32_t, 18> kHorizontalSpaces = {
    0x0009, 0x0020, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
    0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};

bool isHorizontalSpace(char32_t c) {
  for (char32_t s : kHorizontalSpaces) {
    if (s == c) return true;
  }
  return false;
}

// Decodes the UTF-8 sequence starting at `text[i]`. Returns its length in
// bytes, or 0 when the bytes there are not a well-formed sequence (such bytes
// are never white space, so trimming stops at them).
size_t decodeAt(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  out = value;
  return length;
}

std::string_view trimHorizontalSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const size_t n = decodeAt(text, begin, c);
    if (n == 0 || !isHorizontalSpace(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most 3 continuation bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const size_t n = decodeAt(text, start, c);
    if (n != end - start || !isHorizontalSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool startsWithMappedPrefix(std::string_view host) {
  constexpr std::string_view kPrefix = "::ffff:";
  if (host.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

std::string_view normalizedHostView(std::string_view host) {
  std::string_view h = trimHorizontalSpace(host);
  if (startsWithMappedPrefix(h)) h.remove_prefix(7);
  return h;
}

// An optional "+" and one or more ASCII digits (leading zeros allowed) whose
// value fits 16 bits. A "-" is refused outright: the only value it could
// carry is 0, which is not a port.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string normalizedHost(std::string_view host) { return std::string(normalizedHostView(host)); }

std::string endpointKey(std::string_view host, uint16_t port) {
  const std::string_view h = normalizedHostView(host);
  const bool bracket = h.find(':') != std::string_view::npos && !h.starts_with('[');
  std::string key;
  key.reserve(h.size() + 8);
  if (bracket) key += '[';
  key += h;
  if (bracket) key += ']';
  key += ':';
  key += std::to_string(port);
  return key;
}

std::optional<HostAndPort> parseEndpointKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::string_view host;
  std::string_view portText;
  if (key.front() == '[') {
    const size_t close = key.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = key.substr(1, close - 1);
    if (close + 1 >= key.size() || key[close + 1] != ':') return std::nullopt;
    portText = key.substr(close + 2);
  } else {
    const size_t colon = key.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = key.substr(0, colon);
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    portText = key.substr(colon + 1);
  }
  if (portText.empty()) return std::nullopt;
  const auto port = parsePort(portText);
  if (!port) return std::nullopt;
  return HostAndPort{std::string(normalizedHostView(host)), *port};
}

}  // namespace ardvex::wire::EndpointKeyFormat

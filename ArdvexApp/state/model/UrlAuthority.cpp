/*
 * Takes a URL apart only as far as scheme, user info and host, and builds two rules on that.
 * isHttpsServiceURL tests the parts directly. normalizedHost first extracts a host with hostOf,
 * which tries the URL reading before the looser ones, and then respells address literals with
 * canonicalHost.
 */
#include "ArdvexApp/state/model/UrlAuthority.h"

#include <arpa/inet.h>

#include "ArdvexCore/wire/EndpointAddress.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters no URL holds unescaped.
bool isForbidden(char c) {
  // Unsigned, so that bytes from 0x80 up count as large values and are refused even where char is
  // signed.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return true;
    default: return false;
  }
}

}  // namespace

std::optional<UrlAuthority> parseUrlAuthority(std::string_view text) {
  for (char c : text) {
    if (isForbidden(c)) return std::nullopt;
  }
  if (text.empty() || !isAlpha(text.front())) return std::nullopt;
  size_t colon = 0;
  while (colon < text.size() && (isAlpha(text[colon]) || isDigit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return std::nullopt;
  UrlAuthority url;
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Still a success, with an empty host: "studio:9000" parses with the scheme "studio". hostOf
  // checks for the empty host and goes on to its other readings.
  if (rest.substr(0, 2) != "//") return url;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes before the port is cut off, since it may hold a colon itself: "u:p@h:1" has to
  // give "h", not "u".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The length is close - 1 because the opening bracket sits at 0: in "[::1]:80" the closing one
    // is at 4 and the host is the 3 characters "::1".
    url.host = std::string(authority.substr(1, close - 1));
  } else {
    url.host = std::string(authority.substr(0, authority.find(':')));
  }
  return url;
}

namespace {

bool isIPv6Text(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// An address literal in the one spelling the transport names its sources
// by, so that a row's host and a datagram's source compare as addresses
// ("0::ffff:10.0.0.5" is 10.0.0.5, "FE80:0::1" is fe80::1).
std::string canonicalHost(std::string host) {
  // A text that is no address, such as a host name, comes back unchanged.
  if (auto address = wire::EndpointAddress::parse(host)) return address->text();
  return host;
}

std::string hostOf(std::string_view text) {
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return trimmed;
  if (auto url = parseUrlAuthority(trimmed); url && !url->host.empty()) return url->host;
  // An IPv6 literal is whole, colons and all; "[v6]" and "[v6]:port" give
  // the literal inside the brackets.
  if (isIPv6Text(trimmed)) return trimmed;
  if (trimmed.starts_with('[')) {
    if (auto close = trimmed.find(']'); close != std::string::npos && isIPv6Text(trimmed.substr(1, close - 1))) {
      return trimmed.substr(1, close - 1);
    }
  }
  if (auto colon = trimmed.find(':'); colon != std::string::npos) return trimmed.substr(0, colon);
  return trimmed;
}

}  // namespace

std::string normalizedHost(std::string_view text) { return canonicalHost(hostOf(text)); }

bool isHttpsServiceURL(std::string_view text) {
  const auto url = parseUrlAuthority(text);
  // The length test also keeps the loop below within the scheme. Nothing is trimmed here, so a
  // blank around the URL makes it fail.
  if (!url || url->scheme.size() != 5 || url->host.empty() || url->hasUserInfo) return false;
  for (size_t i = 0; i < 5; ++i) {
    const char c = url->scheme[i];
    if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != "https"[i]) return false;
  }
  return true;
}

}  // namespace ardvex::app

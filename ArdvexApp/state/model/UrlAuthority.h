#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ardvex::app {

// The parts of an absolute URL that host and service rules look at. A text
// parses when it is ASCII without blanks or controls and begins with a
// scheme (a letter, then letters, digits, "+", "-" or ".") and ":". "host"
// comes from an authority after "//": without user info and port, IPv6
// literals without their brackets.
struct UrlAuthority {
  std::string scheme;  // as written
  std::string host;    // empty when the URL has none
  bool hasUserInfo = false;
};

std::optional<UrlAuthority> parseUrlAuthority(std::string_view text);

// The rule for an internet service's address: it parses, its scheme is
// https (any letter case), it has a host and no user info (a credential in
// a URL would reach the service's logs). Pure.
bool isHttpsServiceURL(std::string_view text);

// The host a connection row names: the trimmed text; the host of it when it
// parses as a URL with a host; an IPv6 literal whole (also inside brackets,
// with or without a port after them); else the part before the first ":";
// empty stays empty. An address literal comes out in the transport's
// spelling of the address it names (wire::EndpointAddress::text: an
// IPv4-mapped or -compatible one as IPv4). Pure; any thread.
std::string normalizedHost(std::string_view text);

}  // namespace ardvex::app

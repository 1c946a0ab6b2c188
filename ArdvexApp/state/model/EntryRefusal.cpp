/*
 * Checks typed names, hosts and ports, returning no value for an acceptable entry and the alert's
 * title and text otherwise. Both name checks share one character scan, while hosts and ports are
 * judged after surrounding parts or blanks are set aside. The entry itself is never altered.
 */
#include "ArdvexApp/state/model/EntryRefusal.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "ArdvexApp/state/model/PeerText.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/wire/EndpointAddress.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

constexpr size_t kMaxHostNameBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isHostName(std::string_view host) {
  // Only one final dot is taken off, before the length is measured: "studio." passes as "studio",
  // while "studio.." still ends in an empty label and fails.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > kMaxHostNameBytes) return false;
  size_t labelBytes = 0;
  for (char c : host) {
    if (c == '.') {
      if (labelBytes == 0) return false;
      // Each label is counted from zero, so the 64th character of a label fails the check below.
      labelBytes = 0;
    } else if (!isLabelCharacter(c) || ++labelBytes > kMaxLabelBytes) {
      return false;
    }
  }
  return labelBytes > 0;
}

}  // namespace

bool hasUnsafeCharacter(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves `i` on and gives a negative value for ill-formed bytes, which do not count as
    // unsafe here.
    if (c >= 0 && isUnsafePeerCharacter(char32_t(c))) return true;
  }
  return false;
}

std::optional<EntryRefusal> refusedConnectionName(std::string_view name) {
  if (!hasUnsafeCharacter(name)) return std::nullopt;
  return EntryRefusal{"Ardvex Name",
                      "Invalid Ardvex Name: a name is one line, without line breaks, tabs or control characters."};
}

std::optional<EntryRefusal> refusedConnectionHost(std::string_view host) {
  const std::string named = normalizedHost(host);
  // The address test is needed besides the name test because an IPv6 literal contains colons,
  // which no label may hold.
  if (named.empty() || wire::EndpointAddress::parse(named) || isHostName(named)) return std::nullopt;
  return EntryRefusal{"Ardvex IP",
                      "Invalid Ardvex IP: enter an IP address, or a host name of at most 253 characters."};
}

std::optional<EntryRefusal> refusedConnectionPort(std::string_view port) {
  // Blank text is accepted before parsing, since it stands for the default port.
  if (platform::trimmingWhitespaceAndNewlines(port).empty() || parseUDPPort(port)) return std::nullopt;
  return EntryRefusal{"UDP Port", "Invalid UDP Port."};
}

std::optional<EntryRefusal> refusedLocalName(std::string_view name) {
  if (!hasUnsafeCharacter(name)) return std::nullopt;
  return EntryRefusal{"Local Ardvex Name",
                      "Invalid Local Ardvex Name: a name is one line, without line breaks, tabs or control characters."};
}

}  // namespace ardvex::app

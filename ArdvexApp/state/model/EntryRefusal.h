#pragma once

#include <optional>
#include <string>
#include <string_view>

// Values the window refuses where they are typed, because they could never
// work or would break what shows them: a port that is no port, a host that
// no network could name, a name that would break the table's line (and,
// sent to peers, their log lines). Each refusal carries the alert's title
// and text. Pure; any thread.
namespace ardvex::app {

struct EntryRefusal {
  std::string title;
  std::string message;
  bool operator==(const EntryRefusal&) const = default;
};

// LF, CR, VT, FF, NEL (U+0085), U+2028 or U+2029 anywhere in the text.
bool hasLineBreak(std::string_view text);

// A connection row's name with a line break.
std::optional<EntryRefusal> refusedConnectionName(std::string_view name);
// A connection row's host whose host part (normalizedHost) is neither empty
// (the row then shows that it needs one), nor an address literal, nor a
// host name: at most 253 characters in labels of 1 to 63 letters, digits,
// hyphens or underscores (RFC 1123 §2.1), a final dot allowed.
std::optional<EntryRefusal> refusedConnectionHost(std::string_view host);
// A connection row's port that is neither empty (the default port) nor a
// port from 1 to 65535.
std::optional<EntryRefusal> refusedConnectionPort(std::string_view port);
// The local name with a line break.
std::optional<EntryRefusal> refusedLocalName(std::string_view name);

}  // namespace ardvex::app

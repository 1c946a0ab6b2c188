#pragma once

#include <optional>
#include <string>
#include <string_view>

// Values the window refuses where they are typed, because they could never
// work or would break what shows them: a port that is no port, a host that
// no network could name, a name that would break the table's line, or turn
// it around (and, sent to peers, their log lines). Each refusal carries the
// alert's title and text. Pure; any thread.
namespace ardvex::app {

struct EntryRefusal {
  std::string title;
  std::string message;
  bool operator==(const EntryRefusal&) const = default;
};

// A character a name must not hold (isUnsafePeerCharacter, PeerText.h):
// a C0 or C1 control (tab and line feed too), DEL, a bidirectional control,
// or a line or paragraph separator. Peers drop those from the names they
// hear, and in this window they break the table's line or turn it around.
bool hasUnsafeCharacter(std::string_view text);

// A connection row's name with such a character.
std::optional<EntryRefusal> refusedConnectionName(std::string_view name);
// A connection row's host whose host part (normalizedHost) is neither empty
// (the row then shows that it needs one), nor an address literal, nor a
// host name: at most 253 characters in labels of 1 to 63 letters, digits,
// hyphens or underscores (RFC 1123 §2.1), a final dot allowed.
std::optional<EntryRefusal> refusedConnectionHost(std::string_view host);
// A connection row's port that is neither empty (the default port) nor a
// port from 1 to 65535.
std::optional<EntryRefusal> refusedConnectionPort(std::string_view port);
// The local name with such a character.
std::optional<EntryRefusal> refusedLocalName(std::string_view name);

}  // namespace ardvex::app

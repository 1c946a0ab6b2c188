#pragma once

// A switch in a runtime audit line, written "name=true" or "name=false": the
// connect cycle, the disconnect and the row edits log theirs alike, and a
// reader of the session log finds each by that text.

#include <string>
#include <string_view>

namespace ardvex::app {

inline std::string auditFlag(std::string_view name, bool value) {
  return std::string(name) + (value ? "=true" : "=false");
}

}  // namespace ardvex::app

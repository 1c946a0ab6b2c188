#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ardvex::platform {

// Containers nested deeper than this make a stored text unreadable. nlohmann
// parses iteratively but copies and writes values out recursively, so a
// 100000-deep array from a damaged or hostile file would overflow the stack
// the first time it is copied; no record of ours nests beyond a handful.
inline constexpr size_t kMaxJSONNesting = 512;

struct BoundedJSONResult {
  std::optional<nlohmann::json> value;
  // Why there is no value: the parser's own message, or the nesting limit.
  std::string error;
};

// Parses `text` as one JSON value, counting nesting in the parser's callback
// so a deeper value is refused before any of it is copied. Ill-formed UTF-8,
// numbers out of double range (1e999) and trailing text are failures. Pure;
// any thread.
BoundedJSONResult parseBoundedJSON(std::string_view text, size_t maxNesting = kMaxJSONNesting);

}  // namespace ardvex::platform

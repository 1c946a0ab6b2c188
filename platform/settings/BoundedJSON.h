#pragma once

#include <cstddef>
#include <cstdint>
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

// Parses `text` as one JSON value, counting nesting as the tree is built
// so a deeper value is refused before any of it is copied. Ill-formed UTF-8,
// numbers out of double range (1e999) and trailing text are failures. Pure;
// any thread.
BoundedJSONResult parseBoundedJSON(std::string_view text, size_t maxNesting = kMaxJSONNesting);

// A whole number as stored: a JSON integer within int64, or a floating-point
// number without fraction within range (the other platform writes some
// integers as 80.0). 80.5, other types and anything out of range give
// nothing. Every typed integer read of a stored value goes through this.
std::optional<int64_t> integralValue(const nlohmann::json& value);

}  // namespace ardvex::platform

#include "platform/settings/BoundedJSON.h"

#include <cmath>
#include <limits>

namespace ardvex::platform {
namespace {

struct NestingExceeded {};

}  // namespace

BoundedJSONResult parseBoundedJSON(std::string_view text, size_t maxNesting) {
  BoundedJSONResult result;
  auto callback = [maxNesting](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // The callback sees a container's start at the depth outside it.
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<size_t>(depth) >= maxNesting) {
      throw NestingExceeded{};
    }
    return true;
  };
  try {
    result.value = nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const NestingExceeded&) {
    result.error = "JSON nested deeper than " + std::to_string(maxNesting) + " levels";
  } catch (const nlohmann::json::exception& e) {
    result.error = e.what();
  }
  return result;
}

std::optional<int64_t> integralValue(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return value.get<int64_t>();
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace ardvex::platform

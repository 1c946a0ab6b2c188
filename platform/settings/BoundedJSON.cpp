#include "platform/settings/BoundedJSON.h"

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

}  // namespace ardvex::platform

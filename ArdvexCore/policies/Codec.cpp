/*
 * Converts a codec to and from its JSON text; a failed decode throws before the assignment,
 * leaving the caller's codec unchanged.
 */
#include "ArdvexCore/policies/Codec.h"

#include <string>

#include <nlohmann/json.hpp>

namespace ardvex {

void to_json(nlohmann::json& j, Codec codec) { j = std::string(rawValue(codec)); }

void from_json(const nlohmann::json& j, Codec& codec) {
  const auto parsed = codecFromRawValue(j.get<std::string>());
  if (!parsed) throw nlohmann::json::other_error::create(501, "unknown codec \"" + j.get<std::string>() + "\"", &j);
  codec = *parsed;
}

}  // namespace ardvex

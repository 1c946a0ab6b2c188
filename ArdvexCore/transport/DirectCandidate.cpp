/*
 * Converts a candidate to and from its JSON object. Decoding passes each field through a helper
 * that checks presence before type, and the port's range last. Failures are thrown as the JSON
 * library's own exceptions, so a caller can catch bad fields and syntax errors alike through one
 * base type.
 */
#include "ArdvexCore/transport/DirectCandidate.h"

#include <nlohmann/json.hpp>

namespace ardvex::transport {
namespace {

const nlohmann::json& requiredKey(const nlohmann::json& j, const char* key) {
  const auto found = j.find(key);
  if (found == j.end()) {
    throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found", &j);
  }
  return *found;
}

std::string requiredText(const nlohmann::json& j, const char* key) {
  const nlohmann::json& value = requiredKey(j, key);
  if (!value.is_string()) {
    throw nlohmann::json::type_error::create(302, std::string("'") + key + "' is not a string", &value);
  }
  return value.get<std::string>();
}

// nlohmann's own get<uint16_t> would wrap 65536 to 0 and truncate 1.5.
uint16_t requiredPort(const nlohmann::json& j) {
  const nlohmann::json& value = requiredKey(j, "port");
  if (!value.is_number_integer()) {
    throw nlohmann::json::type_error::create(302, "'port' is not an integer", &value);
  }
  // The parser stores non-negative integers as unsigned, so -1 skips this block and reaches the
  // range error. The comparison is made at 64 bits, before narrowing.
  if (value.is_number_unsigned()) {
    const auto port = value.get<uint64_t>();
    if (port <= 0xFFFF) return static_cast<uint16_t>(port);
  }
  throw nlohmann::json::out_of_range::create(406, "'port' is outside 0...65535", &value);
}

}  // namespace

void to_json(nlohmann::json& j, const DirectCandidate& candidate) {
  j = nlohmann::json{{"type", candidate.type}, {"host", candidate.host}, {"port", candidate.port}};
}

void from_json(const nlohmann::json& j, DirectCandidate& candidate) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "candidate is not an object", &j);
  // Decoding into a local leaves the caller's candidate untouched when a field throws.
  DirectCandidate decoded;
  decoded.type = requiredText(j, "type");
  decoded.host = requiredText(j, "host");
  decoded.port = requiredPort(j);
  candidate = std::move(decoded);
}

}  // namespace ardvex::transport

#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Typed reads of one stored record's members, and the text writer its
// encoders share. Readers never coerce: a present member of another JSON type
// throws ConfigurationDecodeError, which makes the whole record unreadable.
namespace ardvex::app {

struct ConfigurationDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member, or nullptr when it is absent or null (which read alike).
const nlohmann::json* presentMember(const nlohmann::json& object, std::string_view key);
// `key` when present, else `legacyKey`.
const nlohmann::json* presentMember(const nlohmann::json& object, std::string_view key, std::string_view legacyKey);

// The object itself, or a throw naming `record`.
const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view record);

bool readBool(const nlohmann::json& value, std::string_view key);
std::string readText(const nlohmann::json& value, std::string_view key);
// A whole number: an integer, or a floating-point number without fraction
// (the other platform writes some integers as 80.0); 80.5 and anything out of
// range throw.
int64_t readInt64(const nlohmann::json& value, std::string_view key);
uint32_t readUInt32(const nlohmann::json& value, std::string_view key);
// Any finite number.
double readDouble(const nlohmann::json& value, std::string_view key);

// Appends a JSON string. Bytes that are not well-formed UTF-8 become U+FFFD,
// so the text always parses back.
void appendJSONString(std::string& out, std::string_view text);
// Appends `"key":`.
void appendJSONKey(std::string& out, std::string_view key);
// The shortest text that reads back as the same double, locale-free. Only
// for finite values: callers replace others first.
void appendJSONNumber(std::string& out, double value);
// Shortest text of a float (0.7f writes 0.7, not its double expansion).
void appendJSONNumber(std::string& out, float value);
void appendJSONInteger(std::string& out, int64_t value);

}  // namespace ardvex::app

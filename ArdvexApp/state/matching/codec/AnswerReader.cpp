/*
 * Gives decoders checked access to a JSON answer: parse() turns a bounded body into a value, and
 * the typed getters fetch from it through member(). The first problem sticks and makes later reads
 * return nothing, so a decoder can read its members in a row and test failed() once at the end.
 * Readers for nested values carry a dotted path, and adopt() brings their problem back to the
 * parent.
 */
#include "ArdvexApp/state/matching/codec/AnswerReader.h"

#include <limits>

#include "platform/settings/BoundedJSON.h"

namespace ardvex::app {
namespace {

// Containers deeper than this are no answer of these services.
constexpr size_t kMaxAnswerNesting = 16;

}  // namespace

std::optional<nlohmann::json> AnswerReader::parse(std::string_view body, size_t maxBodyBytes, std::string& problem) {
  // Tested before parsing, so an oversized body costs no parse; a body of exactly `maxBodyBytes`
  // still passes.
  if (body.size() > maxBodyBytes) {
    problem = "answer larger than " + std::to_string(maxBodyBytes) + " bytes";
    return std::nullopt;
  }
  if (body.empty()) {
    problem = "empty answer";
    return std::nullopt;
  }
  auto parsed = platform::parseBoundedJSON(body, kMaxAnswerNesting);
  // The parser's own message quotes the body: not passed on.
  if (!parsed.value) problem = "not JSON";
  return std::move(parsed.value);
}

bool AnswerReader::requireObject(const nlohmann::json& value) {
  if (value.is_object()) return true;
  fail("", "is not an object");
  return false;
}

// An empty name means the reader's own value. Under the path peer.candidates, "is not an array"
// becomes "peer.candidates" is not an array; without a path the text starts with the word answer.
void AnswerReader::fail(const std::string& name, const std::string& problem) {
  if (!problem_.empty()) return;
  const std::string where = name.empty() ? path_ : qualified(name);
  problem_ = where.empty() ? "answer " + problem : "\"" + where + "\" " + problem;
}

// The pointer leads into `object` and is good only while that value lives unchanged.
const nlohmann::json* AnswerReader::member(const nlohmann::json& object, const char* key, bool required) {
  if (failed()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) fail(key, "is missing");
    return nullptr;
  }
  return &*it;
}

std::optional<bool> AnswerReader::boolean(const nlohmann::json& object, const char* key, bool required) {
  const auto* value = member(object, key, required);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) {
    fail(key, "is not a boolean");
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<int64_t> AnswerReader::integer(const nlohmann::json& object, const char* key, bool required) {
  const auto* value = member(object, key, required);
  if (value == nullptr) return std::nullopt;
  // No rounding: 8080.0 parses as a floating-point number and fails here.
  if (!value->is_number_integer()) {
    fail(key, "is not an integer");
    return std::nullopt;
  }
  // Unsigned values above int64 parse as integers too.
  if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    // 2^63, for instance, would otherwise come out of get<int64_t>() negative.
    fail(key, "is out of range");
    return std::nullopt;
  }
  return value->get<int64_t>();
}

std::optional<std::string> AnswerReader::string(const nlohmann::json& object, const char* key, bool required) {
  const auto* value = member(object, key, required);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    fail(key, "is not a string");
    return std::nullopt;
  }
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > kMaxStringBytes) {
    fail(key, "is longer than " + std::to_string(kMaxStringBytes) + " bytes");
    return std::nullopt;
  }
  return text;
}

// The child's problem already holds the full path, so it is copied as it is. An earlier problem of
// this reader stays and also gives false.
bool AnswerReader::adopt(const AnswerReader& child) {
  if (child.failed() && !failed()) problem_ = child.problem_;
  return !failed();
}

AnswerReader AnswerReader::nested(const std::string& name) const { return AnswerReader(qualified(name)); }

}  // namespace ardvex::app

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ardvex::app {

// Reads the members of a service's JSON answer with their types checked,
// and keeps the first problem as "<member> <problem>" (a dotted path, never
// a value from the body). Absent and null are the same for an optional
// member and a failure for a required one; a member of the wrong type fails
// either way; strings over kMaxStringBytes fail; members nobody reads are
// skipped. Pure; any thread.
class AnswerReader {
 public:
  static constexpr size_t kMaxStringBytes = 1024;

  // The body as one JSON value (nesting bounded); nothing when it is not,
  // or when it is larger than `maxBodyBytes`, with the problem kept.
  static std::optional<nlohmann::json> parse(std::string_view body, size_t maxBodyBytes, std::string& problem);

  explicit AnswerReader(std::string path = {}) : path_(std::move(path)) {}

  // Fails unless `value` (this reader's own value) is an object.
  bool requireObject(const nlohmann::json& value);
  std::optional<bool> boolean(const nlohmann::json& object, const char* key, bool required);
  std::optional<int64_t> integer(const nlohmann::json& object, const char* key, bool required);
  std::optional<std::string> string(const nlohmann::json& object, const char* key, bool required);
  // The member itself when present and not null (a required one that is
  // missing fails); its type is the caller's to check.
  const nlohmann::json* member(const nlohmann::json& object, const char* key, bool required);
  // A reader for a nested value, its path under this one; adopt() takes
  // its problem over and tells whether there was none.
  AnswerReader nested(const std::string& name) const;
  bool adopt(const AnswerReader& child);

  void fail(const std::string& name, const std::string& problem);
  bool failed() const { return !problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  std::string qualified(const std::string& name) const { return path_.empty() ? name : path_ + "." + name; }
  std::string path_;
  std::string problem_;
};

}  // namespace ardvex::app

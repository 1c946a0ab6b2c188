#include "platform/settings/BoundedJSON.h"

#include <cmath>
#include <limits>

namespace ardvex::platform {
namespace {

struct NestingExceeded {};

// nlohmann's own tree builder with the nesting counted as containers open.
// Its callback parser would do the same count, but after every nested
// container it walks the whole enclosing one looking for a discarded
// member: an object of n objects (a large session's crosspoints) cost n²/2
// steps.
class BoundedTreeBuilder {
 public:
  using json = nlohmann::json;

  BoundedTreeBuilder(json& root, size_t maxNesting) : tree_(root, true), maxNesting_(maxNesting) {}

  bool null() { return tree_.null(); }
  bool boolean(bool value) { return tree_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return tree_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return tree_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) { return tree_.number_float(value, text); }
  bool string(json::string_t& value) { return tree_.string(value); }
  bool binary(json::binary_t& value) { return tree_.binary(value); }
  bool key(json::string_t& value) { return tree_.key(value); }
  bool start_object(std::size_t elements) {
    enter();
    return tree_.start_object(elements);
  }
  bool end_object() {
    --depth_;
    return tree_.end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    return tree_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    return tree_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return tree_.parse_error(position, token, error);
  }

 private:
  // A container's start counts the containers already open around it.
  void enter() {
    if (depth_ >= maxNesting_) throw NestingExceeded{};
    ++depth_;
  }

  nlohmann::detail::json_sax_dom_parser<json> tree_;
  size_t maxNesting_;
  size_t depth_ = 0;
};

}  // namespace

BoundedJSONResult parseBoundedJSON(std::string_view text, size_t maxNesting) {
  BoundedJSONResult result;
  try {
    nlohmann::json value;
    BoundedTreeBuilder builder(value, maxNesting);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    result.value = std::move(value);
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

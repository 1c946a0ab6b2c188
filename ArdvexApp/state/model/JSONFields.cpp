#include "ArdvexApp/state/model/JSONFields.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include <unicode/utf8.h>

#include "platform/settings/BoundedJSON.h"

namespace ardvex::app {
namespace {

[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
  throw ConfigurationDecodeError("\"" + std::string(key) + "\" is not " + std::string(expected));
}

}  // namespace

const nlohmann::json* presentMember(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json* presentMember(const nlohmann::json& object, std::string_view key, std::string_view legacyKey) {
  if (const auto* value = presentMember(object, key)) return value;
  return presentMember(object, legacyKey);
}

const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object()) throw ConfigurationDecodeError("The " + std::string(record) + " is not a JSON object");
  return value;
}

bool readBool(const nlohmann::json& value, std::string_view key) {
  if (!value.is_boolean()) wrongType(key, "a Bool");
  return value.get<bool>();
}

std::string readText(const nlohmann::json& value, std::string_view key) {
  if (!value.is_string()) wrongType(key, "a text");
  return value.get_ref<const std::string&>();
}

int64_t readInt64(const nlohmann::json& value, std::string_view key) {
  auto integer = platform::integralValue(value);
  if (!integer) wrongType(key, "an integer");
  return *integer;
}

uint32_t readUInt32(const nlohmann::json& value, std::string_view key) {
  int64_t v = readInt64(value, key);
  if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max())) wrongType(key, "an unsigned 32-bit integer");
  return static_cast<uint32_t>(v);
}

double readDouble(const nlohmann::json& value, std::string_view key) {
  if (!value.is_number()) wrongType(key, "a number");
  double d = value.get<double>();
  if (!std::isfinite(d)) wrongType(key, "a finite number");
  return d;
}

namespace {

// Bytes a JSON string holds as they are: printable ASCII but the quote and
// the backslash. One load a byte: a large session writes megabytes of ids.
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 0x80; ++b) table[size_t(b)] = b != '"' && b != '\\';
  return table;
}();

// Whether any byte needs more than a copy. Written without an early exit,
// so the compiler checks many bytes at once: ids and names almost never do.
bool needsEscaping(std::string_view text) {
  unsigned found = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    found |= static_cast<unsigned>(b < 0x20) | static_cast<unsigned>(b >= 0x80) | static_cast<unsigned>(b == '"') |
             static_cast<unsigned>(b == '\\');
  }
  return found != 0;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  if (!needsEscaping(text)) {
    out += text;
    out += '"';
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    // A run of bytes that need no escaping goes in one append.
    int32_t run = i;
    while (run < length && kVerbatim[bytes[run]]) ++run;
    if (run > i) {
      out.append(text.data() + i, static_cast<size_t>(run - i));
      i = run;
      continue;
    }
    uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  out += '"';
}

void appendJSONKey(std::string& out, std::string_view key) {
  appendJSONString(out, key);
  out += ':';
}

namespace {

template <class Number>
void appendShortest(std::string& out, Number value) {
  assert(std::isfinite(value));
  // "-0" would read back as the integer 0: write zero once.
  if (value == 0) value = 0;
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Mix levels and gains are mostly whole or in hundredths (10, 5, 7.5,
// 0.25), and a large session writes tens of thousands of them a save: those
// are written from their whole hundredths without the general shortest
// search. The text is the one to_chars gives: the decimal reads back as the
// same double (the division below is exactly that reading), no decimal of
// fewer digits does (decimals of at most 15 digits name distinct doubles),
// and between 0.01 and 10000 the plain form is never longer than the
// exponent form.
bool appendHundredths(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 0.01 && magnitude < 10000)) return false;
  const double scaled = value * 100;
  const auto hundredths = static_cast<int64_t>(scaled);
  if (static_cast<double>(hundredths) != scaled || static_cast<double>(hundredths) / 100 != value) return false;
  if (hundredths < 0) out += '-';
  const int64_t absolute = hundredths < 0 ? -hundredths : hundredths;
  appendJSONInteger(out, absolute / 100);
  const auto fraction = static_cast<char>(absolute % 100);
  if (fraction == 0) return true;
  out += '.';
  out += static_cast<char>('0' + fraction / 10);
  if (fraction % 10 != 0) out += static_cast<char>('0' + fraction % 10);
  return true;
}

}  // namespace

void appendJSONNumber(std::string& out, double value) {
  if (!appendHundredths(out, value)) appendShortest(out, value);
}
void appendJSONNumber(std::string& out, float value) { appendShortest(out, value); }

void appendJSONInteger(std::string& out, int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace ardvex::app

/*
 * Converts between a key-sorted map and JSON text, applying the same size limit in both
 * directions. A map entry without an integer stands for a value that could not be represented.
 */
#include "platform/ipc/IpcMessage.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace ardvex::platform {

IpcMessage& IpcMessage::set(const std::string& key, int64_t value) {
  values_[key] = value;
  return *this;
}

std::optional<int64_t> IpcMessage::integer(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> IpcMessage::encode() const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values_) {
    if (value) {
      object[key] = *value;
    } else {
      // The original value is not kept: a decoded "x" goes out again as null.
      object[key] = nullptr;
    }
  }
  std::string text = object.dump();
  if (text.size() > kMaxIpcMessageBytes) return std::nullopt;
  return text;
}

std::optional<IpcMessage> IpcMessage::decode(std::span<const std::byte> bytes) {
  if (bytes.size() > kMaxIpcMessageBytes) return std::nullopt;
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  nlohmann::json object = nlohmann::json::parse(begin, begin + bytes.size(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which fails this test too.
  if (!object.is_object()) return std::nullopt;
  IpcMessage message;
  for (const auto& [key, value] : object.items()) {
    std::optional<int64_t> integer;
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and
    // is kept without an integer instead of wrapping negative.
    if (value.is_number_integer() && value.is_number_unsigned()) {
      uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) integer = static_cast<int64_t>(u);
    } else if (value.is_number_integer()) {
      integer = value.get<int64_t>();
    }
    message.values_[key] = integer;
  }
  return message;
}

}  // namespace ardvex::platform

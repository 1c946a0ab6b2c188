#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace ardvex::platform {

// One message between the application, the broker and the virtual device:
// a flat JSON object whose values are 64-bit signed integers, at most
// kMaxIpcMessageBytes long, sent as one datagram. A descriptor travels
// beside it (SeqPacketSocket), never inside it.
//
// A key whose JSON value is not an integer in the int64 range is kept as
// present-but-not-an-integer, so a receiver can still tell "the key is
// there" from "its value".
inline constexpr size_t kMaxIpcMessageBytes = 4096;

class IpcMessage {
 public:
  IpcMessage() = default;

  IpcMessage& set(const std::string& key, int64_t value);

  bool has(const std::string& key) const { return values_.count(key) != 0; }
  // The integer under `key`; nothing when the key is missing or its value
  // is not an integer.
  std::optional<int64_t> integer(const std::string& key) const;
  size_t size() const { return values_.size(); }
  bool operator==(const IpcMessage&) const = default;

  // The compact JSON text; nothing when it would exceed kMaxIpcMessageBytes.
  std::optional<std::string> encode() const;
  // Nothing unless `bytes` is one JSON object no longer than
  // kMaxIpcMessageBytes.
  static std::optional<IpcMessage> decode(std::span<const std::byte> bytes);

 private:
  std::map<std::string, std::optional<int64_t>> values_;
};

}  // namespace ardvex::platform

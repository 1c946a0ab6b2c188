#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ardvex::app {

// A 128-bit identifier of a connection row. Read in either letter case (the
// other platform writes upper case, hand-edited files may not), always
// written in the canonical upper-case 8-4-4-4-12 form.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A fresh version-4 identifier from the system's secure random source.
  static Uuid random();
  // 36 characters, hexadecimal digits of either case with hyphens at 8, 13,
  // 18 and 23; anything else gives nothing.
  static std::optional<Uuid> parse(std::string_view text);

  std::string uuidString() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace ardvex::app

template <>
struct std::hash<ardvex::app::Uuid> {
  size_t operator()(const ardvex::app::Uuid& id) const noexcept;
};

/*
 * Creates, reads and writes 16-byte identifiers, with the bytes in the order of the text. Parsing
 * accepts both letter cases and writing gives upper case, so a parsed text may come back spelled
 * differently but names the same identifier.
 */
#include "ArdvexApp/state/model/Uuid.h"

#include <cstdlib>
#include <cstring>

#include "platform/crypto/SecureRandom.h"

namespace ardvex::app {
namespace {

constexpr bool isHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  std::array<uint8_t, 16> bytes{};
  // Without the kernel's random source nothing of this system is safe to run.
  if (!platform::fillSecureRandom(bytes)) std::abort();
  // Sets the version to 4 and, in the next line, the variant to binary 10: 0xFF becomes 0x4F in
  // byte 6 and 0xBF in byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // The high half comes first: "4e" stores 0x40, then ORs in 0x0E. With 36 characters and 4
    // hyphens, exactly 32 digits fill the 16 bytes.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return Uuid(bytes);
}

std::string Uuid::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace ardvex::app

size_t std::hash<ardvex::app::Uuid>::operator()(const ardvex::app::Uuid& id) const noexcept {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Multiplying one half first keeps identifiers with two equal halves from all cancelling to zero
  // in the XOR.
  return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}

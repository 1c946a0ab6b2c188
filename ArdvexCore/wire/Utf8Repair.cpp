#include "ArdvexCore/wire/Utf8Repair.h"

namespace ardvex::wire {

std::string utf8Repaired(std::span<const uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode Table 3-7);
    // the ranges exclude overlong forms, surrogates and values past U+10FFFF.
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t good = 1;  // bytes of the sequence that are valid so far
    if (length != 0) {
      if (i + 1 < n && bytes[i + 1] >= low && bytes[i + 1] <= high) {
        good = 2;
        while (good < length && i + good < n && bytes[i + good] >= 0x80 && bytes[i + good] <= 0xBF) ++good;
      }
    }
    if (length != 0 && good == length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

}  // namespace ardvex::wire

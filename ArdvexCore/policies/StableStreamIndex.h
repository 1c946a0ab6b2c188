#pragma once

#include <cstdint>
#include <string_view>

// Non-zero 32-bit indices from pairs of texts, identical on every run and
// every machine: 32-bit FNV-1a over the UTF-8 bytes of a prefixed,
// "|"-joined text. The application derives a connection's local stream ID
// this way from the local identity and the connection's identifier. Pure.
namespace ardvex::StableStreamIndex {

inline constexpr uint32_t fnvOffsetBasis = 0x811C9DC5u;  // 2166136261
inline constexpr uint32_t fnvPrime = 16777619u;

// FNV-1a of the bytes; the empty text gives the offset basis, and a
// non-empty text that hashes to 0 gives 1 instead, so the result is never 0.
constexpr uint32_t hash(std::string_view text) {
  uint32_t h = fnvOffsetBasis;
  for (const char c : text) {
    h ^= static_cast<uint8_t>(c);
    h *= fnvPrime;
  }
  return h == 0 ? 1 : h;
}

// hash("source|" + first + "|" + second).
uint32_t sourceIndex(std::string_view first, std::string_view second);

// hash("destination|" + first + "|" + second).
uint32_t destinationIndex(std::string_view first, std::string_view second);

}  // namespace ardvex::StableStreamIndex

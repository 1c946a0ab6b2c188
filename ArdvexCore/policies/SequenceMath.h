#pragma once

#include <cstdint>

namespace ardvex {

// Comparisons of 32-bit sequence numbers that wrap. Which of two numbers is
// newer is decided on their difference modulo 2^32, and each component states
// how far ahead still counts as "ahead": beyond that bound the number is taken
// as old (or as a restart) instead. Every component goes through these
// helpers so that the wrap rule exists once.
namespace SequenceMath {

// The gap tracker treats 1 ... 0x7FFFFFFF as ahead.
inline constexpr uint32_t kHalfRangeAhead = 0x7FFFFFFFu;
// Channel presence, loss accounting and the receive-buffer simulator treat
// 1 ... 0x7FFFFFFE as ahead.
inline constexpr uint32_t kHalfRangeAheadExclusive = 0x7FFFFFFEu;

// (a - b) mod 2^32.
constexpr uint32_t distance(uint32_t a, uint32_t b) { return a - b; }

// True when `a` is 1 ... maxAhead steps after `b`, modulo 2^32.
constexpr bool isAhead(uint32_t a, uint32_t b, uint32_t maxAhead) {
  const uint32_t d = a - b;
  return d != 0 && d <= maxAhead;
}

// True when `a` equals `b` or is ahead of it within maxAhead.
constexpr bool isAtOrAhead(uint32_t a, uint32_t b, uint32_t maxAhead) {
  return a == b || isAhead(a, b, maxAhead);
}

}  // namespace SequenceMath
}  // namespace ardvex

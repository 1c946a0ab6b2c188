/*
 * Joins a pair of texts behind a role prefix and hashes the result, so one pair feeds different
 * bytes as source and as destination.
 */
#include "ArdvexCore/policies/StableStreamIndex.h"

#include <string>

namespace ardvex::StableStreamIndex {
namespace {

uint32_t joinedHash(std::string_view prefix, std::string_view first, std::string_view second) {
  std::string text;
  // The 2 covers both separators, so the appends never reallocate.
  text.reserve(prefix.size() + first.size() + second.size() + 2);
  text.append(prefix).append("|").append(first).append("|").append(second);
  return hash(text);
}

}  // namespace

uint32_t sourceIndex(std::string_view first, std::string_view second) { return joinedHash("source", first, second); }

uint32_t destinationIndex(std::string_view first, std::string_view second) {
  return joinedHash("destination", first, second);
}

}  // namespace ardvex::StableStreamIndex

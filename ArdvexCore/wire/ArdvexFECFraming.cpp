/*
 * Packs a payload into a fixed-size block behind its length and recovers it by that length, so
 * padding never has to be told apart from payload bytes that are zero. Each direction has one
 * routine that works on spans and one that wraps it in a vector.
 */
#include "ArdvexCore/wire/ArdvexFECFraming.h"

#include <cstring>

namespace ardvex::wire {

bool ArdvexFECFraming::frameInto(std::span<const uint8_t> payload, std::span<uint8_t> block) {
  if (payload.size() > 0xFFFF || block.size() < payload.size() + lengthPrefixBytes) return false;
  // A 300-byte payload (0x012C) stores 0x01, then 0x2C.
  block[0] = static_cast<uint8_t>(payload.size() >> 8);
  block[1] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(block.data() + lengthPrefixBytes, payload.data(), payload.size());
  // Overwrites whatever a reused block held, so equal payloads give equal blocks.
  std::memset(block.data() + lengthPrefixBytes + payload.size(), 0, block.size() - lengthPrefixBytes - payload.size());
  return true;
}

std::optional<std::vector<uint8_t>> ArdvexFECFraming::frame(std::span<const uint8_t> payload, size_t blockBytes) {
  if (payload.size() > 0xFFFF || blockBytes < payload.size() + lengthPrefixBytes) return std::nullopt;
  std::vector<uint8_t> block(blockBytes);
  // The result can be dropped: the same conditions were checked above.
  frameInto(payload, block);
  return block;
}

std::optional<std::span<const uint8_t>> ArdvexFECFraming::unframeView(std::span<const uint8_t> block) {
  if (block.size() < lengthPrefixBytes) return std::nullopt;
  const size_t n = (size_t{block[0]} << 8) | block[1];
  // Subtracting from the block size cannot wrap after the check above; adding to n would be
  // equivalent.
  if (block.size() - lengthPrefixBytes < n) return std::nullopt;
  return block.subspan(lengthPrefixBytes, n);
}

std::optional<std::vector<uint8_t>> ArdvexFECFraming::unframe(std::span<const uint8_t> block) {
  auto view = unframeView(block);
  if (!view) return std::nullopt;
  return std::vector<uint8_t>(view->begin(), view->end());
}

}  // namespace ardvex::wire

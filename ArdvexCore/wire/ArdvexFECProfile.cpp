/*
 * Builds, compares and reads group shapes, and derives the payload limit from a member count and
 * the parity count from a channel count.
 */
#include "ArdvexCore/wire/ArdvexFECProfile.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace ardvex::wire {

std::optional<ArdvexFECProfile> ArdvexFECProfile::make(int k, int m) {
  // Comparing k with 256 - m avoids the signed overflow that k + m could hit. Passing also means
  // both are at most 255, so the casts keep their values.
  if (k < 1 || m < 1 || k > 256 - m) return std::nullopt;
  return ArdvexFECProfile{static_cast<uint8_t>(k), static_cast<uint8_t>(m)};
}

std::optional<ArdvexFECProfile> ArdvexFECProfile::negotiate(std::optional<ArdvexFECProfile> a,
                                                            std::optional<ArdvexFECProfile> b) {
  if (a && b && *a == *b) return a;
  return std::nullopt;
}

std::optional<ArdvexFECProfile> ArdvexFECProfile::read(std::span<const uint8_t> bytes, size_t offset) {
  // The offset is tested first, so the subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
  return ArdvexFECProfile{bytes[offset], bytes[offset + 1]};
}

int ArdvexFECProfile::maxMemberPayload(int memberCount) {
  const int n = std::max(memberCount, 1);
  assert(n <= (std::numeric_limits<int>::max() - 83) / 8);
  return 1452 - (8 * n + 83);
}

uint8_t ArdvexFECProfile::cappedParityCount(int channelCount, bool isPCM, uint8_t requested) {
  // Must come first: 65 PCM channels would otherwise reach the last cap and get up to 2.
  if (isPCM && channelCount > 64) return 0;
  if (channelCount >= 1 && channelCount <= 64) return std::min<uint8_t>(requested, 3);
  return std::min<uint8_t>(requested, 2);
}

}  // namespace ardvex::wire

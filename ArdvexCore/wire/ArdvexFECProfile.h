#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ardvex::wire {

// The shape of an FEC group: k data members protected by m parity blocks.
// Peers announce it in their control messages and use FEC only when both
// announce the same shape. A valid profile has k >= 1, m >= 1, k + m <= 256;
// `make` is the only way decoders build one from received bytes.
//
// Plain value, pure functions: any thread.
struct ArdvexFECProfile {
  uint8_t k = 8;
  uint8_t m = 3;

  static const ArdvexFECProfile defaultProfile;

  // Nothing unless 1 <= k, 1 <= m and k + m <= 256.
  static std::optional<ArdvexFECProfile> make(int k, int m);

  // a when both are present and equal, else nothing.
  static std::optional<ArdvexFECProfile> negotiate(std::optional<ArdvexFECProfile> a,
                                                   std::optional<ArdvexFECProfile> b);

  // [k, m].
  std::array<uint8_t, 2> bytes() const { return {k, m}; }
  // The pair at offset and offset + 1, unchecked as a shape; nothing when
  // fewer than two bytes remain.
  static std::optional<ArdvexFECProfile> read(std::span<const uint8_t> bytes, size_t offset);

  // The longest whole plain datagram admitted into a group of memberCount
  // members: 1452 - (8 * max(n, 1) + 83), 1305 for 8 members and 1361 for
  // 1 (or 0). A count whose 8 * n overflows is a programming error.
  static int maxMemberPayload(int memberCount);

  // The parity count a stream actually uses: 0 (no FEC) for a PCM stream
  // (isPCM) of more than 64 channels, min(requested, 3) for 1 ... 64
  // channels, min(requested, 2) otherwise.
  static uint8_t cappedParityCount(int channelCount, bool isPCM, uint8_t requested);

  bool operator==(const ArdvexFECProfile&) const = default;
};

inline constexpr ArdvexFECProfile ArdvexFECProfile::defaultProfile{8, 3};

}  // namespace ardvex::wire

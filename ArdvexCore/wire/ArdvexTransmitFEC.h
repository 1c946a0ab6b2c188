#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ArdvexCore/wire/ArdvexFECMemberID.h"
#include "ArdvexCore/wire/ArdvexFECParityPacket.h"
#include "ArdvexCore/wire/ArdvexFECProfile.h"
#include "ArdvexCore/wire/ArdvexReedSolomonCache.h"

namespace ardvex::wire {

// The sender's group encoder: k member datagrams (whole plain datagrams,
// header included) in, m parity packets out. Which datagrams form a group
// and when it is sent is the transport's business.
//
// Steps: the member count must be k; the code must accept (k, m);
// blockBytes = longest member + 2 must stay below 65536; member i is framed
// into code block i; the m parity blocks are computed; packet r carries
// parityIndex r, the profile's k and m, blockBytes, the members' IDs in the
// given order and parity block r.
//
// The static form allocates its result. An instance keeps its storage from
// group to group, so the sending thread builds parity without allocating
// once the storage has grown to the group's size (reserved up front for the
// profile it is made with). It keeps the codes of the few shapes it meets,
// so streams whose parity counts differ (the count is capped per stream)
// can share one instance without rebuilding a code at every switch.
class ArdvexTransmitFEC {
 public:
  struct Member {
    ArdvexFECMemberID id;
    std::span<const uint8_t> payload;
  };

  static std::optional<std::vector<ArdvexFECParityPacket>> makeParityPackets(std::span<const Member> members,
                                                                             uint32_t streamID, uint32_t groupID,
                                                                             ArdvexFECProfile profile);

  explicit ArdvexTransmitFEC(ArdvexFECProfile reserveFor = ArdvexFECProfile::defaultProfile);

  // Builds the group's parity packets into this object; false (and no
  // packets) exactly where makeParityPackets gives nothing.
  // Called on the sending thread.
  bool build(std::span<const Member> members, uint32_t streamID, uint32_t groupID, ArdvexFECProfile profile);

  size_t packetCount() const { return packetCount_; }
  // Packet parityIndex < packetCount(); its bytes live in this object until
  // the next build.
  ArdvexFECParityPacketView packet(size_t parityIndex) const;

 private:
  ArdvexReedSolomonCache codes_;
  std::vector<uint8_t> blocks_;  // k framed data blocks, then m parity blocks
  std::vector<uint8_t> manifest_;
  std::vector<std::span<const uint8_t>> dataSpans_;
  std::vector<std::span<uint8_t>> paritySpans_;
  size_t packetCount_ = 0;
  uint32_t streamID_ = 0;
  uint32_t groupID_ = 0;
  ArdvexFECProfile profile_;
  uint16_t blockBytes_ = 0;
};

}  // namespace ardvex::wire

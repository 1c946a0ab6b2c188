#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ArdvexCore/engine/OpusEncoder.h"
#include "ArdvexCore/engine/OpusError.h"
#include "ArdvexCore/engine/TransmitCompressorRuntime.h"

namespace ardvex::engine {

// One channel of a packet time, ready to encode.
struct PreparedOpusChannel {
  int channelOffset = 0;
  TransmitCompressorRuntime* compressor = nullptr;
  OpusEncoder* encoder = nullptr;
};

// One channel of a packet time, encoded into its compressor's audioPacket.
struct EncodedOpusChannel {
  int channelOffset = 0;
  TransmitCompressorRuntime* compressor = nullptr;
  int64_t byteCount = 0;
};

// Everything one Opus packet time works in, sized once with the bridge so
// that encoding and packing allocate nothing. Outbound thread, bridge lock
// held; during a parallel run each lane writes only the slots of the
// indices it was given.
struct OpusTransmitScratch {
  static constexpr size_t kChannels = 128;

  // Encoders made in parallel before preparation, by network channel.
  std::array<std::optional<OpusEncoder>, kChannels> precreated;
  std::array<int, kChannels> missingChannels{};
  size_t missingCount = 0;

  std::array<PreparedOpusChannel, kChannels> prepared{};
  size_t preparedCount = 0;
  // By prepared index: the encoded bytes, or the failure text.
  std::array<int64_t, kChannels> byteCounts{};
  std::array<bool, kChannels> failed{};
  std::array<OpusError::Text, kChannels> failures{};
  std::array<EncodedOpusChannel, kChannels> encoded{};
  size_t encodedCount = 0;

  // Channels whose encoders this packet time made, for the lifecycle log.
  std::array<uint64_t, 2> createdChannels{};

  // One datagram's Opus payload while it is assembled.
  std::vector<uint8_t> payload = std::vector<uint8_t>(static_cast<size_t>(TransmitCompressorRuntime::kPacketBufferBytes));
};

}  // namespace ardvex::engine

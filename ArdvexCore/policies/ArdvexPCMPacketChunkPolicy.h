#pragma once

#include <cstdint>

// How a block of frames x channels is cut into PCM packets that each fit one
// UDP datagram. Pure and allocation-free: the realtime packetiser calls it.
namespace ardvex::ArdvexPCMPacketChunkPolicy {

// Bytes of sample payload one PCM packet may carry.
inline constexpr int64_t payloadBudgetBytes = 1103;
// The largest UDP payload sent: 1500-byte MTU - 40 (IPv6 header) - 8 (UDP header).
inline constexpr int64_t maxDatagramBytes = 1452;
// The largest encoded Opus channel accepted into a datagram:
// 1452 - 36 (datagram header) - 32 (audio header) - 29 (sealing overhead).
inline constexpr int64_t opusChannelByteLimit = 1355;
// Byte capacity of one assembled audio datagram buffer in the engine.
inline constexpr int64_t packedPacketCapacityBytes = 8213;
// Entries in each receive channel's arrival history in the engine.
inline constexpr int64_t receiveHistoryLength = 1200;
// What a legacy sealed frame adds: 1-byte marker, 12-byte nonce, 16-byte tag.
inline constexpr int64_t sealOverheadBytes = 29;
// Frames per packet when one frame of the packet is 8 bytes or fewer.
inline constexpr int64_t smallBlockFrameCount = 128;

// Channels one packet carries at one frame each: 1103 / max(bytesPerSample, 1)
// when bytesPerSample <= 1103, else 1.
int64_t maxChannelsPerPacket(int64_t bytesPerSample);

// Frames per packet for p = max(channels, 1) x max(bytesPerSample, 1) bytes a
// frame: 128 when p <= 8, 1103 / p up to p = 1103, else 1.
int64_t framesPerPacket(int64_t channels, int64_t bytesPerSample);

// Packets needed for frames x channels samples: the channels are split into
// groups that fit one packet frame, and each group is cut into packets of
// the frames a full group allows. 0 frames need 0 packets.
int64_t packetCount(int64_t frames, int64_t channels, int64_t bytesPerSample);

// The share of packetCount(frames, totalChannels, bytesPerSample) falling on
// `channels` of them: round(max(channels, 1) / max(totalChannels, 1) x count),
// halves away from zero.
int64_t proratedPacketCount(int64_t frames, int64_t totalChannels, int64_t channels, int64_t bytesPerSample);

}  // namespace ardvex::ArdvexPCMPacketChunkPolicy

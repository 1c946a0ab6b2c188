#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ArdvexCore/engine/OpusApplication.h"

namespace ardvex::engine {

// The per-channel encode state of one transmit destination: the buffer its
// encoder writes a frame into, the small ring that tracks frames waiting to
// be packed, and the settings last applied to its encoder.
//
// Made on the outbound thread the first time its channel is encoded (the
// only allocation: the 8213-byte frame buffer) and reused for every later
// packet time while the destination keeps the channel with the same shape.
// Touched under the bridge lock, except that one parallel encode lane owns
// it for the length of an encode.
class TransmitCompressorRuntime {
 public:
  static constexpr int64_t kPacketBufferBytes = 8213;
  static constexpr int64_t kPendingSlots = 4;
  // A pending slot records at most this many frames.
  static constexpr int64_t kPendingSlotFrames = 960;

  TransmitCompressorRuntime(std::string sessionID, int channel, int64_t sampleRate, int64_t encoderLatency,
                            OpusApplication application, int64_t initialBufferSize);

  // Whether this runtime can serve the given shape unchanged.
  bool matches(const std::string& session, int64_t rate, int64_t latency, OpusApplication application,
               int64_t bufferSize) const;

  // Records a frame of `frames` as pending; the oldest is overwritten when
  // all four are in use. False (nothing recorded) for fewer than 1 frame.
  bool reservePendingSlot(int64_t frames);
  // Forgets the oldest pending frame.
  void releasePendingSlot();
  int64_t pendingCount() const;

  const std::string sessionID;
  const int channel;
  const int64_t sampleRate;
  const int64_t encoderLatency;
  const OpusApplication opusApplication;
  const int64_t initialBufferSize;

  std::array<int64_t, kPendingSlots> outgoingBufferSize{};
  // The encoder's output for the current packet time.
  std::vector<uint8_t> audioPacket;
  int64_t outgoingBufferHead = 0;
  int64_t outgoingBufferTail = 0;
  uint32_t sendSequence = 0;  // frames encoded, wrapping
  int64_t bitratePerChannel = 0;
  bool fecEnabled = false;
  int64_t createdEncoderCount = 0;
  int64_t bitrateChangeCount = 0;
  double lastTimeStampBase = 0;  // monotonic seconds of the last encode
};

}  // namespace ardvex::engine

/*
 * Holds one channel's encoder settings, its output buffer and a ring of pending frame counts. The
 * settings compared by matches are const, so a different shape needs a new object. Head is the
 * next slot to write and tail the oldest one pending; equal values mean the ring is empty.
 */
#include "ArdvexCore/engine/TransmitCompressorRuntime.h"

#include <algorithm>
#include <utility>

namespace ardvex::engine {

TransmitCompressorRuntime::TransmitCompressorRuntime(std::string session, int networkChannel, int64_t rate,
                                                     int64_t latency, OpusApplication application,
                                                     int64_t bufferSize)
    : sessionID(std::move(session)),
      channel(networkChannel),
      sampleRate(rate),
      encoderLatency(latency),
      opusApplication(application),
      initialBufferSize(bufferSize),
      audioPacket(static_cast<size_t>(kPacketBufferBytes), 0) {}

bool TransmitCompressorRuntime::matches(const std::string& session, int64_t rate, int64_t latency,
                                        OpusApplication application, int64_t bufferSize) const {
  return sessionID == session && sampleRate == rate && encoderLatency == latency && opusApplication == application &&
         initialBufferSize == bufferSize;
}

bool TransmitCompressorRuntime::reservePendingSlot(int64_t frames) {
  if (frames < 1) return false;
  outgoingBufferSize[static_cast<size_t>(outgoingBufferHead)] = std::min(frames, kPendingSlotFrames);
  outgoingBufferHead = (outgoingBufferHead + 1) % kPendingSlots;
  // Head meeting tail would read as empty, so the oldest entry is given up. A fourth reserve
  // without a release leaves head 0, tail 1 and a count of 3.
  if (outgoingBufferHead == outgoingBufferTail) outgoingBufferTail = (outgoingBufferTail + 1) % kPendingSlots;
  return true;
}

void TransmitCompressorRuntime::releasePendingSlot() {
  outgoingBufferSize[static_cast<size_t>(outgoingBufferTail)] = 0;
  outgoingBufferTail = (outgoingBufferTail + 1) % kPendingSlots;
}

int64_t TransmitCompressorRuntime::pendingCount() const {
  // Adding the slot count keeps the difference from going negative after a wrap: head 1 and tail 3
  // give 2.
  return (outgoingBufferHead - outgoingBufferTail + kPendingSlots) % kPendingSlots;
}

}  // namespace ardvex::engine

#pragma once

#include "ArdvexCore/engine/BoundedReportQueue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ArdvexCore/engine/TransmitSendBucket.h"

namespace ardvex::engine {

// Something a realtime path wants said (a status line, an event-log line).
// Realtime threads never format text or log: they record the facts here in
// a fixed-size record and a non-realtime tick formats and reports them.
struct RealtimeReport {
  enum class Kind : uint8_t {
    encodeBudgetOverrun,      // event line, category "PCM"
    pcmPacketTooLarge,        // onStatus
    resamplerFrameMismatch,   // onStatus, once per session, channel and reason
    opusEncodeError,          // onStatus, once per session, scope and message
    opusEncodersCreated,      // event lines, category "CodecLifecycle"
    opusPacketDropped,        // onStatus, every time
    asrcRegimeChange,         // event line, category "PCM"
  };
  enum class ResamplerReason : uint8_t { initFailed, convertExactReturnedNil };
  enum class OpusDropReason : uint8_t { exceedsMTU, assemblyFailed, bufferTooSmall };

  // Session IDs longer than this are cut in the report (application session
  // IDs are 36-character UUIDs).
  static constexpr size_t kSessionIDBytes = 64;

  Kind kind = Kind::encodeBudgetOverrun;
  std::array<char, kSessionIDBytes> sessionID{};
  uint8_t sessionIDLength = 0;
  // encodeBudgetOverrun
  TransmitSendBucket bucket = TransmitSendBucket::send20;
  double perBlockMs = 0;
  double budgetMs = 0;
  double cycleMs = 0;
  int64_t processedBlocks = 0;
  int64_t destinations = 0;
  int64_t channels = 0;
  int64_t bitrate = 0;
  bool voice = false;
  // pcmPacketTooLarge
  int64_t requiredBytes = 0;
  int64_t capacityBytes = 0;
  // resamplerFrameMismatch
  int64_t channel = 0;
  int64_t expectedFrames = 0;
  int64_t captureRate = 0;
  int64_t sessionRate = 0;
  ResamplerReason reason = ResamplerReason::initFailed;
  // opusEncodeError (channel -1: the whole route), opusPacketDropped
  // (requiredBytes: the entry that exceeded the limit), opusEncodersCreated
  // (one record for the channels one packet time made).
  std::array<char, 160> message{};
  uint8_t messageLength = 0;
  OpusDropReason opusDropReason = OpusDropReason::exceedsMTU;
  std::array<uint64_t, 2> opusChannels{};
  uint32_t streamID = 0;
  bool opusVoice = false;
  int32_t opusComplexity = 0;
  // asrcRegimeChange (with streamID); the jitter 0 when the peer had none.
  int32_t fromTier = 0;
  int32_t toTier = 0;
  double jitterMs = 0;

  void setSessionID(std::string_view id) {
    sessionIDLength = static_cast<uint8_t>(id.size() < kSessionIDBytes ? id.size() : kSessionIDBytes);
    for (size_t i = 0; i < sessionIDLength; ++i) sessionID[i] = id[i];
  }
  std::string_view sessionIDView() const { return {sessionID.data(), sessionIDLength}; }
  void setMessage(std::string_view text) {
    messageLength = static_cast<uint8_t>(text.size() < message.size() ? text.size() : message.size());
    for (size_t i = 0; i < messageLength; ++i) message[i] = text[i];
  }
  std::string_view messageView() const { return {message.data(), messageLength}; }
};

using RealtimeReportQueue = BoundedReportQueue<RealtimeReport, 64>;

}  // namespace ardvex::engine

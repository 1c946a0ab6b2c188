#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ArdvexCore/policies/Codec.h"

namespace ardvex::engine {

// The figures of one received stream over one diagnostics tick (PerSecond:
// counts between two ticks; Ms: milliseconds; Blocks: received packets).
struct PCMReceiveStreamDiagnostics {
  uint32_t streamID = 0;
  int64_t receivedBlocksPerSecond = 0;
  int64_t playedFramesPerSecond = 0;
  int64_t missingFramesPerSecond = 0;
  int64_t concealedFramesPerSecond = 0;
  int64_t queuedBlocks = 0;
  double queuedLatencyMs = 0;
  double queuedLatencyMeanMs = 0;
  double lossPercent = 0;
  double fractionLostInterval = 0;
  double jitterMs = 0;
  double senderIntervalJitterMs = 0;
  double arrivalIntervalJitterMs = 0;
  double relativeDelayP95Ms = 0;
  int64_t channelCount = 0;
  int64_t ringBlockCount = 0;
  int64_t playoutFrameCapacity = 0;
  int64_t streamAllocBytes = 0;

  // The JSON keys, in field order.
  static constexpr std::array<std::string_view, 18> kCodingKeys = {
      "streamID", "receivedBlocksPerSecond", "playedFramesPerSecond", "missingFramesPerSecond",
      "concealedFramesPerSecond", "queuedBlocks", "queuedLatencyMs", "queuedLatencyMeanMs", "lossPercent",
      "fractionLostInterval", "jitterMs", "senderIntervalJitterMs", "arrivalIntervalJitterMs", "relativeDelayP95Ms",
      "channelCount", "ringBlockCount", "playoutFrameCapacity", "streamAllocBytes"};

  friend bool operator==(const PCMReceiveStreamDiagnostics&, const PCMReceiveStreamDiagnostics&) = default;
};

// The record the engine hands its owner once a second.
struct PCMAudioDiagnostics {
  int64_t sentPacketsPerSecond = 0;
  int64_t receivedFragmentsPerSecond = 0;
  int64_t assembledFramesPerSecond = 0;
  int64_t playedFramesPerSecond = 0;
  int64_t droppedFragmentsPerSecond = 0;
  int64_t jitterQueueDepth = 0;
  int64_t underrunFramesPerSecond = 0;
  int64_t overrunSequencesPerSecond = 0;
  int64_t concealedFramesPerSecond = 0;
  int64_t correctionSlipsPerSecond = 0;
  float inputPeak = 0;
  float outputPeak = 0;
  double effectiveJitterTargetMs = 0;
  double jitterTargetMs = 0;
  double receiveLossPercent = 0;
  double receiveJitterMs = 0;
  std::vector<PCMReceiveStreamDiagnostics> receiveStreams;
  int64_t configuredOpusBitratePerChannel = 0;
  int64_t activeOpusBitratePerChannel = 0;
  bool effectiveFECEnabled = false;
  double effectivePacketLatencyMs = 0;
  std::optional<Codec> activeCodec;
  bool automaticLatencyAdjustmentEnabled = true;
  int64_t allocationOverflowCount = 0;
  int64_t poolOverflowCount = 0;
  int64_t halInputIrregularCallbacksPerSecond = 0;
  int64_t halOutputIrregularCallbacksPerSecond = 0;
  int64_t halRenderErrorsPerSecond = 0;
  int64_t retransmittedWiresPerSecond = 0;
  int64_t resamplerFrameMismatchesPerSecond = 0;
  double asrcAppliedRatioPeakPpm = 0;
  int64_t retainedPlaybackSnapshotCount = 0;
  int64_t receiveRuntimeAllocBytes = 0;

  static constexpr std::array<std::string_view, 33> kCodingKeys = {
      "sentPacketsPerSecond", "receivedFragmentsPerSecond", "assembledFramesPerSecond", "playedFramesPerSecond",
      "droppedFragmentsPerSecond", "jitterQueueDepth", "underrunFramesPerSecond", "overrunSequencesPerSecond",
      "concealedFramesPerSecond", "correctionSlipsPerSecond", "inputPeak", "outputPeak", "effectiveJitterTargetMs",
      "jitterTargetMs", "receiveLossPercent", "receiveJitterMs", "receiveStreams", "configuredOpusBitratePerChannel",
      "activeOpusBitratePerChannel", "effectiveFECEnabled", "effectivePacketLatencyMs", "activeCodec",
      "automaticLatencyAdjustmentEnabled", "allocationOverflowCount", "poolOverflowCount",
      "halInputIrregularCallbacksPerSecond", "halOutputIrregularCallbacksPerSecond", "halRenderErrorsPerSecond",
      "retransmittedWiresPerSecond", "resamplerFrameMismatchesPerSecond", "asrcAppliedRatioPeakPpm",
      "retainedPlaybackSnapshotCount", "receiveRuntimeAllocBytes"};

  // Every number 0, no streams, no codec, automatic latency on. A copy of
  // one record built on first use.
  static PCMAudioDiagnostics empty();

  friend bool operator==(const PCMAudioDiagnostics&, const PCMAudioDiagnostics&) = default;
};

// The position of a key text among a record's keys; nothing for a text that
// names no field.
template <size_t N>
constexpr std::optional<size_t> codingKeyIndex(const std::array<std::string_view, N>& keys, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == text) return i;
  }
  return std::nullopt;
}

// JSON: one object per record, keys exactly the field names in field order
// (ordered_json keeps it). Every key is written, activeCodec only when
// present. Decoding requires every key but activeCodec, with the right JSON
// type (integers as integers, streamID within 32 bits); anything else throws
// nlohmann::json::exception and decodes nothing. Non-finite numbers do not
// encode (they throw).
void to_json(nlohmann::ordered_json& j, const PCMReceiveStreamDiagnostics& value);
void from_json(const nlohmann::ordered_json& j, PCMReceiveStreamDiagnostics& value);
void from_json(const nlohmann::json& j, PCMReceiveStreamDiagnostics& value);
void to_json(nlohmann::ordered_json& j, const PCMAudioDiagnostics& value);
void from_json(const nlohmann::ordered_json& j, PCMAudioDiagnostics& value);
void from_json(const nlohmann::json& j, PCMAudioDiagnostics& value);

}  // namespace ardvex::engine

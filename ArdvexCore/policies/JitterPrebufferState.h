#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ardvex {

// Status of one jitter buffer: its prebuffer target, whether it is still
// filling up to it, its depth and its event counters. A plain value; its owner
// serialises access. Nothing here allocates.
struct JitterPrebufferState {
  double audioBufferMs = 0;  // prebuffer target
  bool preBufferActive = true;
  bool firstPacketAfterFill = false;  // from reaching the target until the next played fragment
  int64_t jitterDepth = 0;            // fragments currently held
  int64_t lateFragments = 0;
  int64_t droppedFragments = 0;
  int64_t underruns = 0;
  int64_t overruns = 0;

  JitterPrebufferState() = default;
  // A zero, negative or not-a-number target is stored as 0.
  explicit JitterPrebufferState(double targetMs) : audioBufferMs(targetMs > 0 ? targetMs : 0) {}

  // Records the current depth (negative counts as 0); prebuffering ends once
  // bufferedMs reaches the target.
  void updateDepth(int64_t depth, double bufferedMs);
  void didPlayFragment();
  // An underrun restarts prebuffering.
  void recordUnderrun();
  void recordLateFragment() { ++lateFragments; }
  void recordDroppedFragment() { ++droppedFragments; }

  friend bool operator==(const JitterPrebufferState&, const JitterPrebufferState&) = default;
};

// JSON form: one object with the keys "audioBufferMs", "preBufferActive",
// "firstPacketAfterFill", "jitterDepth", "lateFragments", "droppedFragments",
// "underruns", "overruns", written in that order. Only nlohmann::ordered_json
// keeps an order, so it is the one encoding: a plain nlohmann::json object
// sorts its keys, and an encoder into it would quietly write them sorted.
// toJSONText gives the compact text. Decoding (either flavour) requires all
// eight with their types (a number for the milliseconds, booleans, signed
// 64-bit integers for the rest); a missing key or a wrong type throws
// nlohmann::json::exception and nothing is decoded.
void to_json(nlohmann::ordered_json& j, const JitterPrebufferState& state);
std::string toJSONText(const JitterPrebufferState& state);
void from_json(const nlohmann::json& j, JitterPrebufferState& state);
void from_json(const nlohmann::ordered_json& j, JitterPrebufferState& state);

}  // namespace ardvex

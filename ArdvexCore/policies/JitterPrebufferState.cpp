/*
 * Moves a jitter buffer's status through its fill cycle and converts that status to and from JSON.
 * Reaching the target in updateDepth ends filling and raises firstPacketAfterFill, didPlayFragment
 * lowers it, and recordUnderrun starts filling again. Decoding goes through checked readers built
 * on member, and the templates let both nlohmann flavours share that one path.
 */
#include "ArdvexCore/policies/JitterPrebufferState.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace ardvex {

// The target is inclusive: with audioBufferMs at 60, a bufferedMs of 59.9 keeps filling and 60
// ends it. A NaN bufferedMs fails the comparison, so filling goes on.
void JitterPrebufferState::updateDepth(int64_t depth, double bufferedMs) {
  jitterDepth = depth > 0 ? depth : 0;
  // Testing preBufferActive first raises the flag once per fill, not at every update above the
  // target.
  if (preBufferActive && audioBufferMs <= bufferedMs) {
    preBufferActive = false;
    firstPacketAfterFill = true;
  }
}

// Keeps the depth current between updateDepth calls; at 0 it stays there, so an extra call cannot
// make it negative.
void JitterPrebufferState::didPlayFragment() {
  firstPacketAfterFill = false;
  if (jitterDepth >= 1) --jitterDepth;
}

// Leaves jitterDepth and firstPacketAfterFill as they are.
void JitterPrebufferState::recordUnderrun() {
  ++underruns;
  preBufferActive = true;
}

namespace {

void encode(nlohmann::ordered_json& j, const JitterPrebufferState& s) {
  j = nlohmann::ordered_json::object();
  j["audioBufferMs"] = s.audioBufferMs;
  j["preBufferActive"] = s.preBufferActive;
  j["firstPacketAfterFill"] = s.firstPacketAfterFill;
  j["jitterDepth"] = s.jitterDepth;
  j["lateFragments"] = s.lateFragments;
  j["droppedFragments"] = s.droppedFragments;
  j["underruns"] = s.underruns;
  j["overruns"] = s.overruns;
}

// nlohmann's own get<> converts between number kinds and would turn 2.7 into
// 2 for a counter; the decode is strict, so each kind is checked first.
template <typename Json>
const Json& member(const Json& j, const char* key) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "prebuffer state must be an object", &j);
  return j.at(key);  // throws out_of_range for a missing key
}

template <typename Json>
double number(const Json& j, const char* key) {
  const Json& v = member(j, key);
  // An integer such as 60 passes as well and is read as 60.0.
  if (!v.is_number()) throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be a number", &v);
  return v.template get<double>();
}

template <typename Json>
bool boolean(const Json& j, const char* key) {
  const Json& v = member(j, key);
  if (!v.is_boolean()) throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be a boolean", &v);
  return v.template get<bool>();
}

template <typename Json>
int64_t integer(const Json& j, const char* key) {
  const Json& v = member(j, key);
  // is_number_integer() is true for unsigned values too, so they are tested first:
  // 9223372036854775808 fails the bound and reaches the throw instead of wrapping to a negative
  // count.
  if (v.is_number_unsigned()) {
    if (v.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return v.template get<int64_t>();
    }
  } else if (v.is_number_integer()) {
    return v.template get<int64_t>();
  }
  throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be a signed 64-bit integer", &v);
}

template <typename Json>
void decode(const Json& j, JitterPrebufferState& out) {
  JitterPrebufferState s;
  s.audioBufferMs = number(j, "audioBufferMs");
  s.preBufferActive = boolean(j, "preBufferActive");
  s.firstPacketAfterFill = boolean(j, "firstPacketAfterFill");
  s.jitterDepth = integer(j, "jitterDepth");
  s.lateFragments = integer(j, "lateFragments");
  s.droppedFragments = integer(j, "droppedFragments");
  s.underruns = integer(j, "underruns");
  s.overruns = integer(j, "overruns");
  out = s;  // only a complete decode touches the target
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const JitterPrebufferState& state) { encode(j, state); }
std::string toJSONText(const JitterPrebufferState& state) { return nlohmann::ordered_json(state).dump(); }
void from_json(const nlohmann::json& j, JitterPrebufferState& state) { decode(j, state); }
void from_json(const nlohmann::ordered_json& j, JitterPrebufferState& state) { decode(j, state); }

}  // namespace ardvex

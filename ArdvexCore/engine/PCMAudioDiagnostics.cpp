/*
 * Converts the diagnostics records to and from JSON. One field walk per record pairs each member
 * with its key: to_json runs it with put, which writes a member, and from_json runs it with take,
 * which checks and reads one. Streams nest, so put and take call the stream record's own
 * conversion for each element of receiveStreams. Both directions fill a local object or record and
 * hand it over at the end, so an exception leaves the destination as it was.
 */
#include "ArdvexCore/engine/PCMAudioDiagnostics.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace ardvex::engine {
namespace {

// Each record's members in field order, handed with their key texts to one
// callback: encode and decode walk the same list, so they cannot disagree.
template <class R, class F>
void forEachStreamField(R& r, F&& f) {
  const auto& k = PCMReceiveStreamDiagnostics::kCodingKeys;
  size_t i = 0;
  // Keys are paired by position alone, so the calls below must keep the order of kCodingKeys, and
  // a new field needs its key at the same place. The comma operator runs them left to right, which
  // i++ relies on. R is deduced const for encoding and mutable for decoding.
  auto at = [&](auto& member) { f(k[i++], member); };
  at(r.streamID), at(r.receivedBlocksPerSecond), at(r.playedFramesPerSecond), at(r.missingFramesPerSecond);
  at(r.concealedFramesPerSecond), at(r.queuedBlocks), at(r.queuedLatencyMs), at(r.queuedLatencyMeanMs);
  at(r.lossPercent), at(r.fractionLostInterval), at(r.jitterMs), at(r.senderIntervalJitterMs);
  at(r.arrivalIntervalJitterMs), at(r.relativeDelayP95Ms), at(r.channelCount), at(r.ringBlockCount);
  at(r.playoutFrameCapacity), at(r.streamAllocBytes);
}

template <class R, class F>
void forEachAudioField(R& r, F&& f) {
  const auto& k = PCMAudioDiagnostics::kCodingKeys;
  size_t i = 0;
  // The same pairing over 33 keys. One call more than there are keys would read past the array,
  // since operator[] does not check its index.
  auto at = [&](auto& member) { f(k[i++], member); };
  at(r.sentPacketsPerSecond), at(r.receivedFragmentsPerSecond), at(r.assembledFramesPerSecond);
  at(r.playedFramesPerSecond), at(r.droppedFragmentsPerSecond), at(r.jitterQueueDepth);
  at(r.underrunFramesPerSecond), at(r.overrunSequencesPerSecond), at(r.concealedFramesPerSecond);
  at(r.correctionSlipsPerSecond), at(r.inputPeak), at(r.outputPeak), at(r.effectiveJitterTargetMs);
  at(r.jitterTargetMs), at(r.receiveLossPercent), at(r.receiveJitterMs), at(r.receiveStreams);
  at(r.configuredOpusBitratePerChannel), at(r.activeOpusBitratePerChannel), at(r.effectiveFECEnabled);
  at(r.effectivePacketLatencyMs), at(r.activeCodec), at(r.automaticLatencyAdjustmentEnabled);
  at(r.allocationOverflowCount), at(r.poolOverflowCount), at(r.halInputIrregularCallbacksPerSecond);
  at(r.halOutputIrregularCallbacksPerSecond), at(r.halRenderErrorsPerSecond), at(r.retransmittedWiresPerSecond);
  at(r.resamplerFrameMismatchesPerSecond), at(r.asrcAppliedRatioPeakPpm), at(r.retainedPlaybackSnapshotCount);
  at(r.receiveRuntimeAllocBytes);
}

// Like outOfRange, this never returns, so take goes on to use a value after its check without an
// else branch.
template <class Json>
[[noreturn]] void wrongType(const Json& value, std::string_view key, const char* expected) {
  throw nlohmann::json::type_error::create(
      302, "\"" + std::string(key) + "\" must be " + expected + ", is " + value.type_name(), &value);
}

template <class Json>
[[noreturn]] void outOfRange(const Json& value, std::string_view key, const char* what) {
  throw nlohmann::json::out_of_range::create(406, "\"" + std::string(key) + "\" does not fit " + what, &value);
}

void put(nlohmann::ordered_json& j, std::string_view key, const auto& value) {
  using T = std::decay_t<decltype(value)>;
  const std::string k(key);
  if constexpr (std::is_same_v<T, std::optional<Codec>>) {
    // An absent codec leaves no key at all. A null in its place would not decode, since take
    // accepts only a string there.
    if (value) j[k] = std::string(rawValue(*value));
  } else if constexpr (std::is_same_v<T, std::vector<PCMReceiveStreamDiagnostics>>) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& s : value) array.push_back(nlohmann::ordered_json(s));
    j[k] = std::move(array);
  } else if constexpr (std::is_floating_point_v<T>) {
    // The library dumps NaN and infinity as null, which take would refuse as not a number, so the
    // failure is raised here, where the key is known.
    if (!std::isfinite(value)) {
      throw nlohmann::json::other_error::create(501, "\"" + k + "\" is not a finite number", &j);
    }
    j[k] = static_cast<double>(value);
  } else {
    j[k] = value;
  }
}

// Picks the checks by the member's type. Fields are looked up by key, so their order in the input
// does not matter and unknown keys are ignored.
template <class Json, class T>
void take(const Json& j, std::string_view key, T& out) {
  const auto it = j.find(std::string(key));
  if constexpr (std::is_same_v<T, std::optional<Codec>>) {
    // Only the codec may be missing, and that clears the member. A name that codecFromRawValue
    // does not know throws instead of counting as no codec.
    if (it == j.end()) {
      out.reset();
      return;
    }
    if (!it->is_string()) wrongType(*it, key, "a string");
    const auto codec = codecFromRawValue(it->template get_ref<const std::string&>());
    if (!codec) outOfRange(*it, key, "a codec");
    out = codec;
    return;
  } else {
    if (it == j.end()) {
      throw nlohmann::json::out_of_range::create(403, "key \"" + std::string(key) + "\" not found", &j);
    }
    const Json& v = *it;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) wrongType(v, key, "a boolean");
      out = v.template get<bool>();
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      if (!v.is_number_integer()) wrongType(v, key, "an integer");
      if (v.is_number_unsigned() ? v.template get<uint64_t>() > UINT32_MAX : v.template get<int64_t>() < 0) {
        outOfRange(v, key, "an unsigned 32-bit integer");
      }
      out = static_cast<uint32_t>(v.template get<uint64_t>());
    } else if constexpr (std::is_same_v<T, int64_t>) {
      // True for signed and unsigned integers but not for floating-point values: 1 is accepted,
      // 1.0 is refused.
      if (!v.is_number_integer()) wrongType(v, key, "an integer");
      // The library can hold integers above the signed range as unsigned. 9223372036854775808
      // would turn negative in the conversion below, so it is refused.
      if (v.is_number_unsigned() &&
          v.template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        outOfRange(v, key, "a signed 64-bit integer");
      }
      out = v.template get<int64_t>();
    } else if constexpr (std::is_floating_point_v<T>) {
      // Integers pass too: a latency written as 3 is read as 3.0.
      if (!v.is_number()) wrongType(v, key, "a number");
      const double wide = v.template get<double>();
      if constexpr (std::is_same_v<T, float>) {
        // The negated comparison also catches NaN. 1e39 is a valid double but too large for a
        // float member such as inputPeak.
        if (!(std::fabs(wide) <= static_cast<double>(std::numeric_limits<float>::max()))) {
          outOfRange(v, key, "a 32-bit float");
        }
      }
      out = static_cast<T>(wide);
    } else {
      if (!v.is_array()) wrongType(v, key, "an array");
      T elements;
      elements.reserve(v.size());
      for (const Json& e : v) {
        typename T::value_type s;
        // The first bad element throws out of the loop, before out has been touched.
        from_json(e, s);
        elements.push_back(s);
      }
      out = std::move(elements);
    }
  }
}

template <class Json>
void requireObject(const Json& j) {
  // On a value that is not an object, find returns end(), and the error would report a missing key
  // instead of the wrong type.
  if (!j.is_object()) wrongType(j, "record", "an object");
}

template <class Json>
void decodeStream(const Json& j, PCMReceiveStreamDiagnostics& value) {
  requireObject(j);
  PCMReceiveStreamDiagnostics d;
  forEachStreamField(d, [&](std::string_view key, auto& member) { take(j, key, member); });
  value = d;
}

template <class Json>
void decodeAudio(const Json& j, PCMAudioDiagnostics& value) {
  requireObject(j);
  PCMAudioDiagnostics d;
  forEachAudioField(d, [&](std::string_view key, auto& member) { take(j, key, member); });
  value = std::move(d);
}

}  // namespace

PCMAudioDiagnostics PCMAudioDiagnostics::empty() {
  // A local static is initialised once, even when several threads make the first call together.
  static const PCMAudioDiagnostics record;
  return record;
}

void to_json(nlohmann::ordered_json& j, const PCMReceiveStreamDiagnostics& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  forEachStreamField(value, [&](std::string_view key, const auto& member) { put(out, key, member); });
  j = std::move(out);
}

void to_json(nlohmann::ordered_json& j, const PCMAudioDiagnostics& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  forEachAudioField(value, [&](std::string_view key, const auto& member) { put(out, key, member); });
  j = std::move(out);
}

// ordered_json and json are distinct library types, so each needs an overload; the shared
// templates keep their checks identical.
void from_json(const nlohmann::ordered_json& j, PCMReceiveStreamDiagnostics& value) { decodeStream(j, value); }
void from_json(const nlohmann::json& j, PCMReceiveStreamDiagnostics& value) { decodeStream(j, value); }
void from_json(const nlohmann::ordered_json& j, PCMAudioDiagnostics& value) { decodeAudio(j, value); }
void from_json(const nlohmann::json& j, PCMAudioDiagnostics& value) { decodeAudio(j, value); }

}  // namespace ardvex::engine

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ardvex {

// The codec of one audio stream. The case order is part of the wire format:
// the codec byte of an audio packet is the case index plus one.
enum class Codec : uint8_t { pcm, voice, opus, pcm16, pcm24 };

inline constexpr std::array<Codec, 5> kAllCodecs = {Codec::pcm, Codec::voice, Codec::opus, Codec::pcm16,
                                                    Codec::pcm24};

constexpr std::string_view rawValue(Codec codec) {
  switch (codec) {
    case Codec::pcm: return "pcm";
    case Codec::voice: return "voice";
    case Codec::opus: return "opus";
    case Codec::pcm16: return "pcm16";
    case Codec::pcm24: return "pcm24";
  }
  return "pcm";
}

constexpr std::optional<Codec> codecFromRawValue(std::string_view text) {
  for (Codec c : kAllCodecs) {
    if (rawValue(c) == text) return c;
  }
  return std::nullopt;
}

constexpr uint8_t wireCode(Codec codec) { return static_cast<uint8_t>(static_cast<uint8_t>(codec) + 1); }

constexpr std::optional<Codec> codecFromWireCode(uint8_t code) {
  if (code < 1 || code > kAllCodecs.size()) return std::nullopt;
  return kAllCodecs[code - 1];
}

constexpr bool isPCM(Codec codec) { return codec == Codec::pcm || codec == Codec::pcm16 || codec == Codec::pcm24; }

// JSON form: the raw text; any other text fails the decode (throws
// nlohmann::json::exception like every other strict decode here).
void to_json(nlohmann::json& j, Codec codec);
void from_json(const nlohmann::json& j, Codec& codec);

}  // namespace ardvex

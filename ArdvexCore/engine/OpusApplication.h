#pragma once

#include <cstdint>
#include <optional>

namespace ardvex::engine {

// The libopus application an encoder is made for; raw values are the
// library's OPUS_APPLICATION_* constants.
enum class OpusApplication : int32_t {
  voip = 2048,
  audio = 2049,
  lowDelay = 2051,
};

// Nothing for any value that is not one of the three.
std::optional<OpusApplication> opusApplicationFromRawValue(int32_t rawValue);

}  // namespace ardvex::engine

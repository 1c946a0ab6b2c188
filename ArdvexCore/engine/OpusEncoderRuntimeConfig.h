#pragma once

#include <cstdint>

namespace ardvex::engine {

// The settings last applied to one transmit channel's encoder; an encoder
// whose stored config equals the wanted one is used without a request.
struct OpusEncoderRuntimeConfig {
  int64_t bitratePerChannel = 0;
  bool fecEnabled = false;
  int32_t complexity = 0;

  friend bool operator==(const OpusEncoderRuntimeConfig&, const OpusEncoderRuntimeConfig&) = default;
};

}  // namespace ardvex::engine

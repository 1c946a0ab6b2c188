#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ArdvexApp/state/matching/codec/UDPMatchRecords.h"

namespace ardvex::app {

// The port-check backend's answer, read as the name-matching answers are
// (types checked, "ok" required, unknown members skipped). Pure; any thread.
struct PortCheckCodec {
  static constexpr size_t kMaxAnswerBytes = 16 * 1024;
  static constexpr const char* kDecodeFailurePrefix = "Port check answer could not be read: ";

  struct Decoded {
    std::optional<PortCheckResponse> value;
    std::string error;
  };
  static Decoded decode(std::string_view body);
};

}  // namespace ardvex::app

#pragma once

#include <stdexcept>
#include <string>

namespace ardvex::engine {

// The engine's one error: a device operation failed. The message is the
// whole user-facing text ("AudioDeviceStart failed: -50"). The device owner
// throws it too.
class PCMBridgeError : public std::runtime_error {
 public:
  enum class Kind { coreAudio };

  static PCMBridgeError coreAudio(std::string message) { return PCMBridgeError(Kind::coreAudio, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  const char* message() const noexcept { return what(); }

 private:
  PCMBridgeError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

}  // namespace ardvex::engine

#pragma once

#include <cstdint>

namespace ardvex::devices {

// The virtual device as the rest of the system knows it.
namespace ArdvexDriver {
inline constexpr const char* deviceUID = "local.ardvex.virtualaudio.device_v001";
inline constexpr const char* deviceName = "Ardvex Virtual Audio 128ch";
// What the engine and the ring carry on a side served by the virtual
// device, whatever the graph runs at: the pump follows the driver's own
// rate from its first pass on.
inline constexpr uint32_t channelCount = 128;
inline constexpr uint32_t sampleRate = 48000;
}  // namespace ArdvexDriver

// Which sides of the engine use the virtual device: `transmit` captures
// from it (the pump reads driverToApp), `receive` plays into it (the pump
// writes appToDriver).
struct ArdvexEngineFedActivation {
  bool transmit = false;
  bool receive = false;

  bool isActive() const { return transmit || receive; }
  bool operator==(const ArdvexEngineFedActivation&) const = default;
};

}  // namespace ardvex::devices

#pragma once

#include <cstdint>

namespace ardvex::devices {

// What the receive pump needs of the link to the virtual device: the
// application's side of the shared ring. `ArdvexDriverTransport` is the real
// one; tests give the pump a fake.
class DriverTransport {
 public:
  virtual ~DriverTransport() = default;

  // Called by the engine's control thread.
  virtual bool start() = 0;
  virtual void stop() = 0;

  // Called on the pump's thread only; never block.
  virtual uint32_t write(const float* frames, uint32_t frameCount, uint32_t channelCount, uint32_t sampleRate) = 0;
  virtual uint32_t read(float* frames, uint32_t frameCount, uint32_t channelCount) = 0;

  // Any thread. 0 while the ring is not mapped.
  virtual bool isConnected() const = 0;
  virtual uint32_t driverSampleRate() const = 0;
  virtual uint32_t driverBufferFrames() const = 0;
  virtual uint64_t driverWriteIndex() const = 0;
  virtual uint64_t appReadIndex() const = 0;
  virtual uint64_t appWriteIndex() const = 0;
  virtual uint64_t driverReadIndex() const = 0;
  virtual uint64_t underrunCount() const = 0;
};

}  // namespace ardvex::devices

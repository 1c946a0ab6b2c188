#pragma once

#include <mutex>

#include "ArdvexCore/devices/DriverTransport.h"
#include "ArdvexCore/devices/SharedAudioRingClient.h"

namespace ardvex::devices {

// The one link of the process to the virtual device: the shared ring
// client with production options, behind the interface the pump uses.
// Created on first use and kept for the life of the process.
//
// Several engines may share it (the multi-state harnesses run a few in one
// process): each start is one use, each stop gives one back, and the ring
// is mapped from the first use to the last, so that an engine's stop never
// unmaps a ring another engine's pump still moves. A stop without a use
// does nothing.
class ArdvexDriverTransport final : public DriverTransport {
 public:
  static ArdvexDriverTransport& shared();
  // A transport of its own (tests); shared() uses the production options.
  explicit ArdvexDriverTransport(SharedAudioRingClient::Options options) : client_(std::move(options)) {}

  bool start() override;
  void stop() override;
  // The starts not yet given back.
  int users() const;
  uint32_t write(const float* frames, uint32_t frameCount, uint32_t channelCount, uint32_t sampleRate) override {
    return client_.write(frames, frameCount, channelCount, sampleRate);
  }
  uint32_t read(float* frames, uint32_t frameCount, uint32_t channelCount) override {
    return client_.read(frames, frameCount, channelCount);
  }
  bool isConnected() const override { return client_.isConnected(); }
  uint32_t driverSampleRate() const override { return client_.sampleRate(); }
  uint32_t driverBufferFrames() const override { return client_.driverBufferFrames(); }
  uint64_t driverWriteIndex() const override { return client_.driverWriteIndex(); }
  uint64_t appReadIndex() const override { return client_.appReadIndex(); }
  uint64_t appWriteIndex() const override { return client_.appWriteIndex(); }
  uint64_t driverReadIndex() const override { return client_.driverReadIndex(); }
  uint64_t underrunCount() const override { return client_.underrunCount(); }

 private:
  ArdvexDriverTransport() = default;
  SharedAudioRingClient client_;
  mutable std::mutex mutex_;  // guards users_ and orders the client's start and stop
  int users_ = 0;
};

}  // namespace ardvex::devices

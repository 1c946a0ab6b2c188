#pragma once

// A fake of the virtual device's shared ring for engine-fed tests: no
// broker, no shared memory, a gate to hold the pump inside a pass.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ArdvexCore/devices/DriverTransport.h"

namespace ardvex::devices::test {

// The shared ring as the engine sees it. Its "mapping" is heap memory that
// exists only between start and stop, so a pass that outlived the stop
// would touch freed memory (ASan) or race the stop (TSan). A gate can hold
// the pump inside its next read or write.
class FakeRingTransport final : public DriverTransport {
 public:
  bool start() override {
    starts.fetch_add(1);
    if (!startSucceeds.load()) return false;
    std::lock_guard lock(mutex_);
    if (!mapping_) mapping_ = std::make_unique<float[]>(kMappedFloats);
    mapped_.store(mapping_.get(), std::memory_order_release);
    return true;
  }
  void stop() override {
    stops.fetch_add(1);
    mapped_.store(nullptr, std::memory_order_release);
    std::lock_guard lock(mutex_);
    mapping_.reset();
  }
  uint32_t write(const float* frames, uint32_t frameCount, uint32_t channelCount, uint32_t) override {
    holdAtGate();
    float* ring = mapped_.load(std::memory_order_acquire);
    if (ring == nullptr) return 0;
    std::copy_n(frames, std::min<size_t>(size_t{frameCount} * channelCount, kMappedFloats), ring);
    return frameCount;
  }
  uint32_t read(float* frames, uint32_t frameCount, uint32_t channelCount) override {
    holdAtGate();
    const float* ring = mapped_.load(std::memory_order_acquire);
    if (ring == nullptr) return 0;
    std::copy_n(ring, std::min<size_t>(size_t{frameCount} * channelCount, kMappedFloats), frames);
    readIndex_.fetch_add(frameCount);
    return frameCount;
  }
  bool isConnected() const override { return mapped_.load() != nullptr; }
  uint32_t driverSampleRate() const override { return driverRate.load(); }
  uint32_t driverBufferFrames() const override { return 256; }
  uint64_t driverWriteIndex() const override { return 1u << 20; }  // always a ring's worth ahead
  uint64_t appReadIndex() const override { return readIndex_.load(); }
  uint64_t appWriteIndex() const override { return 0; }
  uint64_t driverReadIndex() const override { return 0; }
  uint64_t underrunCount() const override { return 0; }

  // The next read or write waits inside until release; waitInPass returns
  // once one does.
  void armGate() {
    std::lock_guard lock(gateMutex_);
    gateArmed_ = true;
    inPass_ = false;
  }
  bool waitInPass() {
    std::unique_lock lock(gateMutex_);
    return gateChanged_.wait_for(lock, std::chrono::seconds(30), [&] { return inPass_; });
  }
  void releaseGate() {
    std::lock_guard lock(gateMutex_);
    gateArmed_ = false;
    gateChanged_.notify_all();
  }

  std::atomic<bool> startSucceeds{true};
  std::atomic<uint32_t> driverRate{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  static constexpr size_t kMappedFloats = 128 * 4096;

  void holdAtGate() {
    std::unique_lock lock(gateMutex_);
    if (!gateArmed_) return;
    inPass_ = true;
    gateChanged_.notify_all();
    gateChanged_.wait(lock, [&] { return !gateArmed_; });
  }

  std::mutex mutex_;
  std::unique_ptr<float[]> mapping_;
  std::atomic<float*> mapped_{nullptr};
  std::atomic<uint64_t> readIndex_{0};
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  bool gateArmed_ = false;
  bool inPass_ = false;
};

}  // namespace ardvex::devices::test

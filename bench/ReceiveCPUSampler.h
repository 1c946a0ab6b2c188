#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace ardvex::bench {

// CPU time of the calling thread, in nanoseconds.
inline uint64_t threadCPUNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Measures the receive thread's CPU per delivered datagram from inside the
// owner's callback: every 256th delivery reads the thread's CPU clock, and
// the cost is the CPU between the first and the last sample over the
// deliveries between them. Reading the clock on every datagram would add
// its own cost to what is measured.
class ReceiveCPUSampler {
 public:
  // Called on the receive thread, once per delivered datagram.
  void onDelivery() {
    const uint64_t count = received_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (count % kSampleEvery != 0) return;
    const uint64_t cpu = threadCPUNanos();
    if (firstCount_.load(std::memory_order_relaxed) == 0) {
      firstCPU_.store(cpu, std::memory_order_relaxed);
      firstCount_.store(count, std::memory_order_relaxed);
    }
    lastCPU_.store(cpu, std::memory_order_relaxed);
    lastCount_.store(count, std::memory_order_relaxed);
  }

  uint64_t received() const { return received_.load(std::memory_order_acquire); }

  // Nothing until two samples lie apart.
  std::optional<double> nanosPerDatagram() const {
    const uint64_t sampled = lastCount_.load() - firstCount_.load();
    if (sampled == 0) return std::nullopt;
    return static_cast<double>(lastCPU_.load() - firstCPU_.load()) / static_cast<double>(sampled);
  }

 private:
  static constexpr uint64_t kSampleEvery = 256;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> firstCPU_{0}, firstCount_{0}, lastCPU_{0}, lastCount_{0};
};

}  // namespace ardvex::bench

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::transport::testing {

// Allocations on a transport's receive thread while it delivers the audio
// datagrams from sequence `first` to sequence `last` (or the loss reports
// whose stream IDs run so): the counter is made and read in the callback,
// on that thread. The callbacks installed here allocate nothing; the ones
// they replace (the recorder's) would.
class ReceiveThreadAllocations {
 public:
  ReceiveThreadAllocations(NativeDirectTransport& transport, uint32_t first, uint32_t last)
      : first_(first), last_(last) {
    transport.onPacketWithEndpoint = [this](const wire::NativeAudioPacket& packet, std::optional<std::string_view>) {
      delivered(packet.sequenceNumber());
    };
    transport.onNACKMessage = [this](const wire::NativeNACKMessage& message, std::optional<std::string_view>) {
      if (message.missingSequences.size() > longestLossReport_.load()) {
        longestLossReport_.store(message.missingSequences.size());
      }
      delivered(message.streamID);
    };
    transport.onAudioEndpointChangedForStream = [this](uint32_t, const std::string&) { sourceChanges_.fetch_add(1); };
    transport.onSTUNResponse = [this](std::span<const uint8_t>) { markers_.fetch_add(1); };
    transport.onReceiveDrained = [this] { drains_.fetch_add(1); };
  }

  // -1 until the last datagram was delivered.
  int64_t counted() const { return counted_.load(); }
  // Delivered out of order while counting: rebuilt from parity.
  int rebuiltWhileCounting() const { return rebuiltWhileCounting_.load(); }
  int sourceChanges() const { return sourceChanges_.load(); }
  size_t longestLossReport() const { return longestLossReport_.load(); }

  bool waitForDelivered(int count) const {
    return waitUntil([&] { return delivered_.load() >= count; });
  }
  bool waitForMarkers(int count) const {
    return waitUntil([&] { return markers_.load() >= count; });
  }

 private:
  template <class Predicate>
  static bool waitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  void delivered(uint32_t sequence) {
    if (sequence == first_) counter_ = std::make_unique<test::AllocationCounter>();
    if (counter_ && sequence < highest_.load()) rebuiltWhileCounting_.fetch_add(1);
    if (sequence == last_ && counter_) {
      counted_.store(static_cast<int64_t>(counter_->count()));
      counter_.reset();
    }
    if (sequence > highest_.load()) highest_.store(sequence);
    delivered_.fetch_add(1);
  }

  const uint32_t first_;
  const uint32_t last_;
  std::unique_ptr<test::AllocationCounter> counter_;  // receive thread only
  std::atomic<uint32_t> highest_{0};
  std::atomic<int> delivered_{0};
  std::atomic<int> rebuiltWhileCounting_{0};
  std::atomic<int> sourceChanges_{0};
  std::atomic<int> markers_{0};
  std::atomic<int> drains_{0};
  std::atomic<size_t> longestLossReport_{0};
  std::atomic<int64_t> counted_{-1};
};

}  // namespace ardvex::transport::testing

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ArdvexApp/state/StreamCoalescer.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "ArdvexCore/wire/NativeLevelMessage.h"

// The coalescers between the realtime producers and the GUI thread's 0.1 s
// metrics tick. Records run on the transport's receive thread (packets,
// levels) and the engine's meter callback (local levels); they allocate
// nothing and never wait (see StreamCoalescer). Drains run on the GUI thread.
namespace ardvex::app {

// What the statistics read of a received packet. Copied out of the packet so
// the coalescer never holds its pooled samples.
struct PacketMetric {
  uint32_t streamID = 0;
  uint32_t sequenceNumber = 0;
  int64_t sampleRate = 0;
  bool sampleRateMismatch = false;
  uint16_t frameCount = 0;
  int64_t channelOffset = 0;
  int64_t payloadChannelCount = 0;

  static PacketMetric of(const wire::NativeAudioPacket& packet);
  bool operator==(const PacketMetric&) const = default;
};

// The sequence numbers already seen of one stream: at most 512, then it
// starts over from the newest. Open addressing over 1024 fixed entries, so
// inserting never allocates and probes stay short at half load.
class SequenceNumberSet {
 public:
  static constexpr size_t kLimit = 512;
  // True when `sequence` was not in the set (it is now).
  bool insert(uint32_t sequence);
  bool contains(uint32_t sequence) const;
  size_t size() const { return count_; }
  void clear();

 private:
  static constexpr size_t kCapacity = 1024;
  size_t probeStart(uint32_t sequence) const;
  std::array<uint32_t, kCapacity> values_{};
  std::array<uint64_t, kCapacity / 64> used_{};
  size_t count_ = 0;
};

struct PacketMetricPolicy {
  using Entry = PacketMetric;
  using State = SequenceNumberSet;
  // Only a sequence number new to its stream replaces the kept packet.
  static bool accept(State& seen, const Entry& incoming);
  static void merge(Entry& pending, const Entry& incoming) { pending = incoming; }
};

struct LevelMessagePolicy {
  using Entry = wire::NativeLevelMessage;
  struct State {};
  static bool accept(State&, const Entry&) { return true; }
  // Element-wise peak of the pending and incoming levels, with the incoming
  // message's stream, sequence number and rate.
  static void merge(Entry& pending, const Entry& incoming);
};

class PacketMetricCoalescer : public StreamCoalescer<PacketMetricPolicy> {
 public:
  // Receive thread.
  void record(const wire::NativeAudioPacket& packet) {
    auto metric = PacketMetric::of(packet);
    StreamCoalescer::record(metric.streamID, metric);
  }
  void record(const PacketMetric& metric) { StreamCoalescer::record(metric.streamID, metric); }
};

class LevelMessageCoalescer : public StreamCoalescer<LevelMessagePolicy> {
 public:
  // Receive thread.
  void record(const wire::NativeLevelMessage& message) { StreamCoalescer::record(message.streamID, message); }
};

// The local meters: one merged array of at most 128 levels, in place.
class LocalMeterCoalescer {
 public:
  static constexpr size_t kChannels = 128;

  // The engine's meter callback: element-wise peak with what is pending
  // (a shorter pending array counts as zeros beyond its end; an empty
  // incoming array changes nothing once something is pending). Levels
  // beyond 128 are ignored.
  void record(std::span<const float> levels);
  // GUI thread: the pending levels, valid until the next drain, or nothing.
  std::optional<std::span<const float>> drain();
  void clear();
  uint64_t skippedWhileLocked() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  struct Levels {
    std::array<float, kChannels> values{};
    size_t count = 0;
    bool present = false;
  };
  native::RealtimeMutex mutex_;
  std::array<Levels, 2> buffers_{};
  Levels* pending_ = &buffers_[0];
  Levels* drained_ = &buffers_[1];
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace ardvex::app

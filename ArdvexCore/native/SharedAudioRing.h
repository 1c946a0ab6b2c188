#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ardvex::native {

// The shared memory between the application and the virtual device: two
// single-writer rings of 16384 frames x 128 float channels, one for each
// direction, in one 32 MiB region. Little-endian; every index is a frame
// counter that only grows, and only the slot number is masked.
//
//   0x000000 u32  magic 0x0D11C0DE                       (application, at creation)
//   0x000004      20 reserved bytes
//   0x000018 u32  driverBufferFrames, 0 = not reported  (device)
//   0x00001C u32  driverGeneration                      (device; a change re-primes the app's reader)
//   0x000020      0x200010 reserved bytes
//   0x200030      appToDriver ring header, then its slots
//   0xA00048      driverToApp ring header, then its slots
//   0x1200060     to the end: reserved, never written
//
// Each ring header:
//   +0x00 u32 sampleRate (Hz)   +0x04 u32 second word (appToDriver: channels)
//   +0x08 u64 writeIndex        +0x10 u64 readIndex   +0x18 slots
// A slot is one frame: 128 interleaved floats (512 bytes); channels beyond
// the stream's count are 0.0.
//
// Each side writes its slots with plain stores and then publishes its
// writeIndex with a release store; the other side loads that index with
// acquire before touching the slots. The header words are accessed as
// relaxed atomics where a plain load would do: the other process writes
// them concurrently.
namespace SharedAudioRingLayout {
inline constexpr size_t kBytes = 33554432;
inline constexpr uint32_t kMagic = 0x0D11C0DE;
inline constexpr uint32_t kDefaultSampleRate = 48000;

inline constexpr size_t kMagicOffset = 0x000000;
inline constexpr size_t kDriverBufferFramesOffset = 0x000018;
inline constexpr size_t kDriverGenerationOffset = 0x00001C;
inline constexpr size_t kAppToDriverOffset = 0x200030;
inline constexpr size_t kDriverToAppOffset = 0xA00048;
// Bytes zeroed at creation: everything up to the end of the second ring.
inline constexpr size_t kZeroedBytes = 0x1200060;

inline constexpr size_t kSampleRateField = 0x00;
inline constexpr size_t kSecondWordField = 0x04;
inline constexpr size_t kWriteIndexField = 0x08;
inline constexpr size_t kReadIndexField = 0x10;
inline constexpr size_t kSlotsField = 0x18;

inline constexpr uint32_t kChannels = 128;
inline constexpr uint64_t kSlotCount = 16384;
inline constexpr uint64_t kSlotMask = kSlotCount - 1;
inline constexpr size_t kSlotBytes = kChannels * sizeof(float);

static_assert(kDriverToAppOffset == kAppToDriverOffset + kSlotsField + kSlotCount * kSlotBytes);
static_assert(kZeroedBytes == kDriverToAppOffset + kSlotsField + kSlotCount * kSlotBytes);
static_assert(kZeroedBytes <= kBytes);
static_assert((kAppToDriverOffset + kWriteIndexField) % 8 == 0 && (kDriverToAppOffset + kWriteIndexField) % 8 == 0);
}  // namespace SharedAudioRingLayout

enum class SharedRingDirection { appToDriver, driverToApp };

// Typed access to a mapped region; copies freely, owns nothing. The caller
// keeps the mapping alive while a view is in use.
class SharedAudioRingView {
 public:
  explicit SharedAudioRingView(std::byte* base) noexcept : base_(base) {}

  std::byte* base() const noexcept { return base_; }

  std::atomic_ref<uint32_t> magic() const noexcept { return u32(SharedAudioRingLayout::kMagicOffset); }
  std::atomic_ref<uint32_t> driverBufferFrames() const noexcept {
    return u32(SharedAudioRingLayout::kDriverBufferFramesOffset);
  }
  std::atomic_ref<uint32_t> driverGeneration() const noexcept {
    return u32(SharedAudioRingLayout::kDriverGenerationOffset);
  }
  std::atomic_ref<uint32_t> sampleRate(SharedRingDirection direction) const noexcept {
    return u32(ring(direction) + SharedAudioRingLayout::kSampleRateField);
  }
  // appToDriver: the channel count of the last write.
  std::atomic_ref<uint32_t> secondWord(SharedRingDirection direction) const noexcept {
    return u32(ring(direction) + SharedAudioRingLayout::kSecondWordField);
  }
  std::atomic_ref<uint64_t> writeIndex(SharedRingDirection direction) const noexcept {
    return u64(ring(direction) + SharedAudioRingLayout::kWriteIndexField);
  }
  std::atomic_ref<uint64_t> readIndex(SharedRingDirection direction) const noexcept {
    return u64(ring(direction) + SharedAudioRingLayout::kReadIndexField);
  }
  // The 128 floats of the slot that holds frame counter `frame`.
  float* slot(SharedRingDirection direction, uint64_t frame) const noexcept {
    size_t offset = ring(direction) + SharedAudioRingLayout::kSlotsField +
                    static_cast<size_t>(frame & SharedAudioRingLayout::kSlotMask) * SharedAudioRingLayout::kSlotBytes;
    return reinterpret_cast<float*>(base_ + offset);
  }

  // What the creator does once, before anyone else sees the region: zero
  // everything up to the end of the second ring, then write the magic and
  // the appToDriver rate 48000.
  void initialise() const noexcept {
    std::memset(base_, 0, SharedAudioRingLayout::kZeroedBytes);
    magic().store(SharedAudioRingLayout::kMagic, std::memory_order_relaxed);
    sampleRate(SharedRingDirection::appToDriver)
        .store(SharedAudioRingLayout::kDefaultSampleRate, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t ring(SharedRingDirection direction) noexcept {
    return direction == SharedRingDirection::appToDriver ? SharedAudioRingLayout::kAppToDriverOffset
                                                         : SharedAudioRingLayout::kDriverToAppOffset;
  }
  std::atomic_ref<uint32_t> u32(size_t offset) const noexcept {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
  }
  std::atomic_ref<uint64_t> u64(size_t offset) const noexcept {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + offset));
  }

  std::byte* base_;
};

}  // namespace ardvex::native

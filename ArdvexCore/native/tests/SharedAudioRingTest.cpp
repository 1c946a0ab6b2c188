/*
 * Pins the shared ring's binary layout to literal byte offsets, so that a moved or resized field
 * fails a test even when the view still agrees with itself. Both tests lay a view over an
 * over-aligned heap block prefilled with a pattern and call initialise first. One then stores
 * through the view's accessors and reads the raw bytes back; the other scans what initialise
 * itself wrote and left alone.
 */
#include "ArdvexCore/native/SharedAudioRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ardvex::native {
namespace {

using namespace SharedAudioRingLayout;

struct Region {
  // Over-aligned like a mapping, filled with a pattern that zeroing must undo.
  Region() : storage(new (std::align_val_t(64)) std::byte[kBytes]) { std::memset(storage.get(), 0xA5, kBytes); }
  // Memory from the aligned new[] has to go back through the aligned delete[] with the same
  // alignment, which unique_ptr's default deleter would not use here.
  struct Free {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<std::byte[], Free> storage;
  std::byte* base() const { return storage.get(); }
};

// Takes the byte at the lowest address as the least significant, whatever the host's byte order:
// 80 00 00 00 gives 0x80. The width may be at most 8, or the shift would exceed 64 bits.
uint64_t littleEndianAt(const std::byte* base, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(base[offset + i]) << (8 * i);
  return value;
}

TEST(SharedAudioRing, FieldsSitAtTheirByteOffsets) {
  Region region;
  SharedAudioRingView ring(region.base());
  ring.initialise();
  // Each field gets a different value, so two fields that traded places cannot pass. The magic and
  // the appToDriver rate are not stored here; their expected values come from initialise.
  ring.driverBufferFrames().store(0x11223344);
  ring.driverGeneration().store(0x55667788);
  ring.secondWord(SharedRingDirection::appToDriver).store(0x00000080);
  ring.writeIndex(SharedRingDirection::appToDriver).store(0x0102030405060708);
  ring.readIndex(SharedRingDirection::appToDriver).store(0x1112131415161718);
  ring.sampleRate(SharedRingDirection::driverToApp).store(44100);
  ring.secondWord(SharedRingDirection::driverToApp).store(0x0BADF00D);
  ring.writeIndex(SharedRingDirection::driverToApp).store(0x2122232425262728);
  ring.readIndex(SharedRingDirection::driverToApp).store(0x3132333435363738);

  struct Field {
    const char* name;
    size_t offset;
    size_t width;
    uint64_t value;
  };
  // The second header starts right where the first ring's slots end: 0x200048 + 16384 * 512 =
  // 0xA00048.
  const Field fields[] = {
      {"magic", 0x000000, 4, 0x0D11C0DE},
      {"driverBufferFrames", 0x000018, 4, 0x11223344},
      {"driverGeneration", 0x00001C, 4, 0x55667788},
      {"appToDriver sampleRate", 0x200030, 4, 48000},
      {"appToDriver channels", 0x200034, 4, 0x80},
      {"appToDriver writeIndex", 0x200038, 8, 0x0102030405060708},
      {"appToDriver readIndex", 0x200040, 8, 0x1112131415161718},
      {"driverToApp sampleRate", 0xA00048, 4, 44100},
      {"driverToApp second word", 0xA0004C, 4, 0x0BADF00D},
      {"driverToApp writeIndex", 0xA00050, 8, 0x2122232425262728},
      {"driverToApp readIndex", 0xA00058, 8, 0x3132333435363738},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    EXPECT_EQ(littleEndianAt(region.base(), field.offset, field.width), field.value);
  }

  // Slot n of a ring is frame counter n & 0x3FFF, 512 bytes each.
  struct Slot {
    SharedRingDirection direction;
    uint64_t frame;
    size_t offset;
  };
  // Frame 16384 wraps to slot 0. The largest 64-bit counter lands in slot 16383, so a counter
  // overflowing to 0 still moves on to the next slot in order.
  const Slot slots[] = {
      {SharedRingDirection::appToDriver, 0, 0x200048},
      {SharedRingDirection::appToDriver, 1, 0x200048 + 512},
      {SharedRingDirection::appToDriver, 16383, 0x200048 + 16383 * 512},
      {SharedRingDirection::appToDriver, 16384, 0x200048},
      {SharedRingDirection::driverToApp, 0, 0xA00060},
      {SharedRingDirection::driverToApp, 0xFFFFFFFFFFFFFFFF, 0xA00060 + 16383 * 512},
  };
  for (const Slot& slot : slots) {
    SCOPED_TRACE(slot.frame);
    EXPECT_EQ(reinterpret_cast<std::byte*>(ring.slot(slot.direction, slot.frame)) - region.base(),
              static_cast<ptrdiff_t>(slot.offset));
  }
}

TEST(SharedAudioRing, InitialiseZeroesBothRingsAndLeavesTheTailAlone) {
  Region region;
  SharedAudioRingView(region.base()).initialise();
  size_t nonZero = 0;
  // Counting the stray bytes and checking once keeps a failure to one message instead of one per
  // byte.
  for (size_t i = 0; i < kZeroedBytes; ++i) {
    bool field = i < 4 || (i >= 0x200030 && i < 0x200034);  // magic and the 48000 rate
    if (!field && region.base()[i] != std::byte{0}) ++nonZero;
  }
  EXPECT_EQ(nonZero, 0u);
  EXPECT_EQ(littleEndianAt(region.base(), 0, 4), 0x0D11C0DEu);
  EXPECT_EQ(littleEndianAt(region.base(), 0x200030, 4), 48000u);
  // The reserved tail is never written at creation.
  EXPECT_EQ(region.base()[kZeroedBytes], std::byte{0xA5});
  // The first tail byte catches zeroing that runs slightly too far, the last one zeroing of the
  // whole region.
  EXPECT_EQ(region.base()[kBytes - 1], std::byte{0xA5});
}

}  // namespace
}  // namespace ardvex::native

/*
 * Checks that ByteReader reads back what ByteWriter wrote in either byte order, and that running
 * out of room sets a lasting failure state instead of touching bytes outside the buffer.
 */
#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"

#include <array>

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

TEST(ByteReaderTest, RoundTripsBothByteOrders) {
  std::array<uint8_t, 32> buffer{};
  ByteWriter w(buffer);
  w.u16le(0x1234);
  w.u32be(0xA1B2C3D4);
  w.f64le(-1.5);
  w.u8(7);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(buffer[0], 0x34);
  EXPECT_EQ(buffer[2], 0xA1);

  ByteReader r(w.written());
  EXPECT_EQ(r.u16le(), 0x1234);
  EXPECT_EQ(r.u32be(), 0xA1B2C3D4u);
  EXPECT_EQ(r.f64le(), -1.5);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_TRUE(r.atEnd());
}

TEST(ByteReaderTest, ShortReadFailsAndStaysFailed) {
  const uint8_t bytes[3] = {1, 2, 3};
  ByteReader r(bytes);
  // Four bytes are wanted and three exist, so the result is 0. The later one-byte reads would fit,
  // but fail as well.
  EXPECT_EQ(r.u32le(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);
  EXPECT_TRUE(r.bytes(1).empty());
}

TEST(ByteReaderTest, WriterRefusesOverflowWithoutWriting) {
  std::array<uint8_t, 3> buffer{9, 9, 9};
  ByteWriter w(buffer);
  w.u16le(0xFFFF);
  // One byte is left for a two-byte value; the write is refused whole, so the last byte keeps its
  // 9.
  w.u16le(0x0101);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buffer[2], 9);
}

}  // namespace
}  // namespace ardvex::wire

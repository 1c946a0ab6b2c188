/*
 * Checks the byte arithmetic of a 256-element field against slowMul, which works without tables.
 * The tests build on one another: first the exp and log tables, then products and inverses over
 * all byte values, then the bulk mulAdd kernels. When several fail together, start with the
 * tables.
 */
#include "ArdvexCore/wire/ArdvexGaloisField.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

using GF = ArdvexGaloisField;

// Carry-less multiplication reduced by 0x11D, computed bit by bit: an
// independent reference that shares nothing with the tables.
uint8_t slowMul(uint8_t a, uint8_t b) {
  // x holds a times 2 to the power of bit and needs more than 8 bits, because the carry into bit 8
  // triggers the reduction. For example 0x80 doubled is 0x100, which becomes 0x100 ^ 0x11D = 0x1D.
  unsigned x = a;
  unsigned result = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) result ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(result);
}

TEST(ArdvexGaloisFieldTest, TablesMatchTheKnownStartAndWrap) {
  const auto& exp = GF::expTable();
  const uint8_t start[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1D, 0x3A};
  for (size_t i = 0; i < sizeof start; ++i) EXPECT_EQ(exp[i], start[i]) << i;
  // Doubling 0x8E gives 0x11C, and 0x11C ^ 0x11D = 1, so the powers start again at index 255.
  EXPECT_EQ(exp[254], 0x8E);
  // The repeated part lets a sum of two logs, at most 254 + 254 = 508, index the table without a
  // modulo.
  for (int i = 255; i < 512; ++i) EXPECT_EQ(exp[i], exp[i - 255]) << i;
  const auto& log = GF::logTable();
  for (int i = 0; i < 255; ++i) EXPECT_EQ(log[exp[i]], i) << i;
  // Zero has no logarithm, and this entry equals log[1], so the table alone cannot tell 0 from 1.
  EXPECT_EQ(log[0], 0);
}

TEST(ArdvexGaloisFieldTest, ProductAndInverseAgreeWithTheFieldDefinition) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(GF::mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                slowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
          << a << " * " << b;
    }
    if (a != 0) {
      EXPECT_EQ(GF::mul(static_cast<uint8_t>(a), GF::inv(static_cast<uint8_t>(a))), 1) << a;
    }
  }
}

// Every kernel must give the scalar bytes for every coefficient, for lengths
// that leave tails after 16- and 32-byte steps and at unaligned addresses.
TEST(ArdvexGaloisFieldTest, EveryKernelGivesTheReferenceBytes) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> src(300);
  std::vector<uint8_t> base(300);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  for (auto& b : base) b = static_cast<uint8_t>(rng());
  for (GF::Kernel kernel : {GF::Kernel::scalar, GF::Kernel::ssse3, GF::Kernel::avx2}) {
    // A kernel this machine cannot run is skipped, so a pass covers only the kernels available
    // here.
    if (!GF::kernelAvailable(kernel)) continue;
    SCOPED_TRACE(static_cast<int>(kernel));
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 100u, 257u}) {
      for (size_t offset : {0u, 1u, 3u}) {
        for (int c = 0; c < 256; ++c) {
          // mulAdd adds into its destination, so each coefficient needs a fresh copy of base. The
          // offset shifts the source address; the largest case ends at 3 + 257 = 260, within the
          // 300 bytes.
          std::vector<uint8_t> dst(base.begin() + offset, base.begin() + offset + length);
          std::span<const uint8_t> in(src.data() + offset, length);
          GF::mulAdd(kernel, dst, in, static_cast<uint8_t>(c));
          for (size_t i = 0; i < length; ++i) {
            ASSERT_EQ(dst[i], base[offset + i] ^ slowMul(static_cast<uint8_t>(c), in[i]))
                << "length " << length << " offset " << offset << " c " << c << " byte " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace ardvex::wire

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ardvex::wire {

// Byte arithmetic in GF(2^8) with the reducing polynomial
// x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and generator 2. Both peers must use
// exactly this field: parity computed in any other one is noise to the
// receiver.
//
// The tables are built once, on first use, behind a function-local static
// (thread-safe initialisation) and are read-only afterwards, so every
// function here may be called from any thread, the realtime ones included.
class ArdvexGaloisField {
 public:
  static constexpr unsigned kPolynomial = 0x11D;

  // exp[i] = 2^i for i = 0 ... 254, repeated for i = 255 ... 511 so that
  // exp[log a + log b] needs no reduction.
  static const std::array<uint8_t, 512>& expTable();
  // log[exp[i]] = i; log[0] is 0 and never used for a product.
  static const std::array<uint8_t, 256>& logTable();

  static uint8_t mul(uint8_t a, uint8_t b);
  // a must not be 0.
  static uint8_t inv(uint8_t a);

  // The region kernels. `best` is the fastest one this processor runs; the
  // others stay callable so tests can hold every path to the scalar bytes.
  enum class Kernel { scalar, ssse3, avx2 };
  static Kernel bestKernel();
  static bool kernelAvailable(Kernel kernel);

  // dst[i] ^= c * src[i] for every i; dst and src have the same length and
  // do not overlap. c = 0 leaves dst alone, c = 1 is a plain XOR.
  static void mulAdd(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c);
  static void mulAdd(Kernel kernel, std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c);
};

}  // namespace ardvex::wire

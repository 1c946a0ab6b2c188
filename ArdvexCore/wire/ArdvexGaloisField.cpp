/*
 * Multiplies single bytes and whole regions in GF(2^8), with every table derived from one exponent
 * and logarithm pair. Single products add logarithms; region products use a full row of products
 * or, on x86, two 16-entry shuffles per vector. mulAdd settles the factors 0 and 1 itself and then
 * dispatches to a kernel, by default the best one, detected once. The wide kernels hand their
 * tails to narrower ones, so any length is covered.
 */
#include "ArdvexCore/wire/ArdvexGaloisField.h"

#include <cassert>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ARDVEX_GF_X86 1
#endif

namespace ardvex::wire {
namespace {

struct Tables {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  // Full product table, product[c][x] = c * x: one lookup per byte in the
  // scalar kernel. 64 KiB, so it stays in L2 while a group is coded.
  std::array<std::array<uint8_t, 256>, 256> product{};
  // Nibble tables for the shuffle kernels: c * x = low[c][x & 15] ^ high[c][x >> 4],
  // because multiplication by c is linear over GF(2).
  alignas(32) std::array<std::array<uint8_t, 16>, 256> low{};
  alignas(32) std::array<std::array<uint8_t, 16>, 256> high{};

  // The order matters, as each step reads the one before: exp and log, the repeated part of exp,
  // the products, then the nibble tables.
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Brings a degree-8 result back into a byte: 0x80 doubles to 0x100, and 0x100 ^ 0x11D =
      // 0x1D.
      if (x & 0x100) x ^= ArdvexGaloisField::kPolynomial;
    }
    // The largest sum of two logarithms is 254 + 254 = 508, which still falls inside the table.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        // Zero has no logarithm. Since log[0] is 0, dropping this case would make 0 * b come out
        // as b.
        product[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
      }
      for (int n = 0; n < 16; ++n) {
        low[a][n] = product[a][n];
        // Entry n holds a * (n << 4), so a * 0x53 is low[a][3] ^ high[a][5].
        high[a][n] = product[a][n << 4];
      }
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

void mulAddScalar(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  const uint8_t* row = tables().product[c].data();
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

// Addition in this field is XOR, so this is the c = 1 case. memcpy makes the 8-byte loads valid at
// any alignment, and byte order does not matter because XOR never carries between bytes.
void xorRegion(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

#ifdef ARDVEX_GF_X86
// The target attribute enables SSSE3 for this function alone, so the rest of the file can be built
// for processors without it. Call it only where the processor has SSSE3.
__attribute__((target("ssse3"))) void mulAddSsse3(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  const Tables& t = tables();
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low[c].data()));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high[c].data()));
  const __m128i mask = _mm_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i pl = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
    // The shift works on 64-bit lanes, so bits of the neighbouring byte land in each upper nibble.
    // The mask removes them; it also keeps bit 7 of every index clear, because a set bit 7 makes
    // the shuffle return 0.
    const __m128i ph = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, _mm_xor_si128(pl, ph)));
  }
  if (i < n) mulAddScalar(dst + i, src + i, n - i, c);
}

__attribute__((target("avx2"))) void mulAddAvx2(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  const Tables& t = tables();
  // The AVX2 shuffle looks up within each 128-bit half separately, so both halves need their own
  // copy of the table.
  const __m256i lo =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low[c].data())));
  const __m256i hi =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high[c].data())));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i pl = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
    const __m256i ph = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, _mm256_xor_si256(pl, ph)));
  }
  // For 60 bytes, 32 are done above, 16 by the SSSE3 loop and the last 12 by the scalar one.
  // Processors with AVX2 also have SSSE3.
  if (i < n) mulAddSsse3(dst + i, src + i, n - i, c);
}
#endif

ArdvexGaloisField::Kernel detectKernel() {
#ifdef ARDVEX_GF_X86
  // Required before __builtin_cpu_supports when this runs ahead of static constructors; repeating
  // it does no harm.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return ArdvexGaloisField::Kernel::avx2;
  if (__builtin_cpu_supports("ssse3")) return ArdvexGaloisField::Kernel::ssse3;
#endif
  return ArdvexGaloisField::Kernel::scalar;
}

}  // namespace

const std::array<uint8_t, 512>& ArdvexGaloisField::expTable() { return tables().exp; }
const std::array<uint8_t, 256>& ArdvexGaloisField::logTable() { return tables().log; }

uint8_t ArdvexGaloisField::mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return t.exp[t.log[a] + t.log[b]];
}

uint8_t ArdvexGaloisField::inv(uint8_t a) {
  assert(a != 0);
  const Tables& t = tables();
  // The exponents of a and its inverse add up to 255, where exp is 1 again. For a = 2 this reads
  // exp[254] = 0x8E, and 2 * 0x8E = 0x11C, reduced to 1. For a = 1 it reads exp[255], in the
  // repeated part.
  return t.exp[255 - t.log[a]];
}

ArdvexGaloisField::Kernel ArdvexGaloisField::bestKernel() {
  static const Kernel kernel = detectKernel();
  return kernel;
}

bool ArdvexGaloisField::kernelAvailable(Kernel kernel) {
  switch (kernel) {
    case Kernel::scalar: return true;
    // Detection reports only the widest kernel, so avx2 implies this one as well.
    case Kernel::ssse3: return bestKernel() != Kernel::scalar;
    case Kernel::avx2: return bestKernel() == Kernel::avx2;
  }
  return false;
}

void ArdvexGaloisField::mulAdd(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c) {
  mulAdd(bestKernel(), dst, src, c);
}

void ArdvexGaloisField::mulAdd(Kernel kernel, std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c) {
  // The length is taken from dst alone, so a shorter src would be read past its end.
  assert(dst.size() == src.size());
  assert(kernelAvailable(kernel));
  const size_t n = dst.size();
  if (c == 0 || n == 0) return;
  if (c == 1) {
    xorRegion(dst.data(), src.data(), n);
    return;
  }
  switch (kernel) {
#ifdef ARDVEX_GF_X86
    case Kernel::avx2: mulAddAvx2(dst.data(), src.data(), n, c); return;
    case Kernel::ssse3: mulAddSsse3(dst.data(), src.data(), n, c); return;
#else
    case Kernel::avx2:
    case Kernel::ssse3:
#endif
    case Kernel::scalar: mulAddScalar(dst.data(), src.data(), n, c); return;
  }
}

}  // namespace ardvex::wire

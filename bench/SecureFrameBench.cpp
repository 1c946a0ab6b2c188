// v2 session-frame seal and open against raw OpenSSL EVP AES-256-GCM on the
// same sizes with an already-keyed context: the cost of our framing, nonce
// building and per-thread context lookup over the cipher itself. The
// "allocs/datagram" counter counts C++ and OpenSSL heap allocations made
// inside the timed loop. Beside them, the session replay window's check of
// every opened frame, in order and reordered.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "ArdvexCore/wire/NativeReplayWindow.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "platform/crypto/CryptoAllocationProbe.h"

namespace {

thread_local bool countAllocations = false;
thread_local uint64_t cppAllocations = 0;

// Must precede OpenSSL's first allocation; static initialisation does.
const bool kCryptoCounted = ardvex::platform::CryptoAllocationProbe::install();

}  // namespace

// The replacement pair below is matched (malloc/free); GCC cannot see that
// once it inlines them into this file's own callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (countAllocations) ++cppAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ardvex;
using namespace ardvex::wire;

constexpr uint64_t kSessionID = 0x1122334455667788ull;

platform::SymmetricKey benchKey() {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return platform::SymmetricKey(bytes);
}

class AllocationScope {
 public:
  AllocationScope() : crypto_(platform::CryptoAllocationProbe::threadAllocations()), cpp_(cppAllocations) {
    countAllocations = true;
  }
  ~AllocationScope() { countAllocations = false; }
  uint64_t count() const {
    return platform::CryptoAllocationProbe::threadAllocations() - crypto_ + cppAllocations - cpp_;
  }

 private:
  uint64_t crypto_, cpp_;
};

void report(benchmark::State& state, size_t bytes, uint64_t allocations) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/datagram"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  if (!kCryptoCounted) state.SetLabel("OpenSSL allocations not counted");
}

void BM_SealSessionFrame(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const NativeSecureSession session(benchKey(), kSessionID);
  std::vector<uint8_t> datagram(size, 0x5A), frame(size + NativeSecureFrame::kSessionFrameOverhead);
  NativeSecureFrame::warmUpThread();
  if (!NativeSecureFrame::sealSessionFrame(datagram, session, 0, frame)) state.SkipWithError("seal failed");
  uint64_t sequence = 1;
  AllocationScope allocations;
  for (auto _ : state) {
    auto length = NativeSecureFrame::sealSessionFrame(datagram, session, sequence++, frame);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  report(state, size, allocations.count());
}

void BM_OpenSessionFrame(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const NativeSecureSession session(benchKey(), kSessionID);
  std::vector<uint8_t> datagram(size, 0x5A), frame(size + NativeSecureFrame::kSessionFrameOverhead), plaintext(size);
  NativeSecureFrame::warmUpThread();
  if (!NativeSecureFrame::sealSessionFrame(datagram, session, 7, frame)) state.SkipWithError("seal failed");
  AllocationScope allocations;
  for (auto _ : state) {
    auto opened = NativeSecureFrame::openSessionFrame(frame, session, plaintext);
    benchmark::DoNotOptimize(opened);
    benchmark::ClobberMemory();
  }
  report(state, size, allocations.count());
}

// The baseline: what a caller holding one keyed EVP context per key would do.
struct RawContext {
  RawContext() : ctx(EVP_CIPHER_CTX_new()) {
    const auto key = benchKey();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
  }
  ~RawContext() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

void BM_RawEvpSeal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RawContext raw;
  std::vector<uint8_t> plaintext(size, 0x5A), out(size + 33);
  std::array<uint8_t, 12> nonce{};
  uint64_t sequence = 1;
  AllocationScope allocations;
  for (auto _ : state) {
    ++sequence;
    std::memcpy(nonce.data() + 4, &sequence, 8);
    int length = 0;
    EVP_EncryptInit_ex(raw.ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(raw.ctx, nullptr, &length, out.data(), 17);
    EVP_EncryptUpdate(raw.ctx, out.data() + 17, &length, plaintext.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(raw.ctx, out.data() + 17 + size, &length);
    EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 17 + size);
    benchmark::ClobberMemory();
  }
  report(state, size, allocations.count());
}

void BM_RawEvpOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RawContext raw;
  std::vector<uint8_t> frame(size + 33, 0), plaintext(size);
  std::array<uint8_t, 12> nonce{};
  int length = 0;
  EVP_EncryptInit_ex(raw.ctx, nullptr, nullptr, nullptr, nonce.data());
  EVP_EncryptUpdate(raw.ctx, nullptr, &length, frame.data(), 17);
  EVP_EncryptUpdate(raw.ctx, frame.data() + 17, &length, plaintext.data(), static_cast<int>(size));
  EVP_EncryptFinal_ex(raw.ctx, frame.data() + 17 + size, &length);
  EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_GCM_GET_TAG, 16, frame.data() + 17 + size);
  AllocationScope allocations;
  bool ok = true;
  for (auto _ : state) {
    EVP_DecryptInit_ex(raw.ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(raw.ctx, nullptr, &length, frame.data(), 17);
    EVP_DecryptUpdate(raw.ctx, plaintext.data(), &length, frame.data() + 17, static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_GCM_SET_TAG, 16, frame.data() + 17 + size);
    ok &= EVP_DecryptFinal_ex(raw.ctx, plaintext.data() + size, &length) == 1;
    benchmark::ClobberMemory();
  }
  if (!ok) state.SkipWithError("raw open failed");
  report(state, size, allocations.count());
}

// One accepted frame's check against its session's window (2048 wide): in
// order (arg 0), or with neighbours swapped as a path that reorders
// delivers them (arg 1: 1, 0, 3, 2, ...).
void BM_SessionReplayWindow(benchmark::State& state) {
  const bool swapped = state.range(0) != 0;
  SessionReplayWindow window;
  uint64_t next = 1'000'000;
  uint64_t refused = 0;
  for (auto _ : state) {
    const uint64_t sequence = swapped ? next ^ 1 : next;
    ++next;
    refused += window.accept(sequence) ? 0 : 1;
    benchmark::DoNotOptimize(window);
  }
  if (refused != 0) state.SkipWithError("a new sequence was refused");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Typical audio datagrams: a small Opus packet, a mid-size PCM block, and
// the largest datagram that fits a 1500-byte MTU once sealed.
#define DATAGRAM_SIZES Arg(64)->Arg(512)->Arg(1452)
BENCHMARK(BM_SealSessionFrame)->DATAGRAM_SIZES;
BENCHMARK(BM_RawEvpSeal)->DATAGRAM_SIZES;
BENCHMARK(BM_OpenSessionFrame)->DATAGRAM_SIZES;
BENCHMARK(BM_RawEvpOpen)->DATAGRAM_SIZES;
BENCHMARK(BM_SessionReplayWindow)->Arg(0)->Arg(1);

}  // namespace

// Throughput of the FEC code for the default group shape (8 data, 3 parity)
// with 1307-byte blocks, the largest a member of an (8, 3) group can frame to.
// Bytes processed are data bytes (8 x 1307 per group), so MB/s compares
// directly with the audio rate the code has to keep up with.

#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ArdvexCore/wire/ArdvexGaloisField.h"
#include "ArdvexCore/wire/ArdvexReedSolomon.h"

namespace {

using ardvex::wire::ArdvexGaloisField;
using ardvex::wire::ArdvexReedSolomon;

constexpr int kData = 8;
constexpr int kParity = 3;
constexpr size_t kBlockBytes = 1307;

struct Group {
  ArdvexReedSolomon code = *ArdvexReedSolomon::make(kData, kParity);
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> parity;

  Group() {
    std::mt19937 rng(1);
    data.assign(kData, std::vector<uint8_t>(kBlockBytes));
    for (auto& block : data) {
      for (auto& b : block) b = static_cast<uint8_t>(rng());
    }
    parity = *code.encode(data, kBlockBytes);
  }
};

void BM_Encode(benchmark::State& state) {
  Group group;
  std::vector<std::span<const uint8_t>> in(group.data.begin(), group.data.end());
  std::vector<std::vector<uint8_t>> parity(kParity, std::vector<uint8_t>(kBlockBytes));
  std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
  for (auto _ : state) {
    group.code.encodeInto(in, kBlockBytes, out);
    benchmark::DoNotOptimize(parity[0].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kBlockBytes);
}
BENCHMARK(BM_Encode);

// The same encode on the table-driven scalar kernel, the fallback for
// processors without SSSE3: row by row over whole blocks, as encodeInto does.
void BM_EncodeScalarKernel(benchmark::State& state) {
  Group group;
  std::vector<std::vector<uint8_t>> parity(kParity, std::vector<uint8_t>(kBlockBytes));
  for (auto _ : state) {
    for (int r = 0; r < kParity; ++r) {
      std::fill(parity[r].begin(), parity[r].end(), 0);
      for (int c = 0; c < kData; ++c) {
        ArdvexGaloisField::mulAdd(ArdvexGaloisField::Kernel::scalar, parity[r], group.data[c],
                                  group.code.parity()[r][c]);
      }
    }
    benchmark::DoNotOptimize(parity[0].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kBlockBytes);
}
BENCHMARK(BM_EncodeScalarKernel);

// The receive side's case: three data blocks lost, rebuilt from the five
// that arrived and the three parity blocks (matrix inversion included).
void BM_DecodeThreeLost(benchmark::State& state) {
  Group group;
  std::vector<ArdvexReedSolomon::ReceivedRef> received;
  for (int i : {0, 2, 3, 5, 7}) received.push_back({i, group.data[i]});
  for (int r = 0; r < kParity; ++r) received.push_back({kData + r, group.parity[r]});
  std::vector<std::vector<uint8_t>> rebuilt(kData);
  for (int i : {1, 4, 6}) rebuilt[i].resize(kBlockBytes);
  std::vector<std::span<uint8_t>> out(rebuilt.begin(), rebuilt.end());
  ArdvexReedSolomon::DecodeWorkspace workspace;
  for (auto _ : state) {
    group.code.decodeInto(received, kBlockBytes, out, workspace);
    benchmark::DoNotOptimize(rebuilt[1].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kBlockBytes);
}
BENCHMARK(BM_DecodeThreeLost);

// All eight data blocks rebuilt (five by copy through unit rows), as the
// allocating decode does.
void BM_DecodeAllBlocks(benchmark::State& state) {
  Group group;
  std::vector<ArdvexReedSolomon::ReceivedRef> received;
  for (int i : {0, 2, 3, 5, 7}) received.push_back({i, group.data[i]});
  for (int r = 0; r < kParity; ++r) received.push_back({kData + r, group.parity[r]});
  std::vector<std::vector<uint8_t>> rebuilt(kData, std::vector<uint8_t>(kBlockBytes));
  std::vector<std::span<uint8_t>> out(rebuilt.begin(), rebuilt.end());
  ArdvexReedSolomon::DecodeWorkspace workspace;
  for (auto _ : state) {
    group.code.decodeInto(received, kBlockBytes, out, workspace);
    benchmark::DoNotOptimize(rebuilt[1].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kBlockBytes);
}
BENCHMARK(BM_DecodeAllBlocks);

// One multiply-accumulate pass per kernel, to show what each fallback costs.
void BM_MulAddKernel(benchmark::State& state) {
  const auto kernel = static_cast<ArdvexGaloisField::Kernel>(state.range(0));
  if (!ArdvexGaloisField::kernelAvailable(kernel)) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  std::vector<uint8_t> src(kBlockBytes, 0x5A);
  std::vector<uint8_t> dst(kBlockBytes, 0x11);
  for (auto _ : state) {
    ArdvexGaloisField::mulAdd(kernel, dst, src, 0x9D);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_MulAddKernel)
    ->Arg(static_cast<int>(ArdvexGaloisField::Kernel::scalar))
    ->Arg(static_cast<int>(ArdvexGaloisField::Kernel::ssse3))
    ->Arg(static_cast<int>(ArdvexGaloisField::Kernel::avx2));

}  // namespace

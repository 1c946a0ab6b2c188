// Throughput of the FEC code for the default group shape (8 data, 3 parity)
// with 1307-byte blocks, the largest a member of an (8, 3) group can frame to.
// Bytes processed are data bytes (8 x 1307 per group), so MB/s compares
// directly with the audio rate the code has to keep up with.

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ArdvexCore/wire/ArdvexGaloisField.h"
#include "ArdvexCore/wire/ArdvexReceiveFEC.h"
#include "ArdvexCore/wire/ArdvexReedSolomon.h"
#include "ArdvexCore/wire/ArdvexTransmitFEC.h"

namespace {

using ardvex::wire::ArdvexFECMemberID;
using ardvex::wire::ArdvexFECParityPacketView;
using ardvex::wire::ArdvexFECProfile;
using ardvex::wire::ArdvexGaloisField;
using ardvex::wire::ArdvexReceiveFEC;
using ardvex::wire::ArdvexReedSolomon;
using ardvex::wire::ArdvexTransmitFEC;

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

// The sender's whole group step, as the sending thread runs it: frame eight
// 1305-byte members and build the three parity packets. One iteration is one
// group.
void BM_TransmitGroup(benchmark::State& state) {
  Group group;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<ArdvexTransmitFEC::Member> members;
  for (int i = 0; i < kData; ++i) payloads.emplace_back(group.data[i].begin(), group.data[i].end() - 2);
  for (int i = 0; i < kData; ++i) members.push_back({{static_cast<uint32_t>(i), 0, 0}, payloads[i]});
  ArdvexTransmitFEC encoder;
  uint32_t groupID = 0;
  for (auto _ : state) {
    encoder.build(members, 1, groupID++, ArdvexFECProfile::defaultProfile);
    benchmark::DoNotOptimize(encoder.packet(0).parityBlock.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * (kBlockBytes - 2));
}
BENCHMARK(BM_TransmitGroup);

// Groups of (8, 3) as the sender makes them: eight random members each,
// and their three parity packets encoded.
struct PreparedGroups {
  static constexpr int kGroups = 64;
  std::vector<std::vector<uint8_t>> wires;
  std::vector<std::vector<uint8_t>> parity;  // kParity encoded packets per group
  std::vector<ArdvexFECMemberID> ids;
  std::vector<ArdvexFECParityPacketView> views;

  explicit PreparedGroups(int groups = kGroups) {
    std::mt19937 rng(3);
    ArdvexTransmitFEC encoder;
    for (int g = 0; g < groups; ++g) {
      std::vector<ArdvexTransmitFEC::Member> members;
      const size_t first = wires.size();
      for (int i = 0; i < kData; ++i) {
        wires.emplace_back(kBlockBytes - 2);
        for (auto& b : wires.back()) b = static_cast<uint8_t>(rng());
        ids.push_back({static_cast<uint32_t>(g * kData + i), 0, 0});
      }
      for (int i = 0; i < kData; ++i) members.push_back({ids[first + i], wires[first + i]});
      encoder.build(members, 1, static_cast<uint32_t>(g), ArdvexFECProfile::defaultProfile);
      for (int r = 0; r < kParity; ++r) {
        parity.emplace_back(encoder.packet(r).encodedSize());
        encoder.packet(r).encodeTo(parity.back());
      }
    }
    for (const auto& p : parity) views.push_back(*ArdvexFECParityPacketView::parse(p));
  }
};

// The receiver's side of one (8, 3) group: its members ingested (all, or
// all but the one at the group's index modulo 8), then its three parity
// packets. A fresh receiver per pass over the
// prepared groups, so group IDs never repeat into an already reconstructed
// group. One iteration is one group.
void receiveGroups(benchmark::State& state, bool loseOne) {
  static const PreparedGroups prepared;
  constexpr int kGroups = PreparedGroups::kGroups;
  auto fec = std::make_unique<ArdvexReceiveFEC>(512, 64);
  double now = 0;
  int g = 0;
  size_t rebuilt = 0;
  for (auto _ : state) {
    if (g == kGroups) {
      state.PauseTiming();
      fec = std::make_unique<ArdvexReceiveFEC>(512, 64);
      g = 0;
      state.ResumeTiming();
    }
    for (int i = 0; i < kData; ++i) {
      now += 0.001;
      if (loseOne && i == g % kData) continue;
      const size_t w = static_cast<size_t>(g * kData + i);
      rebuilt += fec->ingestWire(1, prepared.ids[w], prepared.wires[w], now).size();
    }
    for (int r = 0; r < kParity; ++r) {
      now += 0.001;
      rebuilt += fec->ingestParity(prepared.views[static_cast<size_t>(g * kParity + r)], now).size();
    }
    ++g;
  }
  benchmark::DoNotOptimize(rebuilt);
  state.counters["rebuilt/group"] = benchmark::Counter(static_cast<double>(rebuilt) / static_cast<double>(state.iterations()));
}

// One member lost per group: the group armed, and the lost member rebuilt
// by the first datagram after the hold-off (eleven ingests plus one poll).
void BM_ReceiveGroupOneLost(benchmark::State& state) { receiveGroups(state, true); }
BENCHMARK(BM_ReceiveGroupOneLost);

// Nothing lost, the usual case: what filing every member and parity packet
// costs the receive thread when nothing needs rebuilding.
void BM_ReceiveGroupNoneLost(benchmark::State& state) { receiveGroups(state, false); }
BENCHMARK(BM_ReceiveGroupNoneLost);

// Nothing lost, as a long-running receiver meets it: the wire ring full (each
// member pushes the oldest out) and the group table at its limit (each new
// group evicts one), over four times as many groups as either holds, so no
// group or member ID comes round while still held. One iteration is one
// group: eight members of 1305 bytes and three parity packets.
void BM_ReceiveGroupSteadyNoneLost(benchmark::State& state) {
  constexpr int kGroups = 4 * PreparedGroups::kGroups;
  static const PreparedGroups prepared(kGroups);
  ArdvexReceiveFEC fec(512, 64);
  double now = 0;
  size_t rebuilt = 0;
  auto ingestGroup = [&](int g) {
    for (int i = 0; i < kData; ++i) {
      now += 0.0001;
      const size_t w = static_cast<size_t>(g * kData + i);
      rebuilt += fec.ingestWire(1, prepared.ids[w], prepared.wires[w], now).size();
    }
    for (int r = 0; r < kParity; ++r) {
      now += 0.0001;
      rebuilt += fec.ingestParity(prepared.views[static_cast<size_t>(g * kParity + r)], now).size();
    }
  };
  for (int g = 0; g < kGroups; ++g) ingestGroup(g);
  int g = 0;
  for (auto _ : state) {
    ingestGroup(g);
    g = (g + 1) % kGroups;
  }
  if (rebuilt != 0) state.SkipWithError("rebuilt a member that was never lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kData + kParity));
}
BENCHMARK(BM_ReceiveGroupSteadyNoneLost);

}  // namespace

// One PIN verifier as the interface lock makes it: PBKDF2-HMAC-SHA256 at
// the lock's 600000 iterations. Locking, each unlock attempt and a locked
// restart's hand-off check pay this once on the GUI thread.

#include <benchmark/benchmark.h>

#include "ArdvexApp/state/lifecycle/PinVerifier.h"

namespace {

void BM_PinVerifier(benchmark::State& state) {
  const std::array<uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ardvex::app::PinVerifier::make("2468", ardvex::app::PinVerifier::kDefaultIterations, salt));
  }
}
BENCHMARK(BM_PinVerifier)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

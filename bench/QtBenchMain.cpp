// The main of every bench program that makes a Qt application: Google
// Benchmark's own main, then the application destroyed while Qt's statics
// still stand (BenchApplication.h).

#include <benchmark/benchmark.h>

#include "bench/BenchApplication.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ardvex::bench::destroyBenchApplication();
  return 0;
}

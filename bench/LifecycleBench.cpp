// The file services on the GUI thread: a diagnostics export with 32
// connections and a full event log (100000 lines), and the import of the
// large session from a file (read, confirm, decode, apply, save).

#include <benchmark/benchmark.h>

#include <fstream>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "bench/LargeSession.h"

namespace ardvex::app {
namespace {

void BM_DiagnosticsExport32ConnectionsFullLog(benchmark::State& state) {
  bench::ensureApplication();
  // Declared before the app, so it is destroyed after it; the app is built on this machine's
  // platform.
  test::TestMachine machine;
  BridgeAppState app(machine.platform());
  std::vector<ArdvexConnection> rows(32);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].name = "Studio " + std::to_string(i);
    rows[i].host = "192.0.2." + std::to_string(i + 1);
    rows[i].port = "50000";
    rows[i].enabled = true;
  }
  app.setConnections(rows);
  for (size_t i = 0; i < FileLogger::maxLines; ++i) {
    machine.log->log("Connection Studio " + std::to_string(i % 32) + " status subscribed after handshake " +
                         std::to_string(i),
                     "Bridge");
  }
  // Done before the loop, so that flushing the lines logged above is not part of the first
  // measured export.
  machine.log->flush();
  const auto target = machine.root / "diagnostics.txt";
  // The answer to the save prompt, set once: each pass exports to the same path, and the size read
  // after the loop is that of the last export. file_size throws if no file was written.
  machine.ui->saveAnswer = target.string();
  for (auto _ : state) {
    app.exportDiagnostics();
    benchmark::DoNotOptimize(app.statusText().size());
  }
  state.counters["bytes"] = double(std::filesystem::file_size(target));
}
BENCHMARK(BM_DiagnosticsExport32ConnectionsFullLog)->Unit(benchmark::kMillisecond);

void BM_ImportLargeConfiguration(benchmark::State& state) {
  bench::ensureApplication();
  test::TestMachine machine;
  BridgeAppState app(machine.platform());
  const auto file = machine.root / "large.ardvex";
  const std::string text = encodeConfiguration(bench::largeSession()).text;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first import. Binary mode keeps newlines as they are, which makes text.size() the file's size
  // too.
  std::ofstream(file, std::ios::binary) << text;
  machine.ui->openAnswer = file.string();
  for (auto _ : state) {
    // Set again in each pass, so that every import finds exactly one answer waiting: the response
    // one after the first button's.
    machine.ui->alertAnswers = {{platform::UiServices::kFirstButtonResponse + 1, std::nullopt}};
    app.importConfiguration();
    benchmark::DoNotOptimize(app.connections().size());
  }
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_ImportLargeConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::app

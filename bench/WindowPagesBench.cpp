// The window as the shell builds it (its launch: state, tray, window, focus
// dismissal and the other filters), offscreen at 1420 x 760, paced at wall
// time: for a few seconds the event loop runs while a 10 Hz timer feeds the
// page what a live state would, and the process's CPU time over that span
// (the GUI thread and the threads Qt hands large fills to) is reported as
// "core_percent", a share of one core. In one run: the idle
// window (General page, nothing fed), the Connections page with 64 live
// rows (every row's figures and latencies new at each tick), and the Receive
// page at 128 x 128 with meters (the active connection's 128 receive levels
// new at each tick, 128 patches, another connection's 128 crosspoints).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/MainWindow.h"
#include "bench/BenchWidgetsApplication.h"
#include "bench/PageFixtures.h"
#include "platform/scheduler/QtScheduler.h"

namespace ardvex::ui {
namespace {

constexpr auto kSpan = std::chrono::seconds(4);
constexpr auto kTick = std::chrono::milliseconds(100);

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The shell on a test machine whose state runs on Qt's timers (its metrics
// and watchdog ticks are part of the idle cost), its startup delay longer
// than the run, so no socket opens.
struct Window {
  Window() {
    ardvex::bench::ensureWidgetsApplication();
    QApplication::setQuitOnLastWindowClosed(false);
    ShellEnvironment environment;
    environment.makeState = [this](std::shared_ptr<platform::UiServices> services) {
      auto platform = machine.platform();
      platform.ui = std::move(services);
      platform.scheduler = std::make_shared<platform::QtScheduler>();
      auto made = std::make_unique<app::BridgeAppState>(std::move(platform));
      made->setStartupDelaySeconds(60);
      return made;
    };
    environment.dialogs = machine.ui;
    environment.tray = std::make_shared<platform::FakeTrayIcon>(true);
    shell = std::make_unique<AppDelegate>(std::move(environment));
    shell->launch();
    launched = QTest::qWaitFor([&] { return shell->hasLaunched(); }, 20000) &&
               QTest::qWaitForWindowExposed(shell->mainWindow());
    if (launched) shell->mainWindow()->resize(1420, 760);
  }
  ~Window() {
    shell->runTerminationSequence();
    shell.reset();
  }
  app::BridgeAppState& state() { return *shell->state(); }

  // Runs the event loop for kSpan with `tick` every kTick; the process's
  // CPU share of one core, in percent.
  double pacedShare(const std::function<void(int)>& tick) {
    QTest::qWait(500);  // the page built and painted once
    int count = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (tick) tick(++count);
    });
    timer.start(kTick);
    QElapsedTimer wall;
    const double before = processCpuSeconds();
    wall.start();
    QTest::qWait(int(std::chrono::milliseconds(kSpan).count()));
    const double cpu = processCpuSeconds() - before;
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    timer.stop();
    return 100.0 * cpu / seconds;
  }

  app::test::TestMachine machine;
  std::unique_ptr<AppDelegate> shell;
  bool launched = false;
};

void report(benchmark::State& state, double share) {
  state.SetIterationTime(double(std::chrono::seconds(kSpan).count()));
  state.counters["core_percent"] = share;
}

void BM_IdleWindow(benchmark::State& state) {
  Window window;
  if (!window.launched) return state.SkipWithError("the window was not shown");
  for (auto _ : state) report(state, window.pacedShare({}));
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ConnectionsPage64LiveRows(benchmark::State& state) {
  Window window;
  if (!window.launched) return state.SkipWithError("the window was not shown");
  app::BridgeAppState& s = window.state();
  std::vector<app::ArdvexConnection> rows = bench::liveRows(64);
  s.setConnections(rows);
  s.setWorkspaceTab(app::WorkspaceTab::connections);
  const auto tick = [&s](int n) {
    auto live = s.connections();
    for (size_t i = 0; i < live.size(); ++i) {
      live[i].txMbps = 1.0 + double((n + int(i)) % 100) / 1000.0;
      live[i].rxMbps = 2.0 + double((n * 3 + int(i)) % 77) / 1000.0;
      live[i].lossPercent = double((n + int(i)) % 5) / 10.0;
      live[i].jitterMs = 0.5 + double((n + int(i)) % 13) / 100.0;
      auto& stats = s.runtimeTables().connectionStats[live[i].id];
      stats.latencyInitialized = true;
      stats.latencyMs = 3.0 + double((n + int(i)) % 7);
    }
    s.setConnections(std::move(live));
  };
  for (auto _ : state) report(state, window.pacedShare(tick));
}
BENCHMARK(BM_ConnectionsPage64LiveRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ReceivePage128x128Meters(benchmark::State& state) {
  Window window;
  if (!window.launched) return state.SkipWithError("the window was not shown");
  app::BridgeAppState& s = window.state();
  bench::receivePageSession(s);
  s.setWorkspaceTab(app::WorkspaceTab::receive);
  const auto tick = [&s](int n) {
    app::LevelArray levels(app::kMeterChannels);
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = float((n * 7 + int(i) * 13) % 100) / 100.0f;
    s.setReceiveMeters(std::move(levels));
  };
  for (auto _ : state) report(state, window.pacedShare(tick));
}
BENCHMARK(BM_ReceivePage128x128Meters)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ardvex::ui

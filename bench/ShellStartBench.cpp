// Start to window shown: the shell's launch on a test machine (state object
// built and wired, tray, window built, shown and fitted, preflight,
// autostart) until the window is exposed, offscreen on a 1920 x 1080
// screen. Teardown is outside the measure.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>

#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/MainWindow.h"
#include "bench/BenchWidgetsApplication.h"

namespace ardvex::ui {
namespace {

void BM_StartToWindowShown(benchmark::State& state) {
  ardvex::bench::ensureWidgetsApplication();
  // The shell's windows close and reopen between runs: the loop must not end.
  QApplication::setQuitOnLastWindowClosed(false);
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = std::make_unique<app::test::TestMachine>();
    ShellEnvironment environment;
    environment.makeState = [&machine](std::shared_ptr<platform::UiServices> services) {
      auto platform = machine->platform();
      platform.ui = std::move(services);
      auto made = std::make_unique<app::BridgeAppState>(std::move(platform));
      made->setStartupDelaySeconds(5);  // no socket: the count runs on the fake clock
      return made;
    };
    environment.dialogs = machine->ui;
    environment.tray = std::make_shared<platform::FakeTrayIcon>(true);
    state.ResumeTiming();

    auto shell = std::make_unique<AppDelegate>(std::move(environment));
    shell->launch();
    const bool shown = QTest::qWaitFor([&] { return shell->hasLaunched(); }, 20000) &&
                       QTest::qWaitForWindowExposed(shell->mainWindow());

    state.PauseTiming();
    if (!shown) state.SkipWithError("the window was not shown");
    shell->runTerminationSequence();
    shell.reset();
    machine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToWindowShown)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace ardvex::ui

// The audio device refresh on the GUI thread with 64 devices listed: the
// device list read again (every property of every device), the per-device
// listeners checked, both selections resolved by UID. Unchanged: the list
// is as before. Changed: one device left and came back under a new ID since
// the last refresh, so its two listeners go and new ones are registered.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "bench/BenchApplication.h"

namespace ardvex::app {
namespace {

struct SixtyFourDevices {
  SixtyFourDevices() {
    // A studio machine: interfaces of every shape, some with a choice of
    // output destination.
    for (int i = 0; i < 64; ++i) {
      const uint32_t inputs = i % 3 == 0 ? 0 : 8;
      const uint32_t outputs = i % 3 == 1 ? 0 : 8;
      const std::optional<uint32_t> source = i % 4 == 0 ? std::optional<uint32_t>(1) : std::nullopt;
      last = rack.add("device-" + std::to_string(i), inputs, outputs, 48000, source);
    }
    state = std::make_unique<BridgeAppState>(machine.platform());
    auto configuration = state->configurationSnapshot();
    configuration.selectedInputDeviceUID = "device-1";
    configuration.selectedOutputDeviceUID = "device-2";
    state->applyConfiguration(configuration);
    state->refreshAudioDevices();
  }
  test::FakeDeviceRack rack;
  test::TestMachine machine;
  std::unique_ptr<BridgeAppState> state;
  uint32_t last = 0;
};

void BM_RefreshAudioDevicesUnchanged(benchmark::State& bench) {
  ardvex::bench::ensureCoreApplication();
  SixtyFourDevices devices;
  for (auto _ : bench) devices.state->refreshAudioDevices();
  bench.counters["devices"] = static_cast<double>(devices.state->audioDevices().size());
}
BENCHMARK(BM_RefreshAudioDevicesUnchanged)->Unit(benchmark::kMicrosecond);

void BM_RefreshAudioDevicesOneReturned(benchmark::State& bench) {
  ardvex::bench::ensureCoreApplication();
  SixtyFourDevices devices;
  for (auto _ : bench) {
    bench.PauseTiming();
    devices.rack.remove(devices.last);
    devices.last = devices.rack.add("device-63", 8, 8, 48000, 1);
    bench.ResumeTiming();
    devices.state->refreshAudioDevices();
  }
}
BENCHMARK(BM_RefreshAudioDevicesOneReturned)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ardvex::app

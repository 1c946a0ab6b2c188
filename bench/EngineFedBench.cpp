// The engine-fed path at 128 channels.
//
// BM_EngineFedPumpPass: CPU of one pump pass, the pump moving 10 ms (480
// frames at 48000 Hz) between an in-memory ring and the engine's render
// callback, transmit and receive. The counter "cpuPerAudioSecond" is the
// pump thread's CPU time per second of audio.
//
// BM_VirtualSinkToCapture, BM_RenderToVirtualSource: the latency the
// virtual device adds, with a marker, on a private PipeWire server at 48000
// Hz with the broker and the virtual device programs beside it. One
// iteration is one marker; its time is the marker's way and "frames" the
// same in frames at 48000 Hz. Transmit: from the graph cycle in which a
// client plays the marker into the virtual sink to the pump's render call
// that hands it to the engine's capture. Receive: from the render call that
// renders it to the graph cycle in which a client records it from the
// virtual source. "pumpCpuPerAudioSecond" is the pump thread's CPU time
// (both sides, the real ring) per second of audio it moved;
// "driverBufferFrames" the graph's quantum.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/devices/ArdvexDriver.h"
#include "ArdvexCore/devices/ArdvexDriverPumpCycle.h"
#include "ArdvexCore/devices/ArdvexDriverReceivePump.h"
#include "ArdvexCore/devices/ArdvexDriverTransport.h"
#include "ArdvexCore/devices/HALAudioEngine.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "testsupport/PrivatePipeWire.h"

namespace {

using namespace ardvex::devices;

// A ring that is always a ring ahead and takes every frame.
class MemoryTransport final : public DriverTransport {
 public:
  bool start() override { return true; }
  void stop() override {}
  uint32_t write(const float* frames, uint32_t frameCount, uint32_t channelCount, uint32_t) override {
    benchmark::DoNotOptimize(frames[static_cast<size_t>(frameCount) * channelCount - 1]);
    return frameCount;
  }
  uint32_t read(float* frames, uint32_t frameCount, uint32_t channelCount) override {
    std::fill_n(frames, static_cast<size_t>(frameCount) * channelCount, 0.25f);
    readIndex_ += frameCount;
    return frameCount;
  }
  bool isConnected() const override { return true; }
  uint32_t driverSampleRate() const override { return 48000; }
  uint32_t driverBufferFrames() const override { return 256; }
  uint64_t driverWriteIndex() const override { return readIndex_ + 1024 + 4096; }
  uint64_t appReadIndex() const override { return readIndex_; }
  uint64_t appWriteIndex() const override { return 0; }
  uint64_t driverReadIndex() const override { return 0; }
  uint64_t underrunCount() const override { return 0; }

 private:
  uint64_t readIndex_ = 0;
};

void BM_EngineFedPumpPass(benchmark::State& state) {
  const bool transmit = state.range(0) != 0;
  const bool receive = state.range(1) != 0;
  MemoryTransport transport;
  HALAudioEngine::Options options;
  options.beginActivity = [] { return -1; };
  options.driverPump.transport = &transport;
  auto engine = HALAudioEngine::create(std::move(options));
  engine->configure(480, 48000, 48000, false, 20, 10);
  ArdvexDriverPumpCycle cycle(
      transport,
      [&](const InterleavedAudioBuffer* in, InterleavedAudioBuffer* out, int64_t frames) {
        ardvex::audio::AudioBuffer ib{in ? in->channels : 0, in ? in->byteSize : 0, in ? in->data : nullptr};
        ardvex::audio::AudioBuffer ob{out ? out->channels : 0, out ? out->byteSize : 0, out ? out->data : nullptr};
        ardvex::audio::AudioBufferList il{1, &ib}, ol{1, &ob};
        engine->renderEngineFed(in ? &il : nullptr, out ? &ol : nullptr, frames);
      },
      128, 48000, transmit, receive, nullptr);
  std::chrono::nanoseconds now{0};
  cycle.begin(now);
  // The capture ring is drained by nobody here: keep it from filling by
  // starting the bridge's runtime as the engine-fed start does.
  engine->compatibility().attachToAudioUnit(0, 0);
  for (auto _ : state) {
    now += std::chrono::milliseconds(10);
    cycle.pass(now);
  }
  engine->compatibility().stop();
  state.counters["cpuPerAudioSecond"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineFedPumpPass)->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();


// ---- Marker latency on the real path.

int64_t monotonicNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int64_t threadCPUNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// One marker's way: armed by the bench, stamped where it starts and where
// it is seen.
struct Marker {
  std::atomic<bool> armed{false};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> seen{0};
  std::mutex mutex;
  std::condition_variable arrived;

  void send() { sent.store(monotonicNanos(), std::memory_order_release); }
  void see() {
    seen.store(monotonicNanos(), std::memory_order_release);
    std::lock_guard lock(mutex);
    arrived.notify_all();
  }
  // Nanoseconds of the way, or -1 when it did not arrive within 2 s.
  int64_t run() {
    seen.store(0);
    sent.store(0);
    armed.store(true, std::memory_order_release);
    std::unique_lock lock(mutex);
    const bool done = arrived.wait_for(lock, std::chrono::seconds(2), [&] { return seen.load() != 0; });
    armed.store(false);
    return done ? seen.load() - sent.load() : -1;
  }
};

// The private server, the two programs, the transport, one pump serving
// both sides, a client playing into the virtual sink and one recording from
// the virtual source; built on first use, taken down at exit in reverse.
class MarkerRig {
 public:
  static MarkerRig& shared() {
    static MarkerRig rig;
    return rig;
  }
  const std::string& error() const { return error_; }
  Marker toCapture;
  Marker toSource;

  double pumpCPUPerAudioSecond() const {
    const int64_t frames = pumpFrames_.load();
    return frames > 0 ? static_cast<double>(pumpCPU_.load()) / 1e9 / (static_cast<double>(frames) / 48000.0) : 0;
  }

  ~MarkerRig() {
    if (pump_) pump_->stop();
    stopProc(playerDevice_, playerProc_);
    stopProc(recorderDevice_, recorderProc_);
    if (transportStarted_) ardvex::devices::ArdvexDriverTransport::shared().stop();
    for (pid_t pid : {vdriverPid_, brokerPid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  MarkerRig() {
    server_ = std::make_unique<ardvex::test::PrivatePipeWire>();
    if (!server_->skipReason().empty()) {
      error_ = "no private PipeWire: " + server_->skipReason();
      return;
    }
    brokerPid_ = ardvex::test::spawn({ARDVEX_BROKER_PROGRAM});
    vdriverPid_ = ardvex::test::spawn({ARDVEX_VDRIVER_PROGRAM});
    const auto device = findVirtualDevice();
    if (device == ardvex::audio::kAudioDeviceUnknown) {
      error_ = "the virtual device did not appear";
      return;
    }
    auto& transport = ardvex::devices::ArdvexDriverTransport::shared();
    if (!transport.start()) {
      error_ = "the driver transport did not start";
      return;
    }
    transportStarted_ = true;
    if (!startProc(device, ardvex::audio::kAudioIODirectionOutput, &play, playerProc_) ||
        !startProc(device, ardvex::audio::kAudioIODirectionInput, &record, recorderProc_)) {
      error_ = "the marker clients did not start";
      return;
    }
    playerDevice_ = recorderDevice_ = device;
    // Both sides moving: the driver has the ring and runs at 48000 Hz.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(transport.isConnected() && transport.driverSampleRate() == 48000 && transport.driverWriteIndex() > 0)) {
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "the driver never took the ring at 48000 Hz";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pump_ = std::make_unique<ardvex::devices::ArdvexDriverReceivePump>(
        [this](const ardvex::devices::InterleavedAudioBuffer* in, ardvex::devices::InterleavedAudioBuffer* out,
               int64_t frames) { render(in, out, frames); },
        128, 48000, true, true, nullptr);
    pump_->start();
  }

  ardvex::audio::AudioDeviceID findVirtualDevice() {
    namespace audio = ardvex::audio;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      server_->hardware().sync();
      for (const audio::AudioDeviceID id : audio::AudioDeviceRegistry::shared().deviceIDs()) {
        if (audio::getStringProperty(id, audio::globalProperty(audio::AudioDeviceProperty::kDeviceUID)) !=
            ardvex::devices::ArdvexDriver::deviceUID) {
          continue;
        }
        const auto channels = [&](audio::AudioPropertyScope scope) {
          uint32_t size = 0;
          audio::getPropertyDataSize(id, {audio::AudioDeviceProperty::kStreamConfiguration, scope, 0}, &size);
          return size / 4;
        };
        if (channels(audio::AudioPropertyScope::input) == 128 && channels(audio::AudioPropertyScope::output) == 128) {
          return id;
        }
      }
    }
    return audio::kAudioDeviceUnknown;
  }

  bool startProc(ardvex::audio::AudioDeviceID device, uint32_t direction, ardvex::audio::AudioDeviceIOProc proc,
                 ardvex::audio::AudioDeviceIOProcID& id) {
    return ardvex::audio::createIOProcIDForDirections(device, proc, this, direction, &id) == ardvex::audio::kAudioOK &&
           ardvex::audio::startIOProc(device, id) == ardvex::audio::kAudioOK;
  }
  static void stopProc(ardvex::audio::AudioDeviceID device, ardvex::audio::AudioDeviceIOProcID id) {
    if (device == ardvex::audio::kAudioDeviceUnknown) return;
    ardvex::audio::stopIOProc(device, id);
    ardvex::audio::destroyIOProcID(device, id);
  }

  // Graph cycle of the client playing into the virtual sink: one full-scale
  // frame on channel 0 when armed, silence otherwise.
  static ardvex::audio::AudioStatus play(ardvex::audio::AudioDeviceID, const ardvex::audio::AudioTimeStamp*,
                                         const ardvex::audio::AudioBufferList*, const ardvex::audio::AudioTimeStamp*,
                                         ardvex::audio::AudioBufferList* output, const ardvex::audio::AudioTimeStamp*,
                                         void* data) {
    auto* self = static_cast<MarkerRig*>(data);
    if (output->bufferCount == 0 || output->buffers[0].byteSize < sizeof(float)) return ardvex::audio::kAudioOK;
    Marker& marker = self->toCapture;
    if (marker.armed.load(std::memory_order_acquire) && marker.sent.load(std::memory_order_relaxed) == 0) {
      static_cast<float*>(output->buffers[0].data)[0] = 1.0f;
      marker.send();
    }
    return ardvex::audio::kAudioOK;
  }
  // Graph cycle of the client recording from the virtual source.
  static ardvex::audio::AudioStatus record(ardvex::audio::AudioDeviceID, const ardvex::audio::AudioTimeStamp*,
                                           const ardvex::audio::AudioBufferList* input,
                                           const ardvex::audio::AudioTimeStamp*, ardvex::audio::AudioBufferList*,
                                           const ardvex::audio::AudioTimeStamp*, void* data) {
    auto* self = static_cast<MarkerRig*>(data);
    Marker& marker = self->toSource;
    if (input == nullptr || input->bufferCount == 0 || marker.sent.load(std::memory_order_acquire) == 0 ||
        marker.seen.load(std::memory_order_relaxed) != 0) {
      return ardvex::audio::kAudioOK;
    }
    const auto* samples = static_cast<const float*>(input->buffers[0].data);
    for (uint32_t f = 0; f < input->buffers[0].byteSize / sizeof(float); ++f) {
      if (samples[f] > 0.5f) {
        marker.see();
        break;
      }
    }
    return ardvex::audio::kAudioOK;
  }
  // The pump's render: where the engine's capture would take the frames,
  // and where its render would make them.
  void render(const ardvex::devices::InterleavedAudioBuffer* in, ardvex::devices::InterleavedAudioBuffer* out,
              int64_t frames) {
    const int64_t cpu = threadCPUNanos();
    if (in != nullptr && toCapture.sent.load(std::memory_order_acquire) != 0 &&
        toCapture.seen.load(std::memory_order_relaxed) == 0) {
      for (int64_t f = 0; f < frames; ++f) {
        if (in->data[f * in->channels] > 0.5f) {
          toCapture.see();
          break;
        }
      }
    }
    if (out == nullptr) return;
    if (toSource.armed.load(std::memory_order_acquire) && toSource.sent.load(std::memory_order_relaxed) == 0) {
      out->data[0] = 1.0f;
      toSource.send();
    }
    // The thread's CPU from its first receive render on, over the frames
    // the passes since then moved.
    if (firstCPU_ < 0) {
      firstCPU_ = cpu;
      return;
    }
    pumpFrames_.fetch_add(frames, std::memory_order_relaxed);
    pumpCPU_.store(cpu - firstCPU_, std::memory_order_relaxed);
  }

  std::unique_ptr<ardvex::test::PrivatePipeWire> server_;
  std::string error_;
  pid_t brokerPid_ = -1;
  pid_t vdriverPid_ = -1;
  bool transportStarted_ = false;
  ardvex::audio::AudioDeviceID playerDevice_ = ardvex::audio::kAudioDeviceUnknown;
  ardvex::audio::AudioDeviceID recorderDevice_ = ardvex::audio::kAudioDeviceUnknown;
  ardvex::audio::AudioDeviceIOProcID playerProc_{};
  ardvex::audio::AudioDeviceIOProcID recorderProc_{};
  std::unique_ptr<ardvex::devices::ArdvexDriverReceivePump> pump_;
  int64_t firstCPU_ = -1;  // pump thread only
  std::atomic<int64_t> pumpCPU_{0};
  std::atomic<int64_t> pumpFrames_{0};
};

void runMarker(benchmark::State& state, Marker MarkerRig::*which) {
  MarkerRig& rig = MarkerRig::shared();
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  double frames = 0;
  for (auto _ : state) {
    const int64_t nanos = (rig.*which).run();
    if (nanos < 0) {
      state.SkipWithError("a marker did not arrive within 2 s");
      return;
    }
    state.SetIterationTime(static_cast<double>(nanos) / 1e9);
    frames += static_cast<double>(nanos) * 48000.0 / 1e9;
  }
  state.counters["frames"] = benchmark::Counter(frames / static_cast<double>(state.iterations()));
  state.counters["pumpCpuPerAudioSecond"] = rig.pumpCPUPerAudioSecond();
  // The graph's quantum, which sets the transmit side's keepBack.
  state.counters["driverBufferFrames"] = ardvex::devices::ArdvexDriverTransport::shared().driverBufferFrames();
}

void BM_VirtualSinkToCapture(benchmark::State& state) { runMarker(state, &MarkerRig::toCapture); }
void BM_RenderToVirtualSource(benchmark::State& state) { runMarker(state, &MarkerRig::toSource); }
BENCHMARK(BM_VirtualSinkToCapture)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderToVirtualSource)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Memory of the receive side at scale: peak resident set while received
// streams play on a stepped 128-channel output device, fed PCM 24 fragments
// cut as a sender's packetiser cuts them (128 channels x 2 frames a
// datagram) and delivered on time (a quiet LAN: no loss, no jitter).
//
// Cases:
//   Stream128ch2_5msBuffer1600   one 128-channel stream, 2.5 ms packets, a
//                                1.6 s receive buffer (a fixed target);
//   Peers32x128ch10msAutomatic   32 streams of 128 channels at 10 ms, each
//                                with automatic latency over a 20 ms buffer,
//                                all patched onto the 128 outputs, beside the
//                                application state of the same 32 rows
//                                (16384 crosspoints, its own engine's routes).
// Counters:
//   peakRSSMB          the process's peak resident set during the case
//                      (reset before it: /proc/self/clear_refs);
//   addedPeakMB        that peak less the resident set before the case;
//   sourcesMB          what the receive sources hold (rings, playout pages,
//                      channel-ring pages), as the engine sees it;
//   capacityMB         what the sources' capacities would hold if every slot
//                      were resident (blocks of 2880 frames of samples and
//                      flag bytes, the whole playout, 1.1 MB channel rings):
//                      the memory before sources held only what they play.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/policies/ArdvexPCMPacketChunkPolicy.h"
#include "bench/BenchApplication.h"
#include "testsupport/ResidentMemory.h"

namespace {

using namespace ardvex;
using namespace ardvex::engine;

constexpr double kMB = 1 << 20;
double residentMB() { return static_cast<double>(testsupport::residentBytes()) / kMB; }
double peakResidentMB() { return static_cast<double>(testsupport::peakResidentBytes()) / kMB; }
using testsupport::resetPeakResident;

// A receiver engine on a stepped output device, fed by the bench: every
// stream's packet at its due time, as fragments.
struct FedReceiver {
  struct Options {
    int64_t packetFrames = 480;
    uint32_t streams = 1;
    uint32_t channels = 128;
    double bufferMs = 20;
    bool automatic = false;
  };
  static constexpr uint32_t kPeriod = 128;
  static constexpr uint32_t kFirstStream = 5000;

  explicit FedReceiver(Options o) : options(o), output(outputConfig()) {
    bridge->configure(o.packetFrames, 48000, 48000, false, o.bufferMs);
    bridge->start(output.id(), output.id());
    peer.setPlaybackOutputActive(true);
    // Every stream's channel c onto output c: a full patch of each.
    CoreAudioPCMBridge::ReceiveRouteTable routes(128);
    std::map<uint32_t, double> buffers;
    std::map<uint32_t, bool> automatic;
    for (uint32_t s = 0; s < o.streams; ++s) {
      for (uint32_t c = 0; c < o.channels; ++c) {
        PCMReceiveRoute r;
        r.streamID = kFirstStream + s;
        r.receiveChannel = static_cast<int>(c + 1);
        r.gain = 1.0f / static_cast<float>(o.streams);
        r.syncEnabled = true;
        routes[c % 128].push_back(r);
      }
      buffers[kFirstStream + s] = o.bufferMs;
      automatic[kFirstStream + s] = o.automatic;
    }
    bridge->applyReceiveRouteUpdate(routes);
    bridge->updateReceiveBuffers(buffers, automatic, {});
    // One packet's fragments: 128 channels x framesPerPacket frames each.
    fragmentFrames = ArdvexPCMPacketChunkPolicy::framesPerPacket(o.channels, 3);
    tone.resize(static_cast<size_t>(o.channels) * static_cast<size_t>(o.packetFrames));
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    fragment.resize(static_cast<size_t>(o.channels) * static_cast<size_t>(fragmentFrames));
  }
  ~FedReceiver() { bridge->stop(); }

  static audio::FakeAudioDeviceConfig outputConfig() {
    audio::FakeAudioDeviceConfig c;
    c.clock = audio::FakeAudioClock::stepped;
    c.sampleRate = 48000;
    c.periodFrames = kPeriod;
    c.outputLayout = audio::AudioBufferLayout::interleaved(128);
    c.steppedStartHostTimeNanos = 1'000'000'000;
    return c;
  }

  void deliver(uint32_t stream, uint32_t sequence, double sentAt) {
    const int64_t frames = options.packetFrames;
    for (int64_t offset = 0; offset < frames; offset += fragmentFrames) {
      const int64_t n = std::min(fragmentFrames, frames - offset);
      for (uint32_t c = 0; c < options.channels; ++c) {
        std::copy_n(tone.data() + c * frames + offset, n, fragment.data() + c * n);
      }
      wire::NativeAudioPacket::Fields f;
      f.streamID = stream;
      f.sequenceNumber = sequence;
      f.timestamp = sentAt;
      f.codec = Codec::pcm24;
      f.sampleRate = 48000;
      f.frameCount = static_cast<uint16_t>(frames);
      f.frameOffset = offset;
      f.payloadFrameCount = n;
      f.payloadChannelCount = options.channels;
      f.samples = std::span<const float>(fragment.data(), static_cast<size_t>(n) * options.channels);
      bridge->receivePacket(wire::NativeAudioPacket(f));
    }
  }

  // One output period: the packets due by its end, the render, the ticks.
  void cycle() {
    const int64_t played = static_cast<int64_t>(output->cycleCount()) * kPeriod;
    const int64_t end = played + kPeriod;
    while (sequence * options.packetFrames < end) {
      const double sentAt = 1.0 + static_cast<double>(sequence * options.packetFrames) / 48000.0;
      clock.set(sentAt + 0.0005);  // half a millisecond on the LAN
      for (uint32_t s = 0; s < options.streams; ++s) deliver(kFirstStream + s, static_cast<uint32_t>(sequence), sentAt);
      ++sequence;
    }
    clock.set(1.0 + static_cast<double>(end) / 48000.0);
    output->runCycles(1);
    if (end / 480 != played / 480) peer.lossRequestTick();
    if (end / 48000 != played / 48000) peer.diagnosticsTick();
  }
  void runSeconds(double seconds) {
    const auto periods = static_cast<int64_t>(seconds * 48000 / kPeriod);
    for (int64_t i = 0; i < periods; ++i) cycle();
  }

  // What the sources hold, from the engine's own measures, and what their
  // capacities would have held fully resident.
  void measure(double& sourcesMB, double& capacityMB) {
    double held = 0;
    double capacity = 0;
    for (uint32_t s = 0; s < options.streams; ++s) {
      auto source = peer.source(kFirstStream + s);
      if (!source) continue;
      const double channels = static_cast<double>(source->channelCount);
      held += static_cast<double>(source->ring.residentBytes());
      held += static_cast<double>(source->playout.pagesHighWater()) * channels * ContinuousPlayoutBuffer::kPageFrames * 4;
      for (const auto& c : source->receiveChannels) {
        held += static_cast<double>(c->ringPagesHighWater()) * ContinuousPlayoutBuffer::kPageFrames * 4;
      }
      capacity += static_cast<double>(source->ringBlockCount) * channels * 2880 * 5;
      capacity += static_cast<double>(source->playoutFrameCapacity) * channels * 4;
      capacity += channels * ReceiveChannelRuntime::kAudioBufferFrames * 4;
    }
    sourcesMB = held / (1 << 20);
    capacityMB = capacity / (1 << 20);
  }

  Options options;
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function(), false});
  CoreAudioPCMBridgeTestPeer peer{*bridge};
  RegisteredDevice output;
  int64_t fragmentFrames = 1;
  int64_t sequence = 0;
  std::vector<float> tone;
  std::vector<float> fragment;
};

void report(benchmark::State& state, FedReceiver& receiver, double before) {
  double sources = 0;
  double capacity = 0;
  receiver.measure(sources, capacity);
  state.counters["peakRSSMB"] = peakResidentMB();
  state.counters["addedPeakMB"] = peakResidentMB() - before;
  state.counters["sourcesMB"] = sources;
  state.counters["capacityMB"] = capacity;
  state.counters["jitterConceals"] = static_cast<double>(receiver.bridge->playoutCounters().jitterConceals);
}

void BM_Stream128ch2_5msBuffer1600(benchmark::State& state) {
  for (auto _ : state) {
    const double before = residentMB();
    resetPeakResident();
    FedReceiver receiver({.packetFrames = 120, .streams = 1, .bufferMs = 1600});
    receiver.runSeconds(4.0);  // the 1.6 s buffer filled and played through
    report(state, receiver, before);
  }
}
BENCHMARK(BM_Stream128ch2_5msBuffer1600)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Peers32x128ch10msAutomatic(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  for (auto _ : state) {
    const double before = residentMB();
    resetPeakResident();
    // The application state of the same session: 32 rows, each with 128
    // transmit routes, 512 receive crosspoints and its peer stream.
    app::test::TestMachine machine;
    app::BridgeAppState appState(machine.platform());
    std::vector<app::ArdvexConnection> rows(32);
    app::ReceiveCrosspoints crosspoints;
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].name = "Studio " + std::to_string(i);
      rows[i].host = "10.0.0." + std::to_string(i + 10);
      rows[i].port = "40000";
      rows[i].transmitLatencyMs = 10;
      appState.runtimeTables().connectionStreamIDs[FedReceiver::kFirstStream + static_cast<uint32_t>(i)] = rows[i].id;
      for (int64_t channel = 1; channel <= 128; ++channel) {
        for (int64_t k = 0; k < 4; ++k) {
          app::ReceiveCrosspoint x{rows[i].id.uuidString(), channel, (channel + k * 32 + int64_t(i)) % 128 + 1, 7.5};
          crosspoints.emplace(x.id(), x);
        }
      }
    }
    appState.setConnections(rows);
    appState.setReceiveCrosspoints(crosspoints);
    appState.updateAudioRoutes();

    FedReceiver receiver({.packetFrames = 480, .streams = 32, .bufferMs = 20, .automatic = true});
    receiver.runSeconds(10.0);
    report(state, receiver, before);
  }
}
BENCHMARK(BM_Peers32x128ch10msAutomatic)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

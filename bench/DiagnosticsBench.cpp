// The once-a-second diagnostics tick with 8 received streams of 128 channels
// (it holds the bridge lock, which stalls the receive thread, for all but
// its event-log writes), and the 10 ms loss-request tick with 8 streams.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"

using namespace ardvex;
using namespace ardvex::engine;

namespace {

constexpr uint32_t kFirstStream = 100;
constexpr int kStreams = 8;
constexpr int kChannels = 128;

// 8 streams of 128 channels, each channel routed to its output, each
// stream with its jitter state, endpoint and round trip, and every
// channel's depth history full (the tick's costliest per-channel figure).
struct ReceivingEngine {
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create({clock.function(), false});
  CoreAudioPCMBridgeTestPeer peer{*bridge};

  ReceivingEngine() {
    // A 200 ms buffer: room for a 20 ms round trip's repairs.
    bridge->configure(480, 48000, 48000, false, 200);
    peer.setPlaybackOutputActive(true);
    CoreAudioPCMBridge::ReceiveRouteTable routes(kChannels);
    for (int c = 0; c < kChannels; ++c) {
      for (int s = 0; s < kStreams; ++s) {
        PCMReceiveRoute r;
        r.streamID = kFirstStream + static_cast<uint32_t>(s);
        r.receiveChannel = c + 1;
        routes[static_cast<size_t>(c)].push_back(r);
      }
    }
    bridge->applyReceiveRouteUpdate(routes);
    std::vector<float> samples(static_cast<size_t>(kChannels * 480), 0.1f);
    for (int s = 0; s < kStreams; ++s) {
      const uint32_t id = kFirstStream + static_cast<uint32_t>(s);
      peer.setEndpointRTT(id, "10.0.0." + std::to_string(s + 2) + ":32102", 0.02);
      wire::NativeAudioPacket::Fields f;
      f.streamID = id;
      f.sequenceNumber = 1;
      f.codec = Codec::pcm;
      f.sampleRate = 48000;
      f.frameCount = 480;
      f.payloadChannelCount = kChannels;
      f.samples = samples;
      bridge->receivePacket(wire::NativeAudioPacket(std::move(f)));
      const auto source = peer.source(id);
      for (auto& channel : source->receiveChannels) {
        for (int64_t i = 0; i < ReceiveChannelRuntime::kHistoryEntries; ++i) {
          channel->recordBlockHistory(2 + i % 3, static_cast<double>(i) * 0.01, static_cast<double>(i) * 0.01);
        }
      }
    }
    peer.serviceGrowth();
  }
};

// The whole tick as the diagnostics queue runs it; in this steady state the
// part after the lock only writes the stress summary lines on every tenth
// tick, so the figure is the time the lock is held to within that.
void BM_DiagnosticsTick8x128(benchmark::State& state) {
  ReceivingEngine engine;
  size_t reported = 0;
  engine.bridge->onDiagnostics = [&reported](const PCMAudioDiagnostics& d) { reported = d.receiveStreams.size(); };
  engine.peer.runDiagnosticsTick();  // every channel seen once
  for (auto _ : state) {
    engine.clock.advance(1.0);
    engine.peer.runDiagnosticsTick();
  }
  state.counters["streams_reported"] = static_cast<double>(reported);
}
BENCHMARK(BM_DiagnosticsTick8x128)->Unit(benchmark::kMicrosecond);

// The 10 ms request tick with every stream's 43 channel groups (3 channels
// a PCM24 datagram at 2.5 ms) receiving their four sequences a tick: with
// argument 0 nothing is lost (the scan alone); with 1 each group loses one
// of its four datagrams every tick, a quarter of everything, whose gaps are
// asked for, and asked again after their 30 ms cooldown, until the 200 ms
// budget runs out.
void BM_NACKTick8Streams(benchmark::State& state) {
  ReceivingEngine engine;
  const bool lossy = state.range(0) != 0;
  int64_t messages = 0;
  engine.bridge->sendNACK = [&messages](const wire::NativeNACKMessage&, const std::optional<std::string>&) {
    ++messages;
  };
  uint32_t sequence = 10;
  for (auto _ : state) {
    state.PauseTiming();
    engine.clock.advance(0.01);
    const double t = engine.clock.function()();
    for (int s = 0; s < kStreams; ++s) {
      for (uint16_t offset = 0; offset < kChannels; offset += 3) {
        for (uint32_t k = 0; k < 4; ++k) {
          if (lossy && k == 1) continue;
          engine.peer.gapTracker().observe(kFirstStream + static_cast<uint32_t>(s), offset, sequence + k, t);
        }
      }
    }
    sequence += 4;
    state.ResumeTiming();
    engine.peer.emitNACKRequests();
  }
  state.counters["messages_per_tick"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NACKTick8Streams)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

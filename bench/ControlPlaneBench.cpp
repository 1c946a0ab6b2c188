// The control plane's cost on the GUI thread: one accepted control message
// on an encrypted row (every gate, the session derivation and installation,
// the bookkeeping), one forged message stopped at the password proof (with
// a local name, and without one, where the name announced is the first
// advertised address), and the time to drain a burst of 10,000 forged
// datagrams from the socket through the transport and the bounded hop.
// Then the receive thread's filters: a packet's, and a level message's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "bench/BenchApplication.h"

namespace ardvex::app {
namespace {

void BM_AcceptedControlMessageEncryptedRow(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  test::ControlHarness h;
  h.deliver(h.next());
  constexpr size_t kBatch = 512;
  std::vector<wire::NativeControlMessage> batch;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i) {
        auto f = h.peer.fields(h.wallMillis());
        f.echoControlTimestamp = 0.5;  // a steady peer echoes: no reply is due
        batch.push_back(test::PeerSide::received(f));
      }
      next = 0;
      state.ResumeTiming();
    }
    h.deliver(batch[next++]);
  }
  if (h.row().status == ArdvexConnectionStatus::warning) state.SkipWithError("the messages were refused");
}
BENCHMARK(BM_AcceptedControlMessageEncryptedRow)->Unit(benchmark::kMicrosecond);

void BM_ForgedControlMessageAtTheProof(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  test::ControlHarness h;
  h.peer.password = "guess";
  const auto forged = h.next();
  for (auto _ : state) h.deliver(forged);
}
BENCHMARK(BM_ForgedControlMessageAtTheProof)->Unit(benchmark::kMicrosecond);

// No local name, "Any" interface, a row on a numeric host: the local name
// is the first address advertised, ordered by the peers' subnets.
void BM_ForgedControlMessageWithoutALocalName(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  test::ControlHarness h;
  h.m.interfaces->records =
      std::vector{test::ipv4Record("eth0", "192.168.1.10"), test::ipv4Record("eth1", "10.0.0.5")};
  h.state->refreshNetworkInterfaces();
  h.state->setLocalName("");
  h.peer.password = "guess";
  const auto forged = h.next();
  for (auto _ : state) h.deliver(forged);
}
BENCHMARK(BM_ForgedControlMessageWithoutALocalName)->Unit(benchmark::kMicrosecond);

void BM_DrainTenThousandForgedDatagrams(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  constexpr int kBurst = 10000;
  test::ControlHarness h;
  auto& transport = h.state->transport();
  // The state's own closure, counting: the drain is over when every
  // datagram went through it and the hop holds nothing more.
  std::atomic<int> received{0};
  transport.onControlMessageWithEndpoint = [hop = h.state->threadHopForTesting(), &received](
                                               const wire::NativeControlMessage& message,
                                               std::optional<std::string_view> endpoint) {
    BridgeAppStateEvent e;
    e.k = BridgeAppStateEvent::strangerControlMessage;
    e.control = std::make_shared<const wire::NativeControlMessage>(message);
    if (endpoint) {
      e.hasEndpointKey = true;
      e.text = std::make_shared<const std::string>(*endpoint);
    }
    hop->post(e);
    received.fetch_add(1, std::memory_order_release);
  };
  const uint16_t port = *transport.boundPort();
  test::Ipv4Socket stranger("127.0.0.9", 0);
  int socketBuffer = 8 << 20;
  ::setsockopt(stranger.fd(), SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
  h.peer.password = "guess";
  const auto datagram = transport::testing::framedDatagram(
      wire::PacketType::control, h.peer.streamID, 0, wire::NativeControlMessage::make(h.peer.fields(h.wallMillis()))->encode());
  for (auto _ : state) {
    received = 0;
    int sent = 0;
    // Paced a little so that the socket's buffer takes all of them: what is
    // measured is the drain, not the kernel dropping a burst.
    while (sent < kBurst || received.load(std::memory_order_acquire) < sent) {
      for (int i = 0; i < 256 && sent < kBurst; ++i, ++sent) stranger.sendTo("127.0.0.1", port, datagram);
      h.state->deliverThreadEvents();
      if (sent == kBurst) std::this_thread::yield();
    }
    h.state->deliverThreadEvents();
  }
  state.counters["dropped_at_hop"] =
      double(h.state->threadHopForTesting()->droppedCount(BridgeAppStateEvent::strangerControlMessage));
  transport.onControlMessageWithEndpoint.clear();
}
BENCHMARK(BM_DrainTenThousandForgedDatagrams)->Unit(benchmark::kMillisecond)->Iterations(5);

// 32 receiving rows at 10.0.0.1...32:40000, their peers' streams 1000...1031
// bound, the filter published.
void receiveOn32Rows(test::IdleHarness& h) {
  ConnectionList rows;
  for (int i = 0; i < 32; ++i) rows.push_back(h.direct("Row " + std::to_string(i), "10.0.0." + std::to_string(i + 1), "40000"));
  h.state->setConnections(rows);
  for (uint32_t i = 0; i < 32; ++i) h.state->runtimeTables().connectionStreamIDs[1000 + i] = rows[i].id;
  h.state->refreshAudioFilter();
}

// The receive thread's per-packet work in the closure the state installs,
// with the filter the state computed for 32 receiving rows: accepted (the
// filter, the engine's admission, the packet record) and refused (the
// filter alone). Target: 100 ns a packet.
void BM_ReceiveFilterPerPacket(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  test::IdleHarness h;
  receiveOn32Rows(h);
  const bool accepted = state.range(0) != 0;
  // 600 sequences a stream: more than the 512 a stream's record remembers,
  // so most records keep a new packet as a live stream's would.
  std::vector<wire::NativeAudioPacket> packets;
  for (uint32_t n = 0; n < 32 * 600; ++n) {
    wire::NativeAudioPacket::Fields fields;
    fields.streamID = (accepted ? 1000 : 2000) + n % 32;
    fields.sequenceNumber = n / 32 + 1;
    fields.codec = Codec::pcm16;
    fields.sampleRate = 48000;
    fields.frameCount = 48;
    fields.payloadChannelCount = 0;
    packets.emplace_back(fields);
  }
  auto& onPacket = h.state->transport().onPacketWithEndpoint;
  const std::optional<std::string_view> key("10.0.0.1:40000");
  uint64_t n = 0;
  for (auto _ : state) {
    onPacket(packets[n % packets.size()], key);
    ++n;
    if (n % 4096 == 0) {
      state.PauseTiming();
      h.state->packetMetricCoalescer().drain();
      state.ResumeTiming();
    }
  }
  state.SetLabel(accepted ? "accepted" : "refused");
}
BENCHMARK(BM_ReceiveFilterPerPacket)->Arg(1)->Arg(0);

// A level message through the closure the state installs, with the same 32
// receiving rows: from its row's endpoint (the filter and the record), and
// from another endpoint (the filter alone).
void BM_ReceiveFilterPerLevelMessage(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  test::IdleHarness h;
  receiveOn32Rows(h);
  const bool fromRow = state.range(0) != 0;
  std::vector<wire::NativeLevelMessage> messages;
  for (uint32_t n = 0; n < 32; ++n) {
    messages.emplace_back(1000 + n, 1, 48000, std::array<float, 1>{0.5f});
  }
  std::vector<std::string> keys;
  for (int i = 0; i < 32; ++i) keys.push_back("10.0.0." + std::to_string(i + (fromRow ? 1 : 2)) + ":40000");
  auto& onLevel = h.state->transport().onLevelMessageWithEndpoint;
  uint64_t n = 0;
  for (auto _ : state) {
    const size_t i = n % 32;
    onLevel(messages[i], std::optional<std::string_view>(keys[i]));
    ++n;
    if (n % 4096 == 0) {
      state.PauseTiming();
      h.state->levelMessageCoalescer().drain();
      state.ResumeTiming();
    }
  }
  state.SetLabel(fromRow ? "from its row" : "from elsewhere");
}
BENCHMARK(BM_ReceiveFilterPerLevelMessage)->Arg(1)->Arg(0);

// What a peer behind a NAT that remaps it waits before the row follows it
// (and its audio with it): from its first greeting from the new port until
// the other side's endpoint for the row is the new one. Two states through
// a relay on loopback, on one stepped clock: the new endpoint answers a path
// probe, then a control message of its own cycle echoes the challenge. The
// wait is counted on the programs' clock (program_clock_s: half-second
// steps of their timers, as the delay a user meets) and the work it takes
// in wall time.
void BM_PathValidationDelay(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  test::AnsweringRelay relay("127.0.0.9");
  test::TwoStateOptions o;
  o.port = test::freeUDPPort();
  o.rowTargetA = {"127.0.0.9", relay.port()};
  o.rowTargetB = {"127.0.0.9", relay.port()};
  o.stepped = true;
  test::TwoStateHarness h(o);
  relay.seed(h.a.host, h.b.host, h.port);
  h.a.m.interfaces->records = std::vector{test::ipv4Record("lo", h.a.host, "255.255.255.255")};
  h.startBoth();
  double programSeconds = 0;
  const auto stepUntil = [&](const std::function<bool()>& done) {
    for (int second = 0; second < 20; ++second) {
      if (h.runUntil(done, 50)) return true;
      h.stepSecond();
      programSeconds += 1;
    }
    return done();
  };
  if (!stepUntil([&] { return h.bothConnected(); })) {
    state.SkipWithError("the states did not connect");
    return;
  }
  programSeconds = 0;
  for (auto _ : state) {
    const std::string moved = "127.0.0.9:" + std::to_string(relay.moveTowardA());
    const auto start = std::chrono::steady_clock::now();
    h.b.state->broadcastControlMessage();
    if (!stepUntil([&] { return h.a.state->endpointKeyForConnection(h.a.row()) == moved; })) {
      state.SkipWithError("the row did not follow its peer");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["program_clock_s"] = benchmark::Counter(programSeconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PathValidationDelay)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace ardvex::app

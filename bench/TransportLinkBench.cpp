// End to end on loopback: sendPreparedAudio (one datagram per call) or
// sendPreparedAudioBatch (eight per call, as the engine hands a flush over)
// on one transport to the audio callback of another, sealed as v2 session
// frames with FEC (8, 3) parity. TransportFloorBench sends the same frames
// through bare system calls.
// The datagram is the largest PCM24 one that fits the engine's limit: one
// channel of 367 frames, 36 + 32 + 1101 = 1169 bytes plain.
//
// Counters:
//   items_per_second          audio datagrams per second of wall time
//                             delivered to the far callback (the sender
//                             also sends 3 parity datagrams per 8);
//   send_cpu_us_per_datagram  CPU time of the sending thread per audio
//                             datagram, sealing, sendto and parity included
//                             (on loopback sendto also runs the kernel's
//                             delivery into the receiving socket), less one
//                             read of the thread CPU clock (cpu_clock_read_us);
//   rx_cpu_us_per_datagram    CPU time of the far receive thread per audio
//                             datagram (opening and checking the parity
//                             datagrams included);
//   rx_cpu_us_per_sealed_datagram  the same per sealed datagram received,
//                             parity datagrams counted (3 per 8 audio).
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "bench/ReceiveCPUSampler.h"

namespace {

using ardvex::bench::ReceiveCPUSampler;
using ardvex::bench::threadCPUNanos;

using namespace ardvex;
using namespace ardvex::transport;

constexpr uint32_t kStreamID = 7;
constexpr uint64_t kWindow = 64;

std::vector<uint8_t> largestPCMDatagram() {
  constexpr int kFrames = 367;
  std::vector<float> pcm(kFrames);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(i % 50) / 100.0f;
  wire::NativeAudioPacket::Fields fields;
  fields.streamID = kStreamID;
  fields.codec = Codec::pcm24;
  fields.sampleRate = 48000;
  fields.frameCount = kFrames;
  fields.payloadChannelCount = 1;
  fields.samples = pcm;
  wire::ArdvexPacket datagram;
  datagram.packetType = wire::PacketType::audio;
  datagram.sourceIndex = kStreamID;
  datagram.destinationIndex = kStreamID;
  datagram.sampleRate = 48000;
  datagram.payload = wire::NativeAudioPacket(fields).encode();
  return datagram.encode();
}

platform::SymmetricKey keyOf(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return platform::SymmetricKey(bytes);
}

wire::NativeControlMessage controlMessage(uint32_t streamID) {
  wire::NativeControlMessage::Fields fields;
  fields.streamName = "bench";
  fields.streamID = streamID;
  fields.sampleRate = 48000;
  fields.transmitChannelCount = 8;
  return *wire::NativeControlMessage::make(fields);
}

template <class Predicate>
void waitFor(Predicate predicate, const char* what = "datagrams") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("timed out on loopback: ") + what);
    std::this_thread::yield();
  }
}

void BM_SealedFECLink(benchmark::State& state) {
  NativeDirectTransport sender;
  NativeDirectTransport receiver;
  ReceiveCPUSampler rx;
  std::atomic<int> controls{0};
  receiver.onPacketWithEndpoint = [&](const wire::NativeAudioPacket& packet, std::optional<std::string_view>) {
    benchmark::DoNotOptimize(packet.sequenceNumber());
    rx.onDelivery();
  };
  receiver.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };
  sender.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };

  ListenConfiguration listen;
  listen.bindHost = "127.0.0.1";
  sender.start(listen);
  receiver.start(listen);
  const uint16_t senderPort = *sender.boundPort();
  const uint16_t receiverPort = *receiver.boundPort();
  sender.addRemoteCandidate("127.0.0.1", receiverPort);
  receiver.addRemoteCandidate("127.0.0.1", senderPort);
  const wire::NativeSecureSession forward(keyOf(0xA1), 0xA1);
  const wire::NativeSecureSession backward(keyOf(0xB2), 0xB2);
  sender.setEndpointSessions("127.0.0.1", receiverPort, forward, {backward});
  receiver.setEndpointSessions("127.0.0.1", senderPort, backward, {forward});
  receiver.setAcceptedDestinationStreamIDs({kStreamID});
  sender.drainQueue();
  receiver.drainQueue();
  sender.sendControlMessage(controlMessage(1));
  receiver.sendControlMessage(controlMessage(2));
  waitFor([&] { return controls.load() >= 2; }, "control messages");
  // As an owner does once it authenticated the other side's message.
  sender.settleFECProfile(NativeDirectTransport::kLocalFECProfile);
  receiver.settleFECProfile(NativeDirectTransport::kLocalFECProfile);

  // Reading the thread's CPU clock is a system call of its own, part of
  // which falls inside each measured interval: measured here with nothing
  // between two reads, and taken off.
  constexpr int kClockPairs = 20000;
  const uint64_t calibrationStart = threadCPUNanos();
  for (int i = 0; i < kClockPairs; ++i) benchmark::DoNotOptimize(threadCPUNanos());
  const double clockReadNanos = static_cast<double>(threadCPUNanos() - calibrationStart) / (kClockPairs + 1);

  const size_t perCall = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> datagrams(perCall, largestPCMDatagram());
  std::vector<PreparedAudioDatagram> batch;
  for (const auto& datagram : datagrams) batch.push_back({datagram, nullptr});
  uint64_t sent = 0;
  uint64_t sendCPU = 0;
  for (auto _ : state) {
    waitFor([&] { return rx.received() + kWindow >= sent + perCall; });
    for (auto& datagram : datagrams) {
      const uint32_t sequence = static_cast<uint32_t>(sent++);
      wire::ArdvexPacket::writeUInt32(sequence, 28, datagram);      // header sequence
      wire::ArdvexPacket::writeUInt32(sequence, 36 + 8, datagram);  // audio packet sequence
    }
    const uint64_t before = threadCPUNanos();
    if (perCall == 1) {
      sender.sendPreparedAudio(datagrams[0]);
    } else {
      sender.sendPreparedAudioBatch(batch);
    }
    sendCPU += threadCPUNanos() - before;
  }
  waitFor([&] { return rx.received() >= sent; });
  sender.stop();
  receiver.stop();

  state.SetItemsProcessed(static_cast<int64_t>(sent));
  const double calls = static_cast<double>(sent) / static_cast<double>(perCall);
  state.counters["send_cpu_us_per_datagram"] =
      (static_cast<double>(sendCPU) - calls * clockReadNanos) / static_cast<double>(sent) / 1000.0;
  state.counters["cpu_clock_read_us"] = clockReadNanos / 1000.0;
  if (const auto rxNanos = rx.nanosPerDatagram()) {
    state.counters["rx_cpu_us_per_datagram"] = *rxNanos / 1000.0;
    state.counters["rx_cpu_us_per_sealed_datagram"] = *rxNanos / 1000.0 * 8.0 / 11.0;
  }
}

// Arg: prepared datagrams per call.
BENCHMARK(BM_SealedFECLink)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

// The receive thread's drain rate: audio datagrams from an ordinary UDP
// socket on loopback, through the transport's receive thread, decoded and
// handed to the owner's audio callback; plain, or sealed as v2 session
// frames (the sender seals each one as it goes). The sender keeps a bounded
// window in flight (sendmmsg batches) so that the socket buffer never
// overflows and no datagram is lost. TransportFloorBench runs the same sizes
// and counts through bare system calls.
//
// Counters:
//   items_per_second        datagrams delivered to the callback per second
//                           of wall time (sender and receiver running at
//                           once on separate cores);
//   rx_cpu_ns_per_datagram  CPU time of the receive thread per datagram, read
//                           in the callback with CLOCK_THREAD_CPUTIME_ID, so
//                           it holds the recvmmsg, source lookup, counting,
//                           opening, decode and callback costs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "ArdvexCore/wire/NativeSecureSession.h"
#include "bench/ReceiveCPUSampler.h"

namespace {

using ardvex::bench::ReceiveCPUSampler;
using ardvex::bench::threadCPUNanos;

using namespace ardvex;
using namespace ardvex::transport;

constexpr uint32_t kStreamID = 7;
constexpr size_t kBatch = 32;
constexpr uint64_t kWindow = 96;

// A plain PCM16 audio datagram of exactly `size` bytes (36-byte header,
// 32-byte audio header, 2 bytes per sample).
std::vector<uint8_t> audioDatagramOfSize(size_t size) {
  const size_t samples = (size - wire::ArdvexPacket::headerSize - wire::NativeAudioPacket::headerSize) / 2;
  const int channels = samples % 2 == 0 ? 2 : 1;
  const int frames = static_cast<int>(samples) / channels;
  std::vector<float> pcm(static_cast<size_t>(channels * frames), 0.25f);
  wire::NativeAudioPacket::Fields fields;
  fields.streamID = kStreamID;
  fields.codec = Codec::pcm16;
  fields.sampleRate = 48000;
  fields.frameCount = static_cast<uint16_t>(frames);
  fields.payloadChannelCount = channels;
  fields.samples = pcm;
  wire::ArdvexPacket datagram;
  datagram.packetType = wire::PacketType::audio;
  datagram.sourceIndex = kStreamID;
  datagram.destinationIndex = kStreamID;
  datagram.sampleRate = 48000;
  datagram.payload = wire::NativeAudioPacket(fields).encode();
  std::vector<uint8_t> bytes = datagram.encode();
  if (bytes.size() != size) throw std::logic_error("datagram size");
  return bytes;
}

// Args: datagram size (plain), sealed (0 or 1).
void BM_ReceiveDrain(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool sealed = state.range(1) != 0;
  const std::vector<uint8_t> datagram = audioDatagramOfSize(size);
  std::array<uint8_t, 32> keyBytes;
  keyBytes.fill(0x5C);
  const wire::NativeSecureSession session(platform::SymmetricKey(keyBytes), 0x5C);

  NativeDirectTransport transport;
  ReceiveCPUSampler rx;
  transport.onPacketWithEndpoint = [&](const wire::NativeAudioPacket& packet, std::optional<std::string_view>) {
    benchmark::DoNotOptimize(packet.sequenceNumber());
    rx.onDelivery();
  };
  ListenConfiguration listen;
  listen.bindHost = "127.0.0.1";
  transport.start(listen);
  transport.setAcceptedDestinationStreamIDs({kStreamID});

  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  ::bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t localLength = sizeof local;
  ::getsockname(sender, reinterpret_cast<sockaddr*>(&local), &localLength);
  if (sealed) transport.setEndpointSessions("127.0.0.1", ntohs(local.sin_port), std::nullopt, {session});
  transport.drainQueue();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(*transport.boundPort());
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  ::connect(sender, reinterpret_cast<sockaddr*>(&target), sizeof target);

  const size_t wireSize = sealed ? size + wire::NativeSecureFrame::kSessionFrameOverhead : size;
  std::vector<std::vector<uint8_t>> frames(kBatch, std::vector<uint8_t>(wireSize));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = sealed ? iovec{frames[i].data(), wireSize} : iovec{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  uint64_t sent = 0;
  uint64_t sequence = 0;
  auto waitUntilReceived = [&](uint64_t atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rx.received() < atLeast) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("datagrams lost on loopback");
    }
  };
  for (auto _ : state) {
    if (sealed) {
      // Each frame its own sequence: the replay window refuses a repeat.
      for (auto& frame : frames) wire::NativeSecureFrame::sealSessionFrame(datagram, session, sequence++, frame);
    }
    waitUntilReceived(sent + kBatch > kWindow ? sent + kBatch - kWindow : 0);
    const int n = ::sendmmsg(sender, messages.data(), kBatch, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
  }
  waitUntilReceived(sent);
  ::close(sender);
  transport.stop();

  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * wireSize));
  if (const auto nsPerDatagram = rx.nanosPerDatagram()) state.counters["rx_cpu_ns_per_datagram"] = *nsPerDatagram;
}

// Each iteration sends one batch of 32 datagrams.
BENCHMARK(BM_ReceiveDrain)
    ->Args({1452, 0})
    ->Args({200, 0})
    ->Args({1452, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

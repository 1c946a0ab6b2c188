// The receive thread's drain rate: plain audio datagrams from an ordinary
// UDP socket on loopback, through the transport's receive thread, decoded and
// handed to the owner's audio callback. The sender keeps a bounded window in
// flight (sendmmsg batches) so that the socket buffer never overflows and no
// datagram is lost.
//
// Counters:
//   items_per_second        datagrams per second end to end (sender and
//                           receiver running at once on separate cores);
//   rx_cpu_ns_per_datagram  CPU time of the receive thread per datagram, read
//                           in the callback with CLOCK_THREAD_CPUTIME_ID, so
//                           it holds the recvfrom, source lookup, counting,
//                           decode and callback costs;
//   rx_capacity_per_second  1e9 / rx_cpu_ns_per_datagram: what one receive
//                           thread could drain if the sender kept up.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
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

void BM_ReceiveDrain(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> datagram = audioDatagramOfSize(size);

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
  transport.drainQueue();

  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(*transport.boundPort());
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  ::connect(sender, reinterpret_cast<sockaddr*>(&target), sizeof target);

  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = iovec{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  uint64_t sent = 0;
  auto waitUntilReceived = [&](uint64_t atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rx.received() < atLeast) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("datagrams lost on loopback");
    }
  };
  for (auto _ : state) {
    waitUntilReceived(sent + kBatch > kWindow ? sent + kBatch - kWindow : 0);
    const int n = ::sendmmsg(sender, messages.data(), kBatch, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
  }
  waitUntilReceived(sent);
  ::close(sender);
  transport.stop();

  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * size));
  if (const auto nsPerDatagram = rx.nanosPerDatagram()) {
    state.counters["rx_cpu_ns_per_datagram"] = *nsPerDatagram;
    state.counters["rx_capacity_per_second"] = 1e9 / *nsPerDatagram;
  }
}

// Each iteration sends one batch of 32 datagrams.
BENCHMARK(BM_ReceiveDrain)->Arg(1452)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

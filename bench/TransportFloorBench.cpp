// The floor the transport benchmarks are measured against: what plain
// system calls carry on this machine's loopback, with nothing of ours in
// the way. One thread floods with sendmmsg, one receive thread drains as
// the transport does (recvmmsg of 32 at a time with UDP_GRO, until a read
// fills fewer places than it had), both sockets with 4 MiB buffers; the
// sender keeps a bounded window in flight so nothing is lost. Grouped, a
// call's datagrams leave as the transport's batch sends them: a group's
// eight members as one segmented message (UDP_SEGMENT), its parity as
// another.
// The datagram sizes and per-call counts are those of TransportReceiveBench
// and TransportLinkBench, so that each of their figures can be read as a
// ratio to the matching one here (scripts/bench prints the ratios).
//
// Counters:
//   items_per_second      datagrams delivered per second of wall time;
//   send_cpu_us_per_datagram  the sending thread's CPU per datagram (on
//                         loopback this includes the kernel's delivery
//                         into the receiving socket);
//   rx_cpu_us_per_datagram    the receive thread's CPU per datagram, from
//                         its own CPU clock (ReceiveCPUSampler, as the
//                         transport benchmarks read theirs).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ArdvexCore/native/RealtimeThreadPolicy.h"
#include "bench/ReceiveCPUSampler.h"

namespace {

using ardvex::bench::threadCPUNanos;

constexpr size_t kReceiveBatch = 32;
constexpr int kBufferBytes = 4194304;

int udpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return fd;
}

sockaddr_in boundAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// The datagrams one read brought: several when UDP_GRO joined a
// segmented message's.
size_t datagramsIn(mmsghdr& message) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr); control != nullptr;
       control = CMSG_NXTHDR(&message.msg_hdr, control)) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(control), sizeof segment);
    if (segment > 0) return (message.msg_len + static_cast<size_t>(segment) - 1) / static_cast<size_t>(segment);
  }
  return 1;
}

// One receive thread draining with recvmmsg until told to stop, woken by
// poll as the transport's is by epoll.
class FloorReceiver {
 public:
  FloorReceiver() : fd_(udpSocket()), thread_([this] { run(); }) {}
  ~FloorReceiver() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  sockaddr_in address() const { return boundAddress(fd_); }
  uint64_t received() const { return rx_.received(); }
  std::optional<double> cpuNanosPerDatagram() const { return rx_.nanosPerDatagram(); }

 private:
  void run() {
    // The scheduling the transport's receive thread gets (SCHED_FIFO where
    // permitted), so that both meet the machine's other load alike.
    ardvex::native::applyRealtimeThreadPolicy(48, "Floor.Recv");
    const int coalesce = 1;
    ::setsockopt(fd_, SOL_UDP, UDP_GRO, &coalesce, sizeof coalesce);
    struct alignas(cmsghdr) Control {
      uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<std::vector<uint8_t>, kReceiveBatch> slots;
    std::array<iovec, kReceiveBatch> vectors{};
    std::array<mmsghdr, kReceiveBatch> messages{};
    std::array<sockaddr_storage, kReceiveBatch> sources{};
    std::array<Control, kReceiveBatch> controls{};
    for (size_t i = 0; i < kReceiveBatch; ++i) slots[i].resize(65535);
    while (!stop_.load(std::memory_order_relaxed)) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 10) != 1) continue;
      for (;;) {
        for (size_t i = 0; i < kReceiveBatch; ++i) {
          vectors[i] = iovec{slots[i].data(), slots[i].size()};
          messages[i].msg_hdr = msghdr{};
          messages[i].msg_hdr.msg_name = &sources[i];
          messages[i].msg_hdr.msg_namelen = sizeof sources[i];
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
          messages[i].msg_hdr.msg_control = controls[i].bytes;
          messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
        const int n = ::recvmmsg(fd_, messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          const size_t datagrams = datagramsIn(messages[static_cast<size_t>(i)]);
          for (size_t d = 0; d < datagrams; ++d) rx_.onDelivery();  // sampled as the transport benchmarks sample theirs
        }
        // Fewer than there were places: the queue was empty (the transport
        // makes no read that would only answer EAGAIN either).
        if (static_cast<size_t>(n) < kReceiveBatch) break;
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  ardvex::bench::ReceiveCPUSampler rx_;
  std::thread thread_;
};

// Args: datagram size, datagrams per sendmmsg, window in flight, connected
// sender, grouped (the first eight of a call, and the rest, each one
// segmented message).
void BM_Floor(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t perCall = static_cast<size_t>(state.range(1));
  const uint64_t window = static_cast<uint64_t>(state.range(2));
  const bool grouped = state.range(4) != 0;
  const std::vector<uint8_t> datagram(size, 0x5A);
  FloorReceiver receiver;
  const bool connected = state.range(3) != 0;
  const int sender = udpSocket();
  sockaddr_in target = receiver.address();
  // The receive benchmark's sender is connected; the transport addresses
  // each datagram, as the link floor does.
  if (connected) ::connect(sender, reinterpret_cast<sockaddr*>(&target), sizeof target);

  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<size_t> groups;  // datagrams per message
  if (grouped) {
    groups.push_back(std::min<size_t>(perCall, 8));
    if (perCall > 8) groups.push_back(perCall - 8);
  } else {
    groups.assign(perCall, 1);
  }
  std::vector<iovec> vectors(perCall);
  std::vector<mmsghdr> messages(groups.size());
  std::vector<Control> controls(groups.size());
  for (size_t i = 0; i < perCall; ++i) vectors[i] = iovec{const_cast<uint8_t*>(datagram.data()), datagram.size()};
  for (size_t m = 0, first = 0; m < groups.size(); first += groups[m], ++m) {
    messages[m] = mmsghdr{};
    msghdr& header = messages[m].msg_hdr;
    header.msg_name = connected ? nullptr : &target;
    header.msg_namelen = connected ? 0 : sizeof target;
    header.msg_iov = &vectors[first];
    header.msg_iovlen = groups[m];
    if (groups[m] > 1) {
      header.msg_control = controls[m].bytes;
      header.msg_controllen = sizeof controls[m].bytes;
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
  }
  auto waitUntilReceived = [&](uint64_t atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (receiver.received() < atLeast) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("datagrams lost on loopback");
    }
  };
  uint64_t sent = 0;
  uint64_t sendCPU = 0;
  for (auto _ : state) {
    waitUntilReceived(sent + perCall > window ? sent + perCall - window : 0);
    const uint64_t before = threadCPUNanos();
    const int n = ::sendmmsg(sender, messages.data(), static_cast<unsigned>(messages.size()), 0);
    sendCPU += threadCPUNanos() - before;
    for (int m = 0; m < n; ++m) sent += groups[static_cast<size_t>(m)];
  }
  waitUntilReceived(sent);
  ::close(sender);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["send_cpu_us_per_datagram"] = static_cast<double>(sendCPU) / static_cast<double>(sent) / 1000.0;
  if (const auto rxNanos = receiver.cpuNanosPerDatagram()) state.counters["rx_cpu_us_per_datagram"] = *rxNanos / 1000.0;
}

// TransportReceiveBench: plain 1452 and 200 bytes and sealed 1452 + 33,
// 32 per call, 96 in flight.
BENCHMARK(BM_Floor)->Args({1452, 32, 96, 1, 0})->Args({200, 32, 96, 1, 0})->Args({1485, 32, 96, 1, 0})
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
// TransportLinkBench: the sealed frame of a 1169-byte datagram (1202
// bytes), one per call and eleven per call (a group of eight and its three
// parity), 64 in flight; eleven also grouped as the transport sends a
// batch (the parity is the members' size here; the transport's is larger,
// so it too leaves as a message of its own).
BENCHMARK(BM_Floor)->Args({1202, 1, 64, 0, 0})->Args({1202, 11, 64, 0, 0})->Args({1202, 11, 64, 0, 1})
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

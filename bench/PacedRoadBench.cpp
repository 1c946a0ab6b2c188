// The engine's end-to-end roads at wall-clock pace, as they run in use:
// two engines on paced fake devices (their own I/O threads, 128-frame
// periods at 48 kHz), the sender's outbound worker woken by its capture,
// the receiver's drain worker and ticks on the host clock. Stepped, the
// same roads (EnginePlayoutBench) show the cost of the work alone; paced,
// every wake-up of every thread is paid as well, which is what a user's
// machine pays.
//
// Roads, each at 8, 32 and 128 channels of PCM 24 in 2.5 ms packets, one
// stream one way:
//   BM_PacedLoopback   over two sealed NativeDirectTransports on loopback
//                      (v2 sessions, FEC (8, 3) settled by their control
//                      messages), wired as the application wires them;
//   BM_PacedInProcess  the sender's datagrams handed to the receiver's
//                      receivePacket in process (no transport);
//   BM_PacedFloor      the kernel's floor for the same stream: what the
//                      sender's engine puts out in a second, recorded in
//                      process (sizes as sealed, parity added as the
//                      transport adds it) and replayed at the same moments
//                      through plain sockets, sendmmsg per burst and one
//                      receive thread with epoll and recvmmsg.
//
// Counters (each figure over the measured seconds of wall time):
//   core_pct             CPU of every thread of the process but the
//                        benchmark's own (which only sleeps), in percent of
//                        one core, realtime threads included;
//   <group>_pct          the same for one group of threads: recv (the
//                        transports' receive threads), outbound, drain (the
//                        engines' realtime workers), device (the fake
//                        devices' I/O threads: capture and render), other
//                        (queues, ticks, pools);
//   <group>_wakes_per_period  that group's wake-ups (voluntary context
//                        switches) per device period of 128 frames;
//   datagrams_per_s      datagrams the floor replays (sealed audio, parity
//                        and levels);
//   delivered_per_s      audio packets the receiving engine was handed;
//   conceals             the receiver's jitter concealments while measured;
//   others_pct           what the cores this process may run on ran for
//                        other processes meanwhile, in percent of one core
//                        (CoreBusyTime.h): a run whose cores were not quiet
//                        shows it here;
//   steal_pct            what the hypervisor kept from those cores.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "ArdvexCore/native/RealtimeThreadPolicy.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "bench/CoreBusyTime.h"
#include "bench/ThreadCensus.h"
#include "bench/TableToneInput.h"
#include "platform/dispatch/ThreadName.h"

namespace {

using namespace ardvex;
using namespace ardvex::engine;
using bench::ThreadCensus;
using bench::ThreadFigures;

constexpr uint32_t kPeriod = 128;
constexpr double kPeriodsPerSecond = 48000.0 / kPeriod;
constexpr auto kWarm = std::chrono::seconds(2);
constexpr auto kMeasured = std::chrono::seconds(4);
constexpr uint32_t kStreamID = 4242;

TwoEngineRoad::Options paced(uint32_t channels) {
  return {.packetFrames = 120,
          .periodFrames = kPeriod,
          .sync = true,
          .codec = Codec::pcm24,
          .recordFrames = 0,
          .receiveBufferMs = 20,
          .channels = channels,
          .paced = true};
}

// The group of a thread, by the short name the kernel keeps for it.
const char* groupOf(const std::string& threadName) {
  static const std::map<std::string, const char*> groups = {
      {platform::kernelThreadName(transport::NativeDirectTransport::kReceiveThreadName), "recv"},
      {platform::kernelThreadName("Floor.Recv"), "recv"},
      {platform::kernelThreadName("Floor.Send"), "outbound"},
      {platform::kernelThreadName("Ardvex.PCMCore.Outbound.RT"), "outbound"},
      {platform::kernelThreadName("Ardvex.PCMCore.PlaybackDrain.RT"), "drain"},
      {platform::kernelThreadName(audio::FakeAudioDeviceConfig{}.threadName), "device"},
  };
  const auto it = groups.find(threadName);
  return it == groups.end() ? "other" : it->second;
}

// Sleeps through the warm-up, then measures `kMeasured` of every thread
// but this one; one iteration per run.
template <class Each>
void measurePaced(benchmark::State& state, Each&& beforeAndAfter) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::this_thread::sleep_for(kWarm);
  for (auto _ : state) {
    beforeAndAfter(true);
    const bench::CoreBusyTime coresBefore = bench::CoreBusyTime::take();
    const ThreadCensus before = ThreadCensus::take();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const ThreadCensus after = ThreadCensus::take();
    const bench::CoreBusyTime coresAfter = bench::CoreBusyTime::take();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    beforeAndAfter(false);
    std::map<std::string, ThreadFigures> groups;
    double total = 0;
    for (const auto& [name, figures] : after.since(before, self)) {
      ThreadFigures& g = groups[groupOf(name)];
      g.runNanos += figures.runNanos;
      g.wakeups += figures.wakeups;
      total += static_cast<double>(figures.runNanos);
    }
    state.counters["core_pct"] = total / 1e9 / seconds * 100.0;
    for (const char* group : {"recv", "outbound", "drain", "device", "other"}) {
      const ThreadFigures& g = groups[group];
      state.counters[std::string(group) + "_pct"] = static_cast<double>(g.runNanos) / 1e9 / seconds * 100.0;
      state.counters[std::string(group) + "_wakes_per_period"] =
          static_cast<double>(g.wakeups) / seconds / kPeriodsPerSecond;
    }
    state.counters["others_pct"] = coresAfter.othersPercentSince(coresBefore, seconds);
    state.counters["steal_pct"] = coresAfter.stealPercentSince(coresBefore, seconds);
    state.counters["seconds"] = seconds;
    state.SetIterationTime(seconds);
  }
}

platform::SymmetricKey keyOf(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return platform::SymmetricKey(bytes);
}

wire::NativeControlMessage controlMessage(uint32_t streamID, uint32_t channels) {
  wire::NativeControlMessage::Fields fields;
  fields.streamName = "paced";
  fields.streamID = streamID;
  fields.sampleRate = 48000;
  fields.transmitChannelCount = static_cast<int>(channels);
  return *wire::NativeControlMessage::make(fields);
}

// The two engines over two transports on loopback, wired as the
// application wires them: a flush's prepared audio and its levels through
// the transport's batch form, in the same system calls (the one-datagram and
// level-only callbacks as the application sets them too), received audio
// from onPacketWithEndpoint, the stream's endpoint from
// onAudioEndpointChangedForStream.
struct PacedTransportRoad : TwoEngineRoad {
  explicit PacedTransportRoad(uint32_t channels) : TwoEngineRoad(paced(channels)) {
    bench::useTableToneInput(*this);
    transport::ListenConfiguration listen;
    listen.bindHost = "127.0.0.1";
    senderTransport.start(listen);
    receiverTransport.start(listen);
    const uint16_t senderPort = *senderTransport.boundPort();
    const uint16_t receiverPort = *receiverTransport.boundPort();
    senderTransport.addRemoteCandidate("127.0.0.1", receiverPort);
    receiverTransport.addRemoteCandidate("127.0.0.1", senderPort);
    const wire::NativeSecureSession forward(keyOf(0xA1), 0xA1);
    const wire::NativeSecureSession backward(keyOf(0xB2), 0xB2);
    senderTransport.setEndpointSessions("127.0.0.1", receiverPort, forward, {backward});
    receiverTransport.setEndpointSessions("127.0.0.1", senderPort, backward, {forward});
    receiverTransport.setAcceptedDestinationStreamIDs({kStreamID});
    senderTransport.drainQueue();
    receiverTransport.drainQueue();
    std::atomic<int> controls{0};
    senderTransport.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };
    receiverTransport.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };
    senderTransport.sendControlMessage(controlMessage(1, channels));
    receiverTransport.sendControlMessage(controlMessage(2, channels));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controls.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("control messages did not cross");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // As an owner does once it authenticated the other side's message.
    senderTransport.settleFECProfile(transport::NativeDirectTransport::kLocalFECProfile);
    receiverTransport.settleFECProfile(transport::NativeDirectTransport::kLocalFECProfile);
    senderTransport.onControlMessage = nullptr;
    receiverTransport.onControlMessage = nullptr;

    sender->sendPreparedAudio = [this](std::span<const uint8_t> datagram, const std::optional<std::string>& key) {
      const transport::PreparedAudioDatagram one{datagram, &key};
      senderTransport.sendPreparedAudioBatch(std::span(&one, 1));
    };
    sender->sendPreparedAudioBatch = [this](std::span<const PreparedAudioSend> batch) {
      senderTransport.sendPreparedAudioBatch(batch);
    };
    sender->sendLevels = [this](const wire::NativeLevelMessage& message, const std::optional<std::string>& key) {
      senderTransport.sendLevelMessageNow(message, key);
    };
    sender->sendPreparedAudioAndLevels = [this](std::span<const PreparedAudioSend> batch,
                                                std::span<const PreparedLevelSend> levels) {
      senderTransport.sendPreparedAudioBatch(batch, levels);
    };
    receiverTransport.onAudioEndpointChangedForStream = [this](uint32_t streamID, const std::string& key) {
      receiver->onAudioEndpointChangedForStream(streamID, key);
    };
    receiverTransport.onPacketWithEndpoint = [this](const wire::NativeAudioPacket& packet,
                                                    std::optional<std::string_view>) {
      receiver->receivePacket(packet);
      delivered.fetch_add(1, std::memory_order_relaxed);
    };
    start(kStreamID, wire::EndpointKeyFormat::endpointKey("127.0.0.1", receiverPort));
  }
  ~PacedTransportRoad() {
    sender->stop();
    receiver->stop();
    receiverTransport.onPacketWithEndpoint = nullptr;
    receiverTransport.onAudioEndpointChangedForStream = nullptr;
    senderTransport.stop();
    receiverTransport.stop();
  }

  transport::NativeDirectTransport senderTransport;
  transport::NativeDirectTransport receiverTransport;
  std::atomic<uint64_t> delivered{0};
};

void BM_PacedLoopback(benchmark::State& state) {
  PacedTransportRoad road(static_cast<uint32_t>(state.range(0)));
  uint64_t deliveredBefore = 0;
  uint64_t concealsBefore = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  measurePaced(state, [&](bool before) {
    const uint64_t delivered = road.delivered.load();
    const uint64_t conceals = road.receiver->playoutCounters().jitterConceals;
    if (before) {
      deliveredBefore = delivered;
      concealsBefore = conceals;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - seconds;
    state.counters["delivered_per_s"] = static_cast<double>(delivered - deliveredBefore) / seconds;
    // A playout reset in between starts the count again.
    state.counters["conceals"] = static_cast<double>(conceals >= concealsBefore ? conceals - concealsBefore : conceals);
  });
}
BENCHMARK(BM_PacedLoopback)->Arg(8)->Arg(32)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_PacedInProcess(benchmark::State& state) {
  InProcessEngineRoad road(paced(static_cast<uint32_t>(state.range(0))));
  bench::useTableToneInput(road);
  uint64_t concealsBefore = 0;
  measurePaced(state, [&](bool before) {
    const uint64_t conceals = road.receiver->playoutCounters().jitterConceals;
    if (before) {
      concealsBefore = conceals;
      return;
    }
    // A playout reset in between starts the count again.
    state.counters["conceals"] = static_cast<double>(conceals >= concealsBefore ? conceals - concealsBefore : conceals);
  });
}
BENCHMARK(BM_PacedInProcess)->Arg(8)->Arg(32)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- The kernel's floor.

// One datagram the sender's transport would put on the wire: when
// (nanoseconds from the recording's start) and how large, sealed.
struct WireDatagram {
  int64_t atNanos = 0;
  uint32_t bytes = 0;
};

constexpr uint32_t kSealOverhead = 33;  // 0xE6, session ID, sequence, tag

int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A second of what the sending engine hands its transport, in process, with
// the parity the transport adds: FEC (8, 3) for PCM up to 64 channels
// (three parity datagrams of the group's size after every eighth member),
// none above.
std::vector<WireDatagram> recordSenderSecond(uint32_t channels) {
  std::vector<WireDatagram> wire;
  wire.reserve(200000);
  std::atomic<int64_t> origin{0};
  std::atomic<bool> recording{false};
  int members = 0;
  uint32_t largestMember = 0;
  {
    InProcessEngineRoad road(paced(channels));
    bench::useTableToneInput(road);
    auto note = [&](uint32_t bytes) {
      wire.push_back({monotonicNanos() - origin.load(), bytes});
    };
    road.sender->sendPreparedAudio = [&](std::span<const uint8_t> datagram, const std::optional<std::string>&) {
      if (!recording.load()) return;
      const uint32_t sealed = static_cast<uint32_t>(datagram.size()) + kSealOverhead;
      note(sealed);
      if (channels > 64) return;
      largestMember = std::max(largestMember, sealed);
      if (++members == 8) {
        for (int p = 0; p < 3; ++p) note(largestMember + 8);  // the parity header's group fields
        members = 0;
        largestMember = 0;
      }
    };
    road.sender->sendLevels = [&](const wire::NativeLevelMessage&, const std::optional<std::string>&) {
      if (recording.load()) note(36 + static_cast<uint32_t>(wire::NativeLevelMessage::byteCount) + kSealOverhead);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    origin.store(monotonicNanos());
    recording.store(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    recording.store(false);
    road.sender->stop();
  }
  return wire;
}

int loopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int bytes = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return fd;
}

void BM_PacedFloor(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const std::vector<WireDatagram> second = recordSenderSecond(channels);
  if (second.empty()) {
    state.SkipWithError("the sender sent nothing");
    return;
  }
  const int receiverFD = loopbackSocket();
  const int senderFD = loopbackSocket();
  sockaddr_in target{};
  socklen_t length = sizeof target;
  ::getsockname(receiverFD, reinterpret_cast<sockaddr*>(&target), &length);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  // The receive side as the transport's: epoll on the socket, recvmmsg of
  // up to 32 until EAGAIN, under the same scheduling.
  std::thread receiverThread([&] {
    platform::setCurrentThreadName("Floor.Recv");
    native::applyRealtimeThreadPolicy(48, "Floor.Recv");
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event readable{};
    readable.events = EPOLLIN;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, receiverFD, &readable);
    std::array<std::array<uint8_t, 2048>, 32> slots;
    std::array<iovec, 32> vectors{};
    std::array<mmsghdr, 32> messages{};
    std::array<sockaddr_storage, 32> sources{};
    while (!stop.load(std::memory_order_relaxed)) {
      epoll_event event{};
      if (::epoll_wait(epoll, &event, 1, 20) != 1) continue;
      for (;;) {
        for (size_t i = 0; i < slots.size(); ++i) {
          vectors[i] = iovec{slots[i].data(), slots[i].size()};
          messages[i].msg_hdr = msghdr{};
          messages[i].msg_hdr.msg_name = &sources[i];
          messages[i].msg_hdr.msg_namelen = sizeof sources[i];
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(receiverFD, messages.data(), static_cast<unsigned>(slots.size()), 0, nullptr);
        if (n <= 0) break;
        received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      }
    }
    ::close(epoll);
  });
  // The sending side: each burst (datagrams within 50 µs of its first) at
  // its recorded moment, one sendmmsg.
  std::thread senderThread([&] {
    platform::setCurrentThreadName("Floor.Send");
    native::applyRealtimeThreadPolicy(240, "Floor.Send");
    std::vector<uint8_t> payload(2048, 0x5A);
    std::vector<iovec> vectors(second.size());
    std::vector<mmsghdr> messages(second.size());
    for (size_t i = 0; i < second.size(); ++i) {
      vectors[i] = iovec{payload.data(), second[i].bytes};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &target;
      messages[i].msg_hdr.msg_namelen = sizeof target;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int64_t secondStart = monotonicNanos();
    while (!stop.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < second.size() && !stop.load(std::memory_order_relaxed);) {
        size_t end = i + 1;
        while (end < second.size() && second[end].atNanos - second[i].atNanos < 50'000) ++end;
        const int64_t due = secondStart + second[i].atNanos;
        timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        ::sendmmsg(senderFD, messages.data() + i, static_cast<unsigned>(end - i), 0);
        i = end;
      }
      secondStart += 1'000'000'000;
    }
  });
  uint64_t receivedBefore = 0;
  const auto start = std::chrono::steady_clock::now();
  double from = 0;
  measurePaced(state, [&](bool before) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (before) {
      receivedBefore = received.load();
      from = now;
      return;
    }
    state.counters["datagrams_per_s"] = static_cast<double>(received.load() - receivedBefore) / (now - from);
  });
  stop.store(true);
  senderThread.join();
  receiverThread.join();
  ::close(senderFD);
  ::close(receiverFD);
}
BENCHMARK(BM_PacedFloor)->Arg(8)->Arg(32)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

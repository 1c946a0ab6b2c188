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
//   BM_PacedFloor      the kernel's floor for the same stream: a second
//                      of what the sender's engine and its sealed
//                      transport put on the wire, recorded live (each
//                      datagram as sealed, parity as FEC (8, 3) adds it,
//                      runs of one size as the segmented messages the
//                      transport sends), replayed at the same moments
//                      through plain sockets as the transport sends and
//                      receives: sendmmsg per burst with UDP_SEGMENT, one
//                      receive thread with epoll, UDP_GRO and recvmmsg,
//                      and no read that only answers EAGAIN;
//   BM_PacedTransport  the transport alone on the same second: the
//                      engine's recorded flushes handed to a sealed
//                      transport at their moments, received by another
//                      whose audio callback only counts. Beside
//                      BM_PacedFloor, the transport's cost over the
//                      kernel's.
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
//   engine_io_pct        of device_pct, the engines' capture and render
//                        (the I/O procs' own CPU time);
//   device_own_pct       the rest of device_pct: the fake device's own
//                        timing (sleeping and waking each period, filling
//                        the input, zeroing and recording the output), what
//                        a sound server's driver pays for a real device;
//   core_without_server_pct  core_pct less device_own_pct: the road with
//                        the audio server counted out;
//   datagrams_per_s      datagrams the floor replays (sealed audio, parity
//                        and levels);
//   messages_per_s, segmented_messages_per_s  the floor's messages, and
//                        those of several datagrams;
//   delivered_per_s      audio packets the receiving engine (or
//                        transport) was handed;
//   coalesced_reads_per_s  the transport's reads that brought several
//                        datagrams (UDP_GRO);
//   conceals             the receiver's jitter concealments while measured;
//   others_pct           what the cores this process may run on ran for
//                        other processes meanwhile, in percent of one core
//                        (CoreBusyTime.h): a run whose cores were not quiet
//                        shows it here;
//   steal_pct            what the hypervisor kept from those cores.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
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
#include "ArdvexCore/wire/NativeSecureSession.h"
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
      {platform::kernelThreadName("Replay.Send"), "outbound"},
      {platform::kernelThreadName("Ardvex.PCMCore.Outbound.RT"), "outbound"},
      {platform::kernelThreadName("Ardvex.PCMCore.PlaybackDrain.RT"), "drain"},
      {platform::kernelThreadName(audio::FakeAudioDeviceConfig{}.threadName), "device"},
  };
  const auto it = groups.find(threadName);
  return it == groups.end() ? "other" : it->second;
}

// Sleeps through the warm-up, then measures `kMeasured` of every thread
// but this one; one iteration per run. `procCPUNanos`, when given, reads
// the CPU time the fake devices' threads spent inside the engines' I/O
// procs (FakeAudioDevice::procCPUNanos): the rest of those threads' time is
// the fake device's own, the audio server's share of the road.
template <class Each>
void measurePaced(benchmark::State& state, Each&& beforeAndAfter,
                  const std::function<uint64_t()>& procCPUNanos = nullptr) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::this_thread::sleep_for(kWarm);
  for (auto _ : state) {
    beforeAndAfter(true);
    const bench::CoreBusyTime coresBefore = bench::CoreBusyTime::take();
    const uint64_t procsBefore = procCPUNanos ? procCPUNanos() : 0;
    const ThreadCensus before = ThreadCensus::take();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const ThreadCensus after = ThreadCensus::take();
    const uint64_t procsAfter = procCPUNanos ? procCPUNanos() : 0;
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
    if (procCPUNanos) {
      // The device threads split in two: the engines' capture and render
      // (the procs), and the fake device's own timing. A sound server pays
      // the second (jackd beside a JackTrip pair, the graph's driver under
      // PipeWire); counting it in one figure and not the other is unfair.
      const double procsPct = static_cast<double>(procsAfter - procsBefore) / 1e9 / seconds * 100.0;
      const double devicePct = static_cast<double>(groups["device"].runNanos) / 1e9 / seconds * 100.0;
      const double ownPct = std::max(devicePct - procsPct, 0.0);
      state.counters["engine_io_pct"] = procsPct;
      state.counters["device_own_pct"] = ownPct;
      state.counters["core_without_server_pct"] = total / 1e9 / seconds * 100.0 - ownPct;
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
    receiverTransport.onReceiveDrained = [this] { receiver->receiveBurstEnded(); };
    start(kStreamID, wire::EndpointKeyFormat::endpointKey("127.0.0.1", receiverPort));
  }
  ~PacedTransportRoad() {
    sender->stop();
    receiver->stop();
    receiverTransport.onPacketWithEndpoint = nullptr;
    receiverTransport.onReceiveDrained = nullptr;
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
  }, [&road] { return road.input->procCPUNanos() + road.output->procCPUNanos(); });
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
  }, [&road] { return road.input->procCPUNanos() + road.output->procCPUNanos(); });
}
BENCHMARK(BM_PacedInProcess)->Arg(8)->Arg(32)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- The kernel's floor, and the transport measured against it.

int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleepUntilNanos(int64_t due) {
  timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// One flush of the sending engine as its transport gets it: the plain
// datagrams and level messages of one call, at its moment (nanoseconds from
// the recording's start).
struct RecordedFlush {
  int64_t atNanos = 0;
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<wire::NativeLevelMessage> levels;
};

// One message as the sending transport put it on the wire: one datagram,
// or (segment > 0) a run of datagrams of `segment` bytes, the last no
// longer, that left as one segmented message (UDP_SEGMENT).
struct WireMessage {
  int64_t atNanos = 0;
  uint32_t bytes = 0;
  uint32_t segment = 0;
};

struct SenderSecond {
  std::vector<RecordedFlush> flushes;
  std::vector<WireMessage> wire;
};

// A UDP socket on 127.0.0.1 with 4 MiB of receive buffer and, when asked,
// UDP_GRO: a run that left as one segmented message arrives as one read.
int loopbackSocket(bool coalesce) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int bytes = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  if (coalesce) {
    const int on = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The UDP_GRO segment size of a read, 0 for a read of one datagram.
uint32_t segmentOf(msghdr& header, size_t length) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(control), sizeof size);
    return size > 0 && static_cast<size_t>(size) < length ? static_cast<uint32_t>(size) : 0;
  }
  return 0;
}

// A second of what the sending engine hands its transport (its flushes) and
// of what that transport then puts on the wire (sealed, parity added as FEC
// (8, 3) adds it, grouped into segmented messages), recorded live: the
// engine on its paced device, a sealed transport wired as the application
// wires it, and a socket with UDP_GRO on the far side that notes each read.
// Made once per channel count; the floor and the transport replay it alike.
const SenderSecond& senderSecond(uint32_t channels) {
  static std::map<uint32_t, SenderSecond> recorded;
  if (const auto found = recorded.find(channels); found != recorded.end()) return found->second;
  SenderSecond second;
  second.flushes.reserve(4000);
  second.wire.reserve(200000);
  std::atomic<int64_t> origin{0};
  std::atomic<bool> recording{false};
  const int recorder = loopbackSocket(true);
  const uint16_t recorderPort = portOf(recorder);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd ready{recorder, POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      for (;;) {
        iovec vector{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(recorder, &header, 0);
        if (n < 0) break;
        if (!recording.load(std::memory_order_relaxed)) continue;
        second.wire.push_back({monotonicNanos() - origin.load(), static_cast<uint32_t>(n),
                               segmentOf(header, static_cast<size_t>(n))});
      }
    }
  });
  {
    TwoEngineRoad road(paced(channels));
    bench::useTableToneInput(road);
    transport::NativeDirectTransport transport;
    transport::ListenConfiguration listen;
    listen.bindHost = "127.0.0.1";
    transport.start(listen);
    transport.addRemoteCandidate("127.0.0.1", recorderPort);
    transport.setEndpointSessions("127.0.0.1", recorderPort, wire::NativeSecureSession(keyOf(0xA1), 0xA1),
                                  {wire::NativeSecureSession(keyOf(0xB2), 0xB2)});
    transport.drainQueue();
    // Ours announces the channel count (the parity it sends follows it);
    // FEC (8, 3) is settled as an owner settles it once the far side's
    // control message proved itself.
    transport.sendControlMessage(controlMessage(1, channels));
    transport.settleFECProfile(transport::NativeDirectTransport::kLocalFECProfile);
    const std::optional<std::string> recorderKey = wire::EndpointKeyFormat::endpointKey("127.0.0.1", recorderPort);
    auto note = [&](std::span<const PreparedAudioSend> batch, std::span<const PreparedLevelSend> levels) {
      if (!recording.load(std::memory_order_relaxed)) return;
      RecordedFlush& flush = second.flushes.emplace_back();
      flush.atNanos = monotonicNanos() - origin.load();
      for (const PreparedAudioSend& one : batch) flush.datagrams.emplace_back(one.datagram.begin(), one.datagram.end());
      for (const PreparedLevelSend& level : levels) {
        if (level.message != nullptr) flush.levels.push_back(*level.message);
      }
    };
    road.sender->sendPreparedAudio = [&](std::span<const uint8_t> datagram, const std::optional<std::string>& key) {
      const transport::PreparedAudioDatagram one{datagram, &key};
      note(std::span(&one, 1), {});
      transport.sendPreparedAudioBatch(std::span(&one, 1));
    };
    road.sender->sendPreparedAudioBatch = [&](std::span<const PreparedAudioSend> batch) {
      note(batch, {});
      transport.sendPreparedAudioBatch(batch);
    };
    road.sender->sendLevels = [&](const wire::NativeLevelMessage& message, const std::optional<std::string>& key) {
      const transport::PreparedLevelMessage one{&message, &key};
      note({}, std::span(&one, 1));
      transport.sendLevelMessageNow(message, key);
    };
    road.sender->sendPreparedAudioAndLevels = [&](std::span<const PreparedAudioSend> batch,
                                                  std::span<const PreparedLevelSend> levels) {
      note(batch, levels);
      transport.sendPreparedAudioBatch(batch, levels);
    };
    road.start(kStreamID, *recorderKey);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    origin.store(monotonicNanos());
    recording.store(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    recording.store(false);
    road.sender->stop();
    road.receiver->stop();
    transport.stop();
  }
  stop.store(true);
  reader.join();
  ::close(recorder);
  return recorded.emplace(channels, std::move(second)).first->second;
}

// The floor: the recorded wire replayed through plain sockets at its
// moments, as the transport sends and receives it: each burst (messages
// within 50 µs of its first) in one sendmmsg, runs as segmented messages;
// one receive thread with epoll, UDP_GRO and recvmmsg of up to 32, reading
// until a read fills fewer places than it had (no read that only answers
// EAGAIN), under the scheduling the transport's threads get.
void BM_PacedFloor(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const std::vector<WireMessage>& second = senderSecond(channels).wire;
  if (second.empty()) {
    state.SkipWithError("the sender sent nothing");
    return;
  }
  const int receiverFD = loopbackSocket(true);
  const int senderFD = loopbackSocket(false);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(portOf(receiverFD));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread receiverThread([&] {
    platform::setCurrentThreadName("Floor.Recv");
    native::applyRealtimeThreadPolicy(48, "Floor.Recv");
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event readable{};
    readable.events = EPOLLIN;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, receiverFD, &readable);
    constexpr size_t kPlaces = 32;
    struct alignas(cmsghdr) Control {
      uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<std::array<uint8_t, 65536>> slots(kPlaces);
    std::array<iovec, kPlaces> vectors{};
    std::array<mmsghdr, kPlaces> messages{};
    std::array<sockaddr_storage, kPlaces> sources{};
    std::array<Control, kPlaces> controls{};
    while (!stop.load(std::memory_order_relaxed)) {
      epoll_event event{};
      if (::epoll_wait(epoll, &event, 1, 20) != 1) continue;
      for (;;) {
        for (size_t i = 0; i < kPlaces; ++i) {
          vectors[i] = iovec{slots[i].data(), slots[i].size()};
          messages[i].msg_hdr = msghdr{};
          messages[i].msg_hdr.msg_name = &sources[i];
          messages[i].msg_hdr.msg_namelen = sizeof sources[i];
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
          messages[i].msg_hdr.msg_control = controls[i].bytes;
          messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
        const int n = ::recvmmsg(receiverFD, messages.data(), static_cast<unsigned>(kPlaces), 0, nullptr);
        if (n <= 0) break;
        uint64_t datagrams = 0;
        for (int i = 0; i < n; ++i) {
          const size_t length = messages[static_cast<size_t>(i)].msg_len;
          const uint32_t segment = segmentOf(messages[static_cast<size_t>(i)].msg_hdr, length);
          datagrams += segment > 0 ? (length + segment - 1) / segment : 1;
        }
        received.fetch_add(datagrams, std::memory_order_relaxed);
        if (static_cast<size_t>(n) < kPlaces) break;
      }
    }
    ::close(epoll);
  });
  std::thread senderThread([&] {
    platform::setCurrentThreadName("Floor.Send");
    native::applyRealtimeThreadPolicy(240, "Floor.Send");
    struct alignas(cmsghdr) Control {
      uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::vector<uint8_t> payload(65536, 0x5A);
    std::vector<iovec> vectors(second.size());
    std::vector<mmsghdr> messages(second.size());
    std::vector<Control> controls(second.size());
    for (size_t i = 0; i < second.size(); ++i) {
      vectors[i] = iovec{payload.data(), second[i].bytes};
      messages[i] = mmsghdr{};
      msghdr& header = messages[i].msg_hdr;
      header.msg_name = &target;
      header.msg_namelen = sizeof target;
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      if (second[i].segment > 0) {
        header.msg_control = controls[i].bytes;
        header.msg_controllen = sizeof controls[i].bytes;
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(second[i].segment);
        std::memcpy(CMSG_DATA(control), &size, sizeof size);
      }
    }
    int64_t secondStart = monotonicNanos();
    while (!stop.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < second.size() && !stop.load(std::memory_order_relaxed);) {
        size_t end = i + 1;
        while (end < second.size() && second[end].atNanos - second[i].atNanos < 50'000) ++end;
        sleepUntilNanos(secondStart + second[i].atNanos);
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
    uint64_t segmented = 0;
    for (const WireMessage& message : second) segmented += message.segment > 0 ? 1 : 0;
    state.counters["messages_per_s"] = static_cast<double>(second.size());
    state.counters["segmented_messages_per_s"] = static_cast<double>(segmented);
  });
  stop.store(true);
  senderThread.join();
  receiverThread.join();
  ::close(senderFD);
  ::close(receiverFD);
}
BENCHMARK(BM_PacedFloor)->Arg(8)->Arg(32)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The transport alone on the same traffic: the recorded flushes handed to
// a sealed transport (FEC (8, 3) settled, the batch form with levels, as
// the application wires it) at their moments, received by another whose
// audio callback only counts. Its figure beside BM_PacedFloor's is the
// transport's cost over the kernel's.
void BM_PacedTransport(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const std::vector<RecordedFlush>& flushes = senderSecond(channels).flushes;
  if (flushes.empty()) {
    state.SkipWithError("the sender sent nothing");
    return;
  }
  transport::NativeDirectTransport sender;
  transport::NativeDirectTransport receiver;
  transport::ListenConfiguration listen;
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
  std::atomic<int> controls{0};
  sender.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };
  receiver.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };
  sender.sendControlMessage(controlMessage(1, channels));
  receiver.sendControlMessage(controlMessage(2, channels));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (controls.load() < 2) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("control messages did not cross");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // As an owner does once it authenticated the other side's message.
  sender.settleFECProfile(transport::NativeDirectTransport::kLocalFECProfile);
  receiver.settleFECProfile(transport::NativeDirectTransport::kLocalFECProfile);
  sender.onControlMessage = nullptr;
  receiver.onControlMessage = nullptr;
  std::atomic<uint64_t> delivered{0};
  receiver.onPacketWithEndpoint = [&](const wire::NativeAudioPacket&, std::optional<std::string_view>) {
    delivered.fetch_add(1, std::memory_order_relaxed);
  };
  // Views made up front, so the replay allocates nothing of its own.
  const std::optional<std::string> receiverKey = wire::EndpointKeyFormat::endpointKey("127.0.0.1", receiverPort);
  std::vector<std::vector<transport::PreparedAudioDatagram>> batches(flushes.size());
  std::vector<std::vector<transport::PreparedLevelMessage>> levels(flushes.size());
  for (size_t i = 0; i < flushes.size(); ++i) {
    for (const auto& datagram : flushes[i].datagrams) batches[i].push_back({datagram, &receiverKey});
    for (const auto& level : flushes[i].levels) levels[i].push_back({&level, &receiverKey});
  }
  std::atomic<bool> stop{false};
  std::thread senderThread([&] {
    platform::setCurrentThreadName("Replay.Send");
    native::applyRealtimeThreadPolicy(240, "Replay.Send");
    int64_t secondStart = monotonicNanos();
    while (!stop.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < flushes.size() && !stop.load(std::memory_order_relaxed); ++i) {
        sleepUntilNanos(secondStart + flushes[i].atNanos);
        sender.sendPreparedAudioBatch(batches[i], levels[i]);
      }
      secondStart += 1'000'000'000;
    }
  });
  uint64_t deliveredBefore = 0;
  uint64_t coalescedBefore = 0;
  const auto start = std::chrono::steady_clock::now();
  double from = 0;
  measurePaced(state, [&](bool before) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (before) {
      deliveredBefore = delivered.load();
      coalescedBefore = receiver.coalescedReadCount();
      from = now;
      return;
    }
    state.counters["delivered_per_s"] = static_cast<double>(delivered.load() - deliveredBefore) / (now - from);
    state.counters["coalesced_reads_per_s"] =
        static_cast<double>(receiver.coalescedReadCount() - coalescedBefore) / (now - from);
  });
  stop.store(true);
  senderThread.join();
  receiver.onPacketWithEndpoint = nullptr;
  sender.stop();
  receiver.stop();
}
BENCHMARK(BM_PacedTransport)->Arg(8)->Arg(32)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/engine/tests/EngineTransportGlue.h"
#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "testsupport/ImpairmentModel.h"
#include "platform/dispatch/ThreadName.h"

namespace ardvex::engine {

// A relay between two transports on loopback, run by the test thread: what
// the sender's transport sends to `senderFacingPort` goes on to the
// receiver's transport from `receiverFacingPort`, dropped or held back
// for whole receiver periods by a seeded pattern (held datagrams overtake
// one another when their delays differ); what the receiver sends goes
// straight back. The datagrams are sealed: the relay sees bytes only.
class LoopbackRelay {
 public:
  struct Pattern {
    double lossFraction = 0;
    // Losses come in runs of 1 … burstLength datagrams in a row (uniformly),
    // so many that lossFraction of all datagrams are lost.
    int64_t burstLength = 1;
    // Each datagram is held 0 … maxDelayPeriods receiver periods.
    int64_t maxDelayPeriods = 0;
    uint32_t seed = 1;
  };

  LoopbackRelay() : towardsSender_(openSocket()), towardsReceiver_(openSocket()) {}
  ~LoopbackRelay() {
    ::close(towardsSender_);
    ::close(towardsReceiver_);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  uint16_t senderFacingPort() const { return portOf(towardsSender_); }
  uint16_t receiverFacingPort() const { return portOf(towardsReceiver_); }
  void connect(uint16_t senderPort, uint16_t receiverPort) {
    senderPort_ = senderPort;
    receiverPort_ = receiverPort;
  }
  void setPattern(Pattern p) {
    pattern_ = p;
    random_.seed(p.seed);
    burstRemaining_ = 0;
  }
  // Or what a link impairment model decides for each datagram from the
  // sender (loss, delay and its variation, reordering, duplication), its
  // holds rounded up to whole periods of `periodSeconds`; none: the pattern
  // again.
  void setImpairment(std::optional<test::LinkImpairment> impairment, uint64_t seed = 1, double periodSeconds = 0.0025) {
    model_.reset();
    if (impairment) model_.emplace(*impairment, seed, 0);
    periodNanos_ = std::max(periodSeconds, 1e-6) * 1e9;
  }
  // Sees every datagram from the sender (sealed), and whether it is lost.
  std::function<void(std::span<const uint8_t>, bool lost)> onFromSender;

  // Moves what waits in both directions; datagrams from the sender become
  // due `period` periods later (or never). Returns how many went on to the
  // receiver.
  size_t service(int64_t period) {
    std::array<uint8_t, 65536> buffer;
    for (;;) {
      const ssize_t n = ::recv(towardsSender_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      ++fromSender_;
      if (model_) {
        const test::DatagramFate fate = model_->next();
        if (onFromSender) onFromSender(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), fate.lost());
        if (fate.lost()) {
          ++dropped_;
          droppedIndices_.push_back(fromSender_ - 1);
          continue;
        }
        for (int copy = 0; copy < fate.copies; ++copy) {
          Held& h = nextHeld();
          h.due = period + static_cast<int64_t>(std::ceil(static_cast<double>(fate.holdNanos[copy]) / periodNanos_));
          h.bytes.assign(buffer.data(), buffer.data() + n);
        }
        continue;
      }
      const bool lost = loses();
      if (onFromSender) onFromSender(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), lost);
      if (lost) {
        ++dropped_;
        droppedIndices_.push_back(fromSender_ - 1);
        continue;
      }
      const int64_t delay = pattern_.maxDelayPeriods > 0
                                ? std::uniform_int_distribution<int64_t>(0, pattern_.maxDelayPeriods)(random_)
                                : 0;
      Held& h = nextHeld();
      h.due = period + delay;
      h.bytes.assign(buffer.data(), buffer.data() + n);
    }
    size_t forwarded = 0;
    for (Held& h : held_) {
      if (h.bytes.empty() || h.due > period) continue;
      sendTo(towardsReceiver_, receiverPort_, h.bytes);
      h.bytes.clear();
      ++forwarded;
    }
    for (;;) {
      const ssize_t n = ::recv(towardsReceiver_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      sendTo(towardsSender_, senderPort_, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      ++returnedToSender_;
    }
    return forwarded;
  }
  // How many datagrams from the receiver went back to the sender so far.
  uint64_t returnedToSender() const { return returnedToSender_; }

  uint64_t fromSender() const { return fromSender_; }
  uint64_t dropped() const { return dropped_; }
  // The positions (in the sender's order) of the datagrams dropped.
  const std::vector<uint64_t>& droppedIndices() const { return droppedIndices_; }

 private:
  bool loses() {
    if (burstRemaining_ > 0) {
      --burstRemaining_;
      return true;
    }
    if (!(pattern_.lossFraction > 0)) return false;
    if (pattern_.burstLength <= 1) return unit_(random_) < pattern_.lossFraction;
    const double meanBurst = static_cast<double>(1 + pattern_.burstLength) / 2.0;
    if (unit_(random_) >= pattern_.lossFraction / meanBurst) return false;
    burstRemaining_ = std::uniform_int_distribution<int64_t>(1, pattern_.burstLength)(random_) - 1;
    return true;
  }
  struct Held {
    int64_t due = 0;
    std::vector<uint8_t> bytes;  // empty: a free place (capacity kept)
  };
  Held& nextHeld() {
    for (Held& h : held_) {
      if (h.bytes.empty()) return h;
    }
    held_.emplace_back().bytes.reserve(2048);
    return held_.back();
  }
  static int openSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("relay socket");
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("relay bind");
    return fd;
  }
  static uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  static void sendTo(int fd, uint16_t port, std::span<const uint8_t> bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  int towardsSender_;
  int towardsReceiver_;
  uint16_t senderPort_ = 0;
  uint16_t receiverPort_ = 0;
  Pattern pattern_;
  std::mt19937 random_{1};
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::vector<Held> held_;
  uint64_t fromSender_ = 0;
  uint64_t returnedToSender_ = 0;
  uint64_t dropped_ = 0;
  std::vector<uint64_t> droppedIndices_;
  int64_t burstRemaining_ = 0;
  std::optional<test::ImpairmentModel> model_;
  double periodNanos_ = 2.5e6;
};

struct LoopbackLinkOptions {
  // FEC (8, 3) negotiated through both sides' control messages; off, the
  // transports send no parity (a loss request then has to repair).
  bool fec = true;
  // Loss requests both ways: the receiver's sendNACK through its transport,
  // and what reaches the sender's transport handed to the sender's
  // handleNACK on the road's thread at the next period (never on the
  // receive thread).
  bool lossRequests = false;
  // A round trip both engines take as measured for the other's endpoint.
  std::optional<double> peerRTTSeconds;
};

// The two-engine road over two real transports, sealed with v2 sessions and
// FEC (8, 3) negotiated by their control messages, through a LoopbackRelay.
// The devices stay stepped: after the relay hands datagrams on, the road
// waits until the receiver's transport has read and delivered all of them
// (its socket's queue is empty and its receive thread is back in
// epoll_wait), so each receiver period renders exactly what has arrived,
// however slow the machine.
struct LoopbackEngineRoad : TwoEngineRoad {
  explicit LoopbackEngineRoad(Options o, LoopbackLinkOptions link = {}) : TwoEngineRoad(o) {
    transport::ListenConfiguration listen;
    listen.bindHost = "127.0.0.1";
    // Both receive threads carry one name, and each names itself once
    // running: the receiver's is the one that appears after the sender's.
    const auto newThread = [this](const std::set<pid_t>& before) {
      pid_t found = 0;
      waitFor([&] {
        for (const pid_t t : receiveThreads()) {
          if (!before.contains(t)) found = t;
        }
        return found != 0;
      });
      return found;
    };
    std::set<pid_t> before = receiveThreads();
    senderTransport.start(listen);
    senderThread = newThread(before);
    before.insert(senderThread);
    receiverTransport.start(listen);
    receiverThread = newThread(before);
    senderPort = *senderTransport.boundPort();
    receiverPort = *receiverTransport.boundPort();
    relay.connect(senderPort, receiverPort);
    senderTransport.addRemoteCandidate("127.0.0.1", relay.senderFacingPort());
    receiverTransport.addRemoteCandidate("127.0.0.1", relay.receiverFacingPort());
    const wire::NativeSecureSession forward = senderSession();
    const wire::NativeSecureSession backward(keyOf(0xB2), 0xB2);
    senderTransport.setEndpointSessions("127.0.0.1", relay.senderFacingPort(), forward, {backward});
    receiverTransport.setEndpointSessions("127.0.0.1", relay.receiverFacingPort(), backward, {forward});
    receiverTransport.setAcceptedDestinationStreamIDs({kStreamID});
    senderTransport.drainQueue();
    receiverTransport.drainQueue();
    if (link.fec) {
      std::atomic<int> controls{0};
      senderTransport.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };
      receiverTransport.onControlMessage = [&](const wire::NativeControlMessage&) { controls.fetch_add(1); };
      senderTransport.sendControlMessage(controlMessage(1));
      receiverTransport.sendControlMessage(controlMessage(2));
      waitFor([&] {
        relay.service(0);
        return controls.load() >= 2;
      });
      senderTransport.onControlMessage = nullptr;
      receiverTransport.onControlMessage = nullptr;
      // As an owner does once it authenticated the other side's message.
      senderTransport.settleFECProfile(transport::NativeDirectTransport::kLocalFECProfile);
      receiverTransport.settleFECProfile(transport::NativeDirectTransport::kLocalFECProfile);
    }
    receiverGlue.onPacketDelivered = [this](const wire::NativeAudioPacket&) {
      if (const auto call = onReceiveThreadOnce.exchange(nullptr)) call(onReceiveThreadContext.load());
    };
    if (link.lossRequests) {
      receiver->sendNACK = [this](const wire::NativeNACKMessage& message, const std::optional<std::string>& key) {
        if (key) receiverTransport.sendNACKMessage(message, transport::NativeDirectTransport::EndpointKeys{*key});
      };
      senderTransport.onNACKMessage = [this](const wire::NativeNACKMessage& message, std::optional<std::string_view> key) {
        std::lock_guard guard(lossRequestsLock_);
        lossRequests_.push_back({message, key ? std::optional<std::string>(*key) : std::nullopt});
      };
    }
    between = [this, link] {
      if (link.lossRequests) {
        receiverTransport.drainQueue();  // the requests made so far are on the wire
        std::vector<std::pair<wire::NativeNACKMessage, std::optional<std::string>>> requests;
        {
          std::lock_guard guard(lossRequestsLock_);
          requests.swap(lossRequests_);
        }
        for (const auto& [message, key] : requests) sender->handleNACK(message.streamID, message.missingSequences, key);
      }
      const uint64_t returnedBefore = relay.returnedToSender();
      if (relay.service(static_cast<int64_t>(output->cycleCount())) > 0) settle();
      // What the receiver sent back (loss requests above all) reaches the
      // sender's transport on road time too: read and handed on before the
      // next period, not whenever a loaded machine runs its receive thread
      // (a request handled periods late came back after its sequence had
      // played, now and then, under load).
      if (relay.returnedToSender() != returnedBefore) settleSender();
      // The drain worker's turn on road time: it wakes more often than
      // once a device period, so a wait that ends this period ends before
      // the render (the worker itself runs on wall time, at no fixed point
      // of a stepped period).
      receiverPeer.drain();
    };
    const std::string senderSide = wire::EndpointKeyFormat::endpointKey("127.0.0.1", relay.senderFacingPort());
    if (link.peerRTTSeconds) {
      sender->updatePeerRTT(senderSide, *link.peerRTTSeconds);
      receiver->updatePeerRTT(wire::EndpointKeyFormat::endpointKey("127.0.0.1", relay.receiverFacingPort()),
                              *link.peerRTTSeconds);
    }
    start(kStreamID, senderSide);
  }
  ~LoopbackEngineRoad() {
    between = nullptr;
    // The engines' workers read the callbacks until they are stopped.
    sender->stop();
    receiver->stop();
    receiver->sendNACK = nullptr;
    senderTransport.onNACKMessage = nullptr;
    senderTransport.stop();
    receiverTransport.stop();
  }

  static constexpr uint32_t kStreamID = 4242;
  // The session the sender's datagrams are sealed in (a test may open them).
  static wire::NativeSecureSession senderSession() { return wire::NativeSecureSession(keyOf(0xA1), 0xA1); }

  // Waits until the receiver's transport has taken in and handed on all
  // that waits on its socket.
  void settle() {
    waitFor([&] { return socketQueueBytes(receiverPort) == 0 && inEpollWait(receiverThread); });
  }
  // The same for the sender's transport.
  void settleSender() {
    waitFor([&] { return socketQueueBytes(senderPort) == 0 && inEpollWait(senderThread); });
  }

  // Set by a test (the context first): called once on the receiver's
  // receive thread at its next delivery, such as to mark that thread for an
  // allocation counter.
  std::atomic<void*> onReceiveThreadContext{nullptr};
  std::atomic<void (*)(void*)> onReceiveThreadOnce{nullptr};
  // On the road's clock, with no timers: metrics and handshake retries tick
  // only when the test asks, and the FEC recovery holds run on road time.
  // Arrivals too: the real age of a datagram in the kernel means nothing
  // on road time, so no receive stamps.
  transport::NativeDirectTransportOptions steppedTransport() const {
    transport::NativeDirectTransportOptions o;
    o.clock = clock.function();
    o.receiveStamps = false;
    o.metricsInterval = std::chrono::nanoseconds::zero();
    o.handshakeRetryInterval = std::chrono::nanoseconds::zero();
    return o;
  }
  transport::NativeDirectTransport senderTransport{steppedTransport()};
  transport::NativeDirectTransport receiverTransport{steppedTransport()};
  EngineTransportGlue senderGlue{*sender, senderTransport};
  EngineTransportGlue receiverGlue{*receiver, receiverTransport};
  LoopbackRelay relay;
  uint16_t senderPort = 0;
  uint16_t receiverPort = 0;
  pid_t senderThread = 0;
  pid_t receiverThread = 0;

 private:
  static platform::SymmetricKey keyOf(uint8_t fill) {
    std::array<uint8_t, 32> bytes;
    bytes.fill(fill);
    return platform::SymmetricKey(bytes);
  }
  wire::NativeControlMessage controlMessage(uint32_t streamID) const {
    wire::NativeControlMessage::Fields fields;
    fields.streamName = "road";
    fields.streamID = streamID;
    fields.sampleRate = 48000;
    fields.transmitChannelCount = static_cast<int>(options.channels);
    return *wire::NativeControlMessage::make(fields);
  }
  template <class Predicate>
  static void waitFor(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("loopback road timed out");
      std::this_thread::yield();
    }
  }
  static std::string readAll(const std::string& path) {
    std::array<char, 256> text;
    return std::string(text.data(), readInto(path.c_str(), text));
  }
  // The transports' receive threads of this process, by name.
  static std::set<pid_t> receiveThreads() {
    const std::string kernelName = platform::kernelThreadName(transport::NativeDirectTransport::kReceiveThreadName);
    std::set<pid_t> threads;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return threads;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string name = readAll(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (name.starts_with(kernelName)) {
        threads.insert(static_cast<pid_t>(std::stol(e->d_name)));
      }
    }
    ::closedir(dir);
    return threads;
  }
  // Reads a small /proc file into `out` without allocating; its length.
  static size_t readInto(const char* path, std::span<char> out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    for (;;) {
      const ssize_t n = ::read(fd, out.data() + used, out.size() - 1 - used);
      if (n <= 0) break;
      used += static_cast<size_t>(n);
      if (used == out.size() - 1) break;
    }
    ::close(fd);
    out[used] = 0;
    return used;
  }
  bool inEpollWait(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/wchan", static_cast<int>(thread));
    std::array<char, 64> wchan;
    const std::string_view text(wchan.data(), readInto(path, wchan));
    return text.find("ep_poll") != std::string_view::npos || text.find("epoll") != std::string_view::npos;
  }
  // The receive queue of a transport's socket (bound to 127.0.0.1 as a
  // mapped address on an IPv6 socket, or as IPv4), from /proc/net.
  int64_t socketQueueBytes(uint16_t boundPort) {
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", boundPort);
    int64_t total = 0;
    for (const char* table : {"/proc/net/udp6", "/proc/net/udp"}) {
      const size_t length = readInto(table, procScratch_);
      std::string_view rest(procScratch_.data(), length);
      rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
      while (!rest.empty()) {
        const size_t end = std::min(rest.size(), rest.find('\n'));
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(rest.size(), end + 1));
        char local[64];
        char remote[64];
        unsigned state = 0;
        unsigned long tx = 0;
        unsigned long rx = 0;
        char copy[256];
        const size_t n = std::min(line.size(), sizeof copy - 1);
        std::memcpy(copy, line.data(), n);
        copy[n] = 0;
        if (std::sscanf(copy, " %*d: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5) continue;
        if (std::string_view(local).ends_with(port)) total += static_cast<int64_t>(rx);
      }
    }
    return total;
  }

  std::array<char, 1 << 16> procScratch_{};
  std::mutex lossRequestsLock_;
  std::vector<std::pair<wire::NativeNACKMessage, std::optional<std::string>>> lossRequests_;
};

}  // namespace ardvex::engine

/*
 * Relays UDP datagrams between two peers through one socket facing each, applying the fates an
 * ImpairmentModel decides per direction. start() checks the options, opens the sockets and
 * launches one thread, which alone receives, holds and sends. Arrivals go into a queue ordered by
 * release time, and the thread sleeps until the earliest release, a new arrival or the stop event.
 * Other threads see its progress only through atomic counters. The destructor signals the stop
 * event and joins the thread before it closes any descriptor.
 */
#include "testsupport/ImpairmentRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <queue>
#include <vector>

namespace ardvex::test {

namespace {

constexpr int kSocketBufferBytes = 4 << 20;
// More than the largest UDP payload IPv4 allows (65507 bytes), so no datagram is cut short on
// receipt.
constexpr size_t kLargestDatagram = 65536;
// Below the audio server's data threads (88) and the programs' realtime
// workers, above everything else the test runs: a late relay would add
// variation of its own to the one it was asked for.
constexpr int kRealtimePriority = 60;

int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Accepts only dotted numeric addresses; a host name is not looked up and gives none.
std::optional<sockaddr_in> addressOf(const RelayEndpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  if (inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

// A bound, non-blocking datagram socket that reports the kernel's drops;
// -1 with `error` set when it cannot be made.
int openSocket(const RelayEndpoint& endpoint, uint16_t* boundPort, std::string* error) {
  const auto address = addressOf(endpoint);
  if (!address) {
    *error = "not a numeric IPv4 address: " + endpoint.host;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Room for a burst the relay reads late; the forced form passes the
  // system's cap where the process may.
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, forced, &kSocketBufferBytes, sizeof kSocketBufferBytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, option, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    }
  }
  // Makes the kernel attach its count of datagrams dropped at this socket to received messages,
  // where receive reads it.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    *error = "bind " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port at bind, so the real one has to be read back.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  *boundPort = ntohs(bound.sin_port);
  return fd;
}

}  // namespace

// One set per direction. The relay thread writes them while counts() reads from other threads,
// hence the atomics.
struct ImpairmentRelay::Counters {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> lostAtRandom{0};
  std::atomic<uint64_t> lostInBurst{0};
  std::atomic<uint64_t> reordered{0};
  std::atomic<uint64_t> duplicated{0};
  std::atomic<uint64_t> deliveredOutOfOrder{0};
  std::atomic<uint64_t> overflowed{0};
  std::atomic<uint64_t> kernelDropped{0};
  std::atomic<uint64_t> sendFailed{0};
  std::atomic<uint64_t> foreign{0};
};

// One copy of a datagram waiting to leave. It owns its bytes, because the receive buffer is
// overwritten by the next arrival.
struct ImpairmentRelay::Held {
  int64_t releaseNanos = 0;
  uint64_t order = 0;  // arrival order: equal releases leave first come, first served
  int direction = 0;
  uint64_t index = 0;
  std::vector<uint8_t> bytes;
};

ImpairmentRelay::ImpairmentRelay(const ImpairmentRelayOptions& options)
    : options_(options), counters_(std::make_unique<Counters[]>(2)) {}

std::unique_ptr<ImpairmentRelay> ImpairmentRelay::start(const ImpairmentRelayOptions& options, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (const auto problem = options.impairment.problem()) {
    *error = *problem;
    return nullptr;
  }
  if (options.maxHeld == 0 || options.maxHeld > 1'000'000) {
    *error = "held datagrams must be 1 to 1000000";
    return nullptr;
  }
  // run() dereferences the peers' parsed addresses without a check, so they have to be proved
  // valid here.
  for (const RelayEndpoint* peer : {&options.aPeer, &options.bPeer}) {
    if (!addressOf(*peer) || peer->port == 0) {
      *error = "a peer needs a numeric IPv4 address and a port: " + peer->host + ":" + std::to_string(peer->port);
      return nullptr;
    }
  }
  // From here an early return leaves the clean-up to the destructor, which closes the descriptors
  // that were opened and skips the join when no thread was started.
  std::unique_ptr<ImpairmentRelay> relay(new ImpairmentRelay(options));
  relay->aSocket_ = openSocket(options.aListen, &relay->aPort_, error);
  if (relay->aSocket_ < 0) return nullptr;
  relay->bSocket_ = openSocket(options.bListen, &relay->bPort_, error);
  if (relay->bSocket_ < 0) return nullptr;
  relay->stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (relay->stopEvent_ < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  // Started once the thread has its scheduling: realtime() tells the truth
  // from here on.
  std::promise<void> started;
  auto running = started.get_future();
  relay->thread_ = std::thread([r = relay.get(), &started] { r->run(started); });
  running.wait();
  return relay;
}

// The write wakes the thread out of ppoll even when it waits without a timeout. Joining before
// closing keeps the thread from using a closed descriptor. Datagrams still held are discarded, not
// sent.
ImpairmentRelay::~ImpairmentRelay() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof one);
    thread_.join();
  }
  for (const int fd : {aSocket_, bSocket_, stopEvent_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Each counter is loaded separately, so while traffic flows the values need not belong to one
// instant: a datagram may already be in received but not yet in forwarded.
RelayCounts ImpairmentRelay::counts(RelayDirection direction) const {
  const Counters& c = counters_[int(direction)];
  RelayCounts counts;
  counts.received = c.received.load();
  counts.forwarded = c.forwarded.load();
  counts.lostAtRandom = c.lostAtRandom.load();
  counts.lostInBurst = c.lostInBurst.load();
  counts.reordered = c.reordered.load();
  counts.duplicated = c.duplicated.load();
  counts.deliveredOutOfOrder = c.deliveredOutOfOrder.load();
  counts.overflowed = c.overflowed.load();
  counts.kernelDropped = c.kernelDropped.load();
  counts.sendFailed = c.sendFailed.load();
  counts.foreign = c.foreign.load();
  return counts;
}

// The names are fixed and the values are integers, so nothing needs escaping.
std::string ImpairmentRelay::countsJSON() const {
  std::string json = "{";
  for (const RelayDirection direction : {RelayDirection::aToB, RelayDirection::bToA}) {
    const RelayCounts c = counts(direction);
    json += direction == RelayDirection::aToB ? "\"aToB\":{" : ",\"bToA\":{";
    const std::pair<const char*, uint64_t> fields[] = {
        {"received", c.received},         {"forwarded", c.forwarded},
        {"lostAtRandom", c.lostAtRandom}, {"lostInBurst", c.lostInBurst},
        {"reordered", c.reordered},       {"duplicated", c.duplicated},
        {"deliveredOutOfOrder", c.deliveredOutOfOrder}, {"overflowed", c.overflowed},
        {"kernelDropped", c.kernelDropped}, {"sendFailed", c.sendFailed},
        {"foreign", c.foreign}};
    bool first = true;
    for (const auto& [name, value] : fields) {
      json += std::string(first ? "" : ",") + "\"" + name + "\":" + std::to_string(value);
      first = false;
    }
    json += "}";
  }
  return json + "}";
}

void ImpairmentRelay::run(std::promise<void>& started) {
  if (options_.realtime) {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    // A refusal by the system is not an error: the thread carries on with its ordinary scheduling
    // and the flag records false.
    realtime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0, std::memory_order_release);
  }
  started.set_value();
  // Wake-ups to the nanosecond a held datagram asks for, where the thread
  // is not realtime (realtime threads have no slack).
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  // Both directions share the settings and the seed; the last argument gives each its own
  // sequence.
  ImpairmentModel models[2] = {{options_.impairment, options_.seed, 0}, {options_.impairment, options_.seed, 1}};
  const sockaddr_in peers[2] = {*addressOf(options_.aPeer), *addressOf(options_.bPeer)};
  const int sockets[2] = {aSocket_, bSocket_};
  // A priority_queue keeps its greatest element on top, so the comparison is reversed to bring the
  // earliest release there, and the lower order among equals.
  const auto later = [](const Held& x, const Held& y) {
    return x.releaseNanos != y.releaseNanos ? x.releaseNanos > y.releaseNanos : x.order > y.order;
  };
  std::priority_queue<Held, std::vector<Held>, decltype(later)> held(later);
  uint64_t order = 0;
  // The highest index sent so far, per direction, plus one (0: none yet).
  uint64_t sentBeyond[2] = {0, 0};
  std::vector<uint8_t> buffer(kLargestDatagram);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];

  // Empties one socket: it reads until recvmsg fails, which on a non-blocking socket is how an
  // empty queue shows. A datagram of 0 bytes is a valid one and is carried like the others.
  const auto receive = [&](int from) {
    Counters& counters = counters_[from];
    while (true) {
      sockaddr_in source{};
      iovec io{buffer.data(), buffer.size()};
      // Built anew for each datagram, since recvmsg overwrites the name and control lengths with
      // what it filled in.
      msghdr message{};
      message.msg_name = &source;
      message.msg_namelen = sizeof source;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(sockets[from], &message, 0);
      if (n < 0) return;
      // The hold counts from this moment, so time the datagram spent in the socket's queue comes
      // on top of it.
      const int64_t arrival = monotonicNanos();
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t dropped = 0;
          std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
          // The kernel reports a running total for the socket, so it replaces the old value
          // instead of being added.
          counters.kernelDropped.store(dropped, std::memory_order_relaxed);
        }
      }
      // Strangers are turned away before a fate is drawn; otherwise a stray datagram would shift
      // the fates of those that follow and break the repeatability of a seed.
      if (source.sin_addr.s_addr != peers[from].sin_addr.s_addr || source.sin_port != peers[from].sin_port) {
        counters.foreign.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      counters.received.fetch_add(1, std::memory_order_relaxed);
      const DatagramFate fate = models[from].next();
      if (fate.lostAtRandom) counters.lostAtRandom.fetch_add(1, std::memory_order_relaxed);
      // A datagram lost both ways counts as random loss only, so the two loss counters add up to
      // the number lost.
      if (fate.lostInBurst && !fate.lostAtRandom) counters.lostInBurst.fetch_add(1, std::memory_order_relaxed);
      if (fate.reordered) counters.reordered.fetch_add(1, std::memory_order_relaxed);
      if (fate.copies == 2) counters.duplicated.fetch_add(1, std::memory_order_relaxed);
      for (int copy = 0; copy < fate.copies; ++copy) {
        // The limit covers both directions together and is tested per copy, so one of two copies
        // may be held and the other dropped. The fate is already drawn, so an overflow does not
        // shift later ones.
        if (held.size() >= options_.maxHeld) {
          counters.overflowed.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        held.push(Held{arrival + fate.holdNanos[copy], order++, from, fate.index,
                       std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
      }
    }
  };
  const auto release = [&](int64_t now) {
    while (!held.empty() && held.top().releaseNanos <= now) {
      const Held& next = held.top();
      Counters& counters = counters_[next.direction];
      // What came in at one side's socket leaves from the other side's, so the receiving peer sees
      // the relay's port that faces it.
      const int to = 1 - next.direction;
      const ssize_t n = ::sendto(sockets[to], next.bytes.data(), next.bytes.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&peers[to]), sizeof peers[to]);
      if (n == ssize_t(next.bytes.size())) {
        counters.forwarded.fetch_add(1, std::memory_order_relaxed);
        // After index 5 is sent the mark is 6: index 3 leaving later gives 4 < 6 and counts as out
        // of order, while a second copy of 5 gives 6 < 6 and does not.
        if (next.index + 1 < sentBeyond[next.direction]) {
          counters.deliveredOutOfOrder.fetch_add(1, std::memory_order_relaxed);
        }
        // A late datagram must not lower the mark, or those after it would be judged against too
        // small an index.
        sentBeyond[next.direction] = std::max(sentBeyond[next.direction], next.index + 1);
      } else {
        counters.sendFailed.fetch_add(1, std::memory_order_relaxed);
      }
      // Only now, because next refers to the element on top of the queue. A failed send is dropped
      // here too and not tried again.
      held.pop();
    }
  };

  while (true) {
    // The first two places match the direction numbers that receive takes.
    pollfd fds[3] = {{aSocket_, POLLIN, 0}, {bSocket_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    timespec timeout{};
    // A null timeout lets ppoll sleep until a descriptor is ready, which is right while nothing is
    // held.
    timespec* wait = nullptr;
    if (!held.empty()) {
      // An overdue release gives 0, so ppoll returns at once; it would reject a negative time.
      // 1,500,000,000 ns left becomes 1 s and 500,000,000 ns.
      const int64_t left = std::max<int64_t>(held.top().releaseNanos - monotonicNanos(), 0);
      timeout = {time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
      wait = &timeout;
    }
    // After an interrupting signal the revents are still 0 from the set-up above, so the pass only
    // releases what is due.
    if (::ppoll(fds, 3, wait, nullptr) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) receive(0);
    if (fds[1].revents != 0) receive(1);
    // The clock is read again after receiving, so a datagram with no hold leaves in the same pass
    // it arrived in.
    release(monotonicNanos());
  }
}

}  // namespace ardvex::test

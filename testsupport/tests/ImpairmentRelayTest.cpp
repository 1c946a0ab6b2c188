// The impairment relay on loopback, as a library and as the program tests
// start and stop by its PID: both directions carried, each datagram's fate
// the model's for its seed, holds never shorter than asked, strangers
// dropped, its bounds kept, its counts true to what the peers saw.

#include "testsupport/ImpairmentRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "testsupport/ImpairmentRelayProcess.h"

namespace ardvex::test {
namespace {

// The monotonic clock is not set back when the wall clock is changed. Sender and receiver read it
// in the same process, so their stamps can be subtracted directly.
int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What one test datagram carries: its index and when it was sent.
struct Stamp {
  uint64_t index = 0;
  int64_t sentNanos = 0;
  // This and the port below do not travel in the datagram; receive() fills them in on arrival.
  int64_t arrivedNanos = 0;
  uint16_t fromPort = 0;
};

// A peer on 127.0.0.1 sending stamped datagrams and reading them.
class Peer {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads it back. The port has
  // to be known before a relay starts, because the relay is given its peers' addresses in its
  // options.
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Tests send a whole batch before they read, so arrivals wait in the socket's buffer; 4 << 20
    // asks for 4 MiB to hold them. SO_RCVBUFFORCE may go past the system's usual limit but needs
    // CAP_NET_ADMIN.
    const int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~Peer() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  // Puts the index in bytes 0 to 7 and the send time in bytes 8 to 15, leaving the rest zero. Both
  // are in host byte order, which suffices because the same process reads them. The time is taken
  // before sendto, so a measured trip can only come out longer than the real one.
  void send(uint16_t to, uint64_t index) const {
    uint8_t bytes[64] = {};
    const int64_t now = monotonicNanos();
    std::memcpy(bytes, &index, sizeof index);
    std::memcpy(bytes + 8, &now, sizeof now);
    const sockaddr_in address = loopback(to);
    ::sendto(fd_, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // Every datagram that arrives until `count` have or none came for
  // `quiet` (bounded either way).
  std::vector<Stamp> receive(size_t count, std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) const {
    std::vector<Stamp> stamps;
    while (stamps.size() < count) {
      pollfd fd{fd_, POLLIN, 0};
      // Zero means the quiet time ran out and a negative result means an error; both end the loop
      // with fewer stamps than asked, so callers check the size or contents. The quiet time starts
      // afresh with each datagram.
      if (::poll(&fd, 1, int(quiet.count())) <= 0) break;
      uint8_t bytes[64];
      sockaddr_in source{};
      socklen_t length = sizeof source;
      // A failed read or a shorter datagram is skipped and does not count toward `count`.
      if (::recvfrom(fd_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&source), &length) != sizeof bytes) {
        continue;
      }
      Stamp stamp;
      std::memcpy(&stamp.index, bytes, sizeof stamp.index);
      std::memcpy(&stamp.sentNanos, bytes + 8, sizeof stamp.sentNanos);
      // Taken when the datagram is read, not when it reached the socket, so time spent queued is
      // included. The difference from sentNanos can therefore support a lower bound on the hold
      // but not an upper one.
      stamp.arrivedNanos = monotonicNanos();
      stamp.fromPort = ntohs(source.sin_port);
      stamps.push_back(stamp);
    }
    return stamps;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

// How many copies of each index the model lets through, and the counts it
// implies, for `count` datagrams of a direction.
struct Expected {
  // A lost index has no entry at all, rather than a zero, so this map can be compared directly
  // with copiesOf(), which only knows indices that arrived.
  std::map<uint64_t, int> copies;
  RelayCounts counts;
};

// Replays a fresh model with the relay's impairment, seed and direction, where the tests pass 0
// for a to b and 1 for b to a. Its indices match the stamped ones only if a direction's datagrams
// are numbered from 0 and reach the relay in the order sent.
Expected expected(const LinkImpairment& impairment, uint64_t seed, uint32_t direction, size_t count) {
  ImpairmentModel model(impairment, seed, direction);
  Expected e;
  e.counts.received = count;
  for (size_t n = 0; n < count; ++n) {
    const DatagramFate fate = model.next();
    if (fate.copies > 0) e.copies[fate.index] = fate.copies;
    // Counts copies, not datagrams: a duplicated one adds 2 here and 1 to duplicated.
    e.counts.forwarded += uint64_t(fate.copies);
    e.counts.lostAtRandom += fate.lostAtRandom;
    // A datagram lost both ways is booked as a random loss only, so the two loss counts can be
    // added without counting it twice.
    e.counts.lostInBurst += fate.lostInBurst && !fate.lostAtRandom;
    e.counts.reordered += fate.reordered;
    e.counts.duplicated += fate.copies == 2;
  }
  return e;
}

std::map<uint64_t, int> copiesOf(const std::vector<Stamp>& stamps) {
  std::map<uint64_t, int> copies;
  for (const Stamp& s : stamps) ++copies[s.index];
  return copies;
}

// Datagrams that came after one with a higher index.
uint64_t outOfOrder(const std::vector<Stamp>& stamps) {
  // Holds the highest index seen plus one, so that 0 can mean nothing seen yet. For arrivals 0, 2,
  // 1, 2 only the 1 is late (2 < 3); the second 2 is not (3 < 3 is false), so a duplicate of the
  // newest datagram does not count.
  uint64_t beyond = 0;
  uint64_t late = 0;
  for (const Stamp& s : stamps) {
    late += s.index + 1 < beyond;
    beyond = std::max(beyond, s.index + 1);
  }
  return late;
}

class ImpairmentRelayTest : public ::testing::Test {
 protected:
  // Listens on port 0 at both ends, so tests must ask the relay for aPort() and bPort(). A failed
  // start is reported here with its reason but still returns null, so callers assert on the
  // pointer before using it.
  std::unique_ptr<ImpairmentRelay> start(const LinkImpairment& impairment, uint64_t seed, size_t maxHeld = 16384) {
    ImpairmentRelayOptions options;
    options.aListen = {"127.0.0.1", 0};
    options.aPeer = {"127.0.0.1", a_.port()};
    options.bListen = {"127.0.0.1", 0};
    options.bPeer = {"127.0.0.1", b_.port()};
    options.impairment = impairment;
    options.seed = seed;
    options.maxHeld = maxHeld;
    std::string error;
    auto relay = ImpairmentRelay::start(options, &error);
    EXPECT_TRUE(relay) << error;
    return relay;
  }
  // `count` datagrams each way, sent 200 us apart.
  void sendBothWays(const ImpairmentRelay& relay, size_t count) {
    for (size_t n = 0; n < count; ++n) {
      a_.send(relay.aPort(), n);
      b_.send(relay.bPort(), n);
      // The sleep is a minimum, so 1500 rounds take at least 0.3 s. Spacing far below the holds of
      // a few milliseconds is what lets later datagrams overtake earlier ones.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // The peers belong to the fixture and each relay to a test body, so the sockets exist before the
  // relay starts and outlast it.
  Peer a_;
  Peer b_;
};

TEST_F(ImpairmentRelayTest, ACleanRelayCarriesBothWaysInOrderAsTheOtherPeer) {
  auto relay = start({}, 1);
  ASSERT_TRUE(relay);
  sendBothWays(*relay, 300);
  const auto atB = b_.receive(300);
  const auto atA = a_.receive(300);
  // The sizes are asserted, not just expected, because the loop below indexes both vectors up to
  // 299.
  ASSERT_EQ(atB.size(), 300u);
  ASSERT_EQ(atA.size(), 300u);
  for (size_t n = 0; n < 300; ++n) {
    EXPECT_EQ(atB[n].index, n);
    EXPECT_EQ(atA[n].index, n);
    // Each peer hears the other from the socket it sends to.
    EXPECT_EQ(atB[n].fromPort, relay->bPort());
    EXPECT_EQ(atA[n].fromPort, relay->aPort());
  }
  for (const auto direction : {RelayDirection::aToB, RelayDirection::bToA}) {
    const RelayCounts c = relay->counts(direction);
    EXPECT_EQ(c.received, 300u);
    EXPECT_EQ(c.forwarded, 300u);
    EXPECT_EQ(c.lostAtRandom + c.lostInBurst + c.overflowed + c.sendFailed + c.deliveredOutOfOrder, 0u);
  }
}

// Which datagrams are lost, doubled or held longer is the model's for the
// seed, whatever the timing; and the relay's own tally of late deliveries
// is what the receiving peer saw.
TEST_F(ImpairmentRelayTest, EachDatagramMeetsTheFateItsSeedGivesIt) {
  LinkImpairment impairment;
  impairment.delayMs = 2;
  impairment.jitterMs = 2;
  impairment.reorderFraction = 0.05;
  impairment.reorderDelayMs = 3;
  impairment.lossFraction = 0.05;
  impairment.burstLossFraction = 0.05;
  impairment.burstLength = 4;
  impairment.duplicateFraction = 0.05;
  for (const uint64_t seed : {21u, 22u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto relay = start(impairment, seed);
    ASSERT_TRUE(relay);
    constexpr size_t kCount = 1500;
    sendBothWays(*relay, kCount);
    // The expected fates are worked out apart from the relay; seed and direction are all that tie
    // the two together.
    const auto towardB = expected(impairment, seed, 0, kCount);
    const auto towardA = expected(impairment, seed, 1, kCount);
    size_t forwardedToB = 0;
    size_t forwardedToA = 0;
    for (const auto& [index, copies] : towardB.copies) forwardedToB += size_t(copies);
    for (const auto& [index, copies] : towardA.copies) forwardedToA += size_t(copies);
    // Stops as soon as the expected number has arrived, so a missing copy costs at most one second
    // of quiet, and a wrong one shows in the comparison of copies below.
    const auto atB = b_.receive(forwardedToB, std::chrono::milliseconds(1000));
    const auto atA = a_.receive(forwardedToA, std::chrono::milliseconds(1000));
    EXPECT_EQ(copiesOf(atB), towardB.copies);
    EXPECT_EQ(copiesOf(atA), towardA.copies);
    const struct {
      RelayDirection direction;
      const Expected& model;
      const std::vector<Stamp>& heard;
    } sides[] = {{RelayDirection::aToB, towardB, atB}, {RelayDirection::bToA, towardA, atA}};
    for (const auto& side : sides) {
      const RelayCounts c = relay->counts(side.direction);
      EXPECT_EQ(c.received, side.model.counts.received);
      EXPECT_EQ(c.forwarded, side.model.counts.forwarded);
      EXPECT_EQ(c.lostAtRandom, side.model.counts.lostAtRandom);
      EXPECT_EQ(c.lostInBurst, side.model.counts.lostInBurst);
      EXPECT_EQ(c.reordered, side.model.counts.reordered);
      EXPECT_EQ(c.duplicated, side.model.counts.duplicated);
      // Keeps the equalities above from passing on zeros: at 5 % of 1500 datagrams, about 75 burst
      // losses are to be expected.
      EXPECT_GT(c.lostInBurst, 0u);
      EXPECT_EQ(c.deliveredOutOfOrder, outOfOrder(side.heard));
      EXPECT_GT(c.deliveredOutOfOrder, 0u);
      EXPECT_EQ(c.overflowed + c.sendFailed + c.foreign, 0u);
    }
  }
}

// A hold is a lower bound on when a datagram arrives: never early, and a
// datagram picked for reordering is held its extra delay on top.
TEST_F(ImpairmentRelayTest, NoDatagramArrivesBeforeItsHoldEnds) {
  LinkImpairment impairment;
  impairment.delayMs = 15;
  // With no jitter, loss or duplicates, each of the 200 datagrams arrives once, held either 15 ms
  // or 15 + 25 = 40 ms.
  impairment.reorderFraction = 0.2;
  impairment.reorderDelayMs = 25;
  auto relay = start(impairment, 5);
  ASSERT_TRUE(relay);
  constexpr size_t kCount = 200;
  sendBothWays(*relay, kCount);
  ImpairmentModel model(impairment, 5, 0);
  std::vector<int64_t> holds;
  // Filled in sending order, so holds[s.index] below finds a datagram's own hold whatever order it
  // arrived in.
  for (size_t n = 0; n < kCount; ++n) holds.push_back(model.next().holdNanos[0]);
  const auto atB = b_.receive(kCount);
  ASSERT_EQ(atB.size(), kCount);
  size_t longer = 0;
  for (const Stamp& s : atB) {
    EXPECT_GE(s.arrivedNanos - s.sentNanos, holds[s.index]) << s.index;
    // Counts the datagrams picked for reordering, about 40 of the 200 at a fraction of 0.2. At
    // least one is needed, or the longer hold would go untested.
    longer += holds[s.index] == 40'000'000;
  }
  EXPECT_GT(longer, 0u);
  EXPECT_GT(relay->counts(RelayDirection::aToB).deliveredOutOfOrder, 0u);
}

TEST_F(ImpairmentRelayTest, StrangersAreDroppedAndCounted) {
  auto relay = start({}, 1);
  ASSERT_TRUE(relay);
  Peer stranger;
  stranger.send(relay->aPort(), 7);
  stranger.send(relay->bPort(), 8);
  // Sent after the stranger's datagram to the same port, so if that one were forwarded it would be
  // expected at b first, with index 7 instead of 1.
  a_.send(relay->aPort(), 1);
  const auto atB = b_.receive(1);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].index, 1u);
  // Datagram 8 would have come out here if the relay had passed it on. Proving that nothing
  // arrives means waiting out the full 200 ms.
  EXPECT_TRUE(a_.receive(1, std::chrono::milliseconds(200)).empty());
  EXPECT_TRUE(stranger.receive(1, std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(relay->counts(RelayDirection::aToB).foreign, 1u);
  EXPECT_EQ(relay->counts(RelayDirection::bToA).foreign, 1u);
  // Foreign datagrams are kept out of received, which counts just the one from the real peer.
  EXPECT_EQ(relay->counts(RelayDirection::aToB).received, 1u);
}

TEST_F(ImpairmentRelayTest, ItHoldsNoMoreThanItsBoundAndRefusesWhatIsOutOfBounds) {
  LinkImpairment slow;
  // The 2 s hold keeps the first ten datagrams in the relay while the other twenty come in. With
  // room for 10, 30 - 10 = 20 overflow, and the newcomers are dropped: indices 0 to 9 are the ones
  // delivered.
  slow.delayMs = 2000;
  auto relay = start(slow, 1, 10);
  ASSERT_TRUE(relay);
  for (uint64_t n = 0; n < 30; ++n) a_.send(relay->aPort(), n);
  // The quiet time has to be longer than the 2 s hold, or the wait would end before the first
  // delivery.
  const auto atB = b_.receive(10, std::chrono::milliseconds(4000));
  ASSERT_EQ(atB.size(), 10u);
  for (size_t n = 0; n < atB.size(); ++n) EXPECT_EQ(atB[n].index, n);
  EXPECT_TRUE(b_.receive(1, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(relay->counts(RelayDirection::aToB).overflowed, 20u);

  ImpairmentRelayOptions options;
  options.aListen = {"127.0.0.1", 0};
  options.aPeer = {"127.0.0.1", a_.port()};
  options.bListen = {"127.0.0.1", 0};
  options.bPeer = {"127.0.0.1", b_.port()};
  std::string error;
  options.impairment.lossFraction = 0.8;
  EXPECT_FALSE(ImpairmentRelay::start(options, &error));
  EXPECT_EQ(error, "loss fraction must be 0 to 0.5");
  // Clears the refused loss fraction, so the next refusal can only come from the host name given
  // as an address.
  options.impairment = {};
  options.bPeer = {"localhost", b_.port()};
  EXPECT_FALSE(ImpairmentRelay::start(options, &error));
  EXPECT_NE(error.find("numeric IPv4"), std::string::npos) << error;
}

// The program: ready with its ports, counts on request, gone with its
// counts on SIGTERM, and a bad option refused before anything binds.
TEST_F(ImpairmentRelayTest, TheProgramRelaysAndStopsByItsPID) {
  LinkImpairment impairment;
  impairment.lossFraction = 0.1;
  auto arguments = relayArguments(impairment, 9);
  const std::vector<std::string> ends = {"--a-listen", "127.0.0.1:0", "--a-peer", "127.0.0.1:" + std::to_string(a_.port()),
                                         "--b-listen", "127.0.0.1:0", "--b-peer", "127.0.0.1:" + std::to_string(b_.port())};
  // relayArguments() supplies the impairment and the seed; the endpoints are added here because
  // they depend on the ports the peers were given.
  arguments.insert(arguments.end(), ends.begin(), ends.end());
  ImpairmentRelayProcess relay(ARDVEX_IMPAIRMENT_RELAY_PROGRAM, "", arguments);
  ASSERT_TRUE(relay.ready()) << relay.printed();
  constexpr size_t kCount = 400;
  for (uint64_t n = 0; n < kCount; ++n) {
    a_.send(relay.aPort(), n);
    b_.send(relay.bPort(), n);
  }
  const auto towardB = expected(impairment, 9, 0, kCount);
  const auto towardA = expected(impairment, 9, 1, kCount);
  EXPECT_EQ(copiesOf(b_.receive(towardB.counts.forwarded)), towardB.copies);
  EXPECT_EQ(copiesOf(a_.receive(towardA.counts.forwarded)), towardA.copies);
  // Asked for while the program is still running. In the pair, first is a to b and second is b to
  // a, as the comparisons with towardB and towardA show.
  const auto now = relay.counts();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->first.received, kCount);
  EXPECT_EQ(now->first.lostAtRandom, towardB.counts.lostAtRandom);
  const auto last = relay.stop();
  ASSERT_TRUE(last);
  EXPECT_TRUE(relay.exitedCleanly());
  EXPECT_EQ(last->second.received, kCount);
  EXPECT_EQ(last->second.forwarded, towardA.counts.forwarded);
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
  // but not been waited for still exists, so -1 here also requires that stop() has reaped it.
  EXPECT_EQ(::kill(relay.pid(), 0), -1);

  ImpairmentRelayProcess refused(ARDVEX_IMPAIRMENT_RELAY_PROGRAM, "",
                                 {"--a-listen", "127.0.0.1:0", "--a-peer", "127.0.0.1:1", "--b-listen", "127.0.0.1:0",
                                  "--b-peer", "127.0.0.1:2", "--jitter", "5", "--delay", "1"});
  // A jitter of 5 ms exceeds the delay of 1 ms, so the program must not report itself ready.
  EXPECT_FALSE(refused.ready());
  refused.stop();
  // Read after stop(); the refusal is told by exit status 2, not merely by the program being gone.
  EXPECT_EQ(refused.exitStatus(), 2);
}

}  // namespace
}  // namespace ardvex::test

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/PreparedAudioDatagram.h"
#include "ArdvexCore/transport/tests/ReceiveThreadAllocations.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using State = NativeDirectTransport::EndpointState;

class NativeDirectTransportReceiveTest : public ::testing::Test {
 protected:
  // The drain holds one buffer while it reads up to EAGAIN, so the count
  // settles just after the last delivery.
  template <class Predicate>
  bool waitForAvailableSlots(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!predicate(transport.availableReceiveSlots())) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "available receive slots stayed at " << transport.availableReceiveSlots();
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

  NativeDirectTransportReceiveTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
    acceptTestStreams(transport);
    port = *transport.boundPort();
  }


  FakeClock clock;
  NativeDirectTransport transport;
  TransportEvents events;
  uint16_t port = 0;
};

TEST_F(NativeDirectTransportReceiveTest, NewSourceBecomesACheckingEndpointWithoutRetries) {
  UdpTestSocket peer;
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(5, 1, 5)));
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(5, 2, 5)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
  EXPECT_EQ(transport.endpointState(peer.key()), State::checking);
  events.read([&] {
    // The host as the dual-stack socket sees it; the key has no prefix.
    EXPECT_EQ(events.connectionEndpoints,
              std::vector<std::string>{"::ffff:127.0.0.1|" + std::to_string(peer.port())});
    EXPECT_EQ(events.packets[0].endpoint, peer.key());
    // Checking with no endpoints to checking with one is no change.
    EXPECT_EQ(events.routes, std::vector<BridgeRoute>{BridgeRoute::checking});
  });
  EXPECT_EQ(transport.heardOnlySources(), std::vector<std::string>{peer.key()});
  clock.set(clock.now() + 3600);
  transport.runHandshakeRetryTick();
  events.read([&] { EXPECT_TRUE(events.retries.empty()); });

  transport.restartEndpointHandshake(peer.key());
  transport.runHandshakeRetryTick();
  events.read([&] { EXPECT_EQ(events.retries, std::vector<std::string>{peer.key()}); });
  EXPECT_TRUE(transport.heardOnlySources().empty());
}

// A source heard only in probes is no one sending audio: it is answered
// (its echo goes out) but announced only with its first other datagram,
// once. Regression: a port check's own probe, reaching the live socket, was
// announced and read "Audio packets arriving from unconfigured source".
TEST_F(NativeDirectTransportReceiveTest, ASourceIsAnnouncedAtItsFirstDatagramThatIsNoProbe) {
  const auto text = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  UdpTestSocket prober;
  ASSERT_TRUE(prober.sendTo(port, text("ARDVEX-PROBE-1")));  // a port check's: no token to echo
  ASSERT_TRUE(prober.sendTo(port, text("ARDVEX-PROBE-00c0ffee")));
  const auto echo = prober.receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::string(echo->begin(), echo->end()), "ARDVEX-ECHO-00c0ffee");
  EXPECT_EQ(transport.endpointState(prober.key()), State::checking);
  events.read([&] { EXPECT_TRUE(events.connectionEndpoints.empty()); });

  ASSERT_TRUE(prober.sendTo(port, plainAudioDatagram(5, 1, 5)));
  ASSERT_TRUE(prober.sendTo(port, text("ARDVEX-PROBE-00c0ffee")));
  ASSERT_TRUE(prober.sendTo(port, plainAudioDatagram(5, 2, 5)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
  events.read([&] {
    EXPECT_EQ(events.connectionEndpoints,
              std::vector<std::string>{"::ffff:127.0.0.1|" + std::to_string(prober.port())});
  });
}

TEST_F(NativeDirectTransportReceiveTest, BurstArrivesCompleteAndInOrder) {
  UdpTestSocket peer;
  constexpr uint32_t kCount = 100;
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(9, i, 9)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == kCount; }));
  // Each drain that read something ends with one call, after its
  // datagrams: the last comes once all are in.
  ASSERT_TRUE(events.waitFor([&] { return !events.drainEnds.empty() && events.drainEnds.back() == kCount; }));
  events.read([&] {
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(events.packets[i].packet.sequenceNumber(), i);
    EXPECT_TRUE(events.statuses.size() == 1);  // the listening line only: no receive failure
    EXPECT_LE(events.drainEnds.size(), static_cast<size_t>(kCount));
    EXPECT_TRUE(std::is_sorted(events.drainEnds.begin(), events.drainEnds.end()));
    EXPECT_GE(events.drainEnds.front(), 1u);
  });
}

// The same when the probes come coalesced into one read (a run is
// registered once): a run of probes alone announces nothing, and a run with
// a datagram that is no probe in it announces its source once.
TEST_F(NativeDirectTransportReceiveTest, ACoalescedRunAnnouncesOnlyWhenItHoldsMoreThanProbes) {
  ASSERT_TRUE(transport.receivesCoalesced());
  const auto text = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  UdpTestSocket prober;
  ASSERT_TRUE(prober.sendSegmented(port, {text("ARDVEX-PROBE-00c0ffee"), text("ARDVEX-PROBE-0badcafe")}));
  for (const char* token : {"00c0ffee", "0badcafe"}) {
    const auto echo = prober.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(std::string(echo->begin(), echo->end()), std::string("ARDVEX-ECHO-") + token);
  }
  EXPECT_EQ(transport.coalescedReadCount(), 1u);
  events.read([&] { EXPECT_TRUE(events.connectionEndpoints.empty()); });

  // A probe, then something of the same size that is none: announced by
  // the time the probe is answered, as the run was registered before it.
  std::vector<uint8_t> other = text("ARDVEX-PROBE-00c0ffee");
  other[0] = 'X';
  ASSERT_TRUE(prober.sendSegmented(port, {text("ARDVEX-PROBE-00c0ffee"), other}));
  ASSERT_TRUE(prober.receive());
  EXPECT_EQ(transport.coalescedReadCount(), 2u);
  const std::vector<std::string> once{"::ffff:127.0.0.1|" + std::to_string(prober.port())};
  events.read([&] { EXPECT_EQ(events.connectionEndpoints, once); });
  ASSERT_TRUE(prober.sendTo(port, plainAudioDatagram(5, 1, 5)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
  events.read([&] { EXPECT_EQ(events.connectionEndpoints, once); });
}

// A peer's grouped sends reach a socket with UDP_GRO as one read. Cut back
// into its datagrams, each meets every check and counter on its own: the
// one addressed to a stream not accepted is dropped (its bytes counted as
// received, not as audio), the shorter last one is delivered, and the rest
// arrive in order. Read as one datagram, none would parse.
TEST_F(NativeDirectTransportReceiveTest, DatagramsCoalescedIntoOneReadAreEachCheckedAndCounted) {
  ASSERT_TRUE(transport.receivesCoalesced());
  UdpTestSocket peer;
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 5; ++sequence) {
    datagrams.push_back(plainAudioDatagram(9, sequence, sequence == 3 ? 99 : 9));
  }
  datagrams.push_back(plainAudioDatagram(9, 5, 9, 1));  // one channel: shorter
  ASSERT_LT(datagrams.back().size(), datagrams.front().size());
  size_t all = 0;
  size_t audio = 0;
  for (uint32_t sequence = 0; sequence < datagrams.size(); ++sequence) {
    all += datagrams[sequence].size();
    if (sequence != 3) audio += datagrams[sequence].size();
  }
  ASSERT_TRUE(peer.sendSegmented(port, datagrams));
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(9, 6, 9)));  // after them, alone
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 6; }));
  EXPECT_EQ(transport.coalescedReadCount(), 1u);
  transport.runMetricsTick();
  events.read([&] {
    std::vector<uint32_t> sequences;
    for (const ReceivedPacket& received : events.packets) sequences.push_back(received.packet.sequenceNumber());
    EXPECT_EQ(sequences, (std::vector<uint32_t>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(events.connectionEndpoints.size(), 1u);
    ASSERT_EQ(events.metrics.size(), 1u);
    const size_t last = datagrams.front().size();
    EXPECT_DOUBLE_EQ(events.metrics[0].rxMbps, static_cast<double>(all + last) * 8 / 1e6);
    EXPECT_DOUBLE_EQ(events.metrics[0].audioRxMbps, static_cast<double>(audio + last) * 8 / 1e6);
    EXPECT_DOUBLE_EQ(events.metrics[0].endpoints.at(peer.key()).rxMbps, static_cast<double>(all + last) * 8 / 1e6);
  });
}

// Audio carries when the kernel received its datagram, in our clock: one
// left in the socket while the receive thread was busy (its callback for
// the one before held for 30 ms) was received at least that long before
// the read, whose clock reads the same throughout.
TEST_F(NativeDirectTransportReceiveTest, AudioCarriesWhenTheKernelReceivedItsDatagram) {
  ASSERT_TRUE(transport.receivesStamped());
  // Shared with the callback, which may still be returning on the receive
  // thread when the test ends.
  struct Held {
    std::mutex lock;
    std::vector<std::optional<double>> stamps;
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
  };
  const auto held = std::make_shared<Held>();
  transport.onPacketWithEndpoint = [held](const wire::NativeAudioPacket& packet, std::optional<std::string_view>) {
    {
      std::lock_guard guard(held->lock);
      held->stamps.push_back(packet.receivedAtSeconds());
    }
    held->entered = true;
    while (!held->released) std::this_thread::yield();
  };
  UdpTestSocket peer;
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(5, 1, 5)));
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!held->entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(held->entered);
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(5, 2, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  held->released = true;
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard guard(held->lock);
    if (held->stamps.size() == 2) break;
  }
  std::lock_guard guard(held->lock);
  const std::vector<std::optional<double>>& stamps = held->stamps;
  ASSERT_EQ(stamps.size(), 2u);
  ASSERT_TRUE(stamps[0] && stamps[1]);
  EXPECT_LE(*stamps[0], clock.now());
  EXPECT_GE(*stamps[0], clock.now() - 1.0);
  EXPECT_LE(*stamps[1], clock.now() - 0.030);
}

TEST_F(NativeDirectTransportReceiveTest, ZeroLengthDatagramDoesNotStrandTheOnesBehindIt) {
  UdpTestSocket peer;
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(1, 1, 1)));
  ASSERT_TRUE(peer.sendTo(port, {}));
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(1, 2, 1)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
}

// Opus packets keep their datagram's buffer: holding them holds the slots.
TEST_F(NativeDirectTransportReceiveTest, ExhaustedPoolStillReceivesAndRefillsWhenPacketsGo) {
  auto opusDatagram = [](uint32_t sequence) { return opusAudioDatagram(4, sequence, 4); };
  UdpTestSocket peer;
  constexpr uint32_t kCount = NativeDirectTransport::kReceiveSlotCount + 8;
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(peer.sendTo(port, opusDatagram(i)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == kCount; }));
  EXPECT_TRUE(waitForAvailableSlots([](size_t n) { return n == 0; }));
  events.read([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      const auto blob = events.packets[i].packet.opusBlob(0);
      ASSERT_TRUE(blob);
      EXPECT_EQ(std::vector<uint8_t>(blob->begin(), blob->end()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    }
    events.packets.clear();
  });
  constexpr size_t kAll = NativeDirectTransport::kReceiveSlotCount;
  EXPECT_TRUE(waitForAvailableSlots([](size_t n) { return n == kAll; }));
  // The first of these may still land in the temporary buffer that the
  // drain took while the pool was empty; the second is in a slot.
  ASSERT_TRUE(peer.sendTo(port, opusDatagram(kCount)));
  ASSERT_TRUE(peer.sendTo(port, opusDatagram(kCount + 1)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
  EXPECT_TRUE(waitForAvailableSlots([](size_t n) { return n == kAll - 1 || n == kAll - 2; }));
}

TEST_F(NativeDirectTransportReceiveTest, ReturningSourceIsNotNewAfterItsCacheEntryWasEvicted) {
  std::vector<std::unique_ptr<UdpTestSocket>> peers;
  for (int i = 0; i < 9; ++i) peers.push_back(std::make_unique<UdpTestSocket>());
  for (size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i]->sendTo(port, plainAudioDatagram(1, static_cast<uint32_t>(i), 1)));
    ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == i + 1; }));
  }
  ASSERT_TRUE(peers[0]->sendTo(port, plainAudioDatagram(1, 100, 1)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 10; }));
  events.read([&] {
    EXPECT_EQ(events.connectionEndpoints.size(), 9u);
    EXPECT_EQ(events.packets.back().endpoint, peers[0]->key());
  });
}

// The receive thread keeps where it found a source's record and byte
// counters from one datagram to the next. A source heard again after the
// owner removed it must meet a fresh record (a stranger again, announced,
// counted), not the one removed with it; nor, once the metrics drain
// dropped its idle counters, the counters that went with them.
TEST_F(NativeDirectTransportReceiveTest, ASourceHeardAgainAfterItsRemovalIsNewAgain) {
  const struct {
    const char* name;
    bool addedFirst;
    int ticksBetween;  // two drop the removed key's counters: one zeroes, the next finds them idle
    uint32_t stream;   // each its own: an endpoint's stream is never a stranger's to take
  } cases[] = {
      {"a stranger", false, 0, 7},
      {"an added endpoint", true, 0, 8},
      {"a stranger whose counters went", false, 2, 9},
  };
  const int64_t datagramBytes = static_cast<int64_t>(plainAudioDatagram(7, 1, 1).size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpTestSocket peer;
    if (c.addedFirst) {
      transport.addRemoteCandidate("127.0.0.1", peer.port());
      transport.drainQueue();
    }
    const size_t packetsBefore = events.read([&] { return events.packets.size(); });
    const size_t announcedBefore = events.read([&] { return events.connectionEndpoints.size(); });
    ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(c.stream, 1, 1)));
    ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == packetsBefore + 1; }));
    transport.removeEndpoint("127.0.0.1", peer.port());
    transport.drainQueue();
    ASSERT_FALSE(transport.endpointState(peer.key()));
    for (int i = 0; i < c.ticksBetween; ++i) transport.runMetricsTick();

    ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(c.stream, 2, 1)));
    ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == packetsBefore + 2; }));
    EXPECT_EQ(transport.endpointState(peer.key()), State::checking);
    const std::vector<std::string> heard = transport.heardOnlySources();
    EXPECT_NE(std::find(heard.begin(), heard.end(), peer.key()), heard.end());
    transport.runMetricsTick();
    events.read([&] {
      EXPECT_EQ(events.connectionEndpoints.size(), announcedBefore + (c.addedFirst ? 1 : 2));
      const NativeTransportMetrics& metrics = events.metrics.back();
      ASSERT_TRUE(metrics.endpoints.contains(peer.key()));
      // Without ticks between, both datagrams: the removal keeps the key's
      // traffic figures.
      const int64_t counted = (c.ticksBetween == 0 ? 2 : 1) * datagramBytes;
      EXPECT_DOUBLE_EQ(metrics.endpoints.at(peer.key()).rxMbps, NativeTrafficCounters::megabits(counted));
      EXPECT_DOUBLE_EQ(metrics.endpoints.at(peer.key()).audioRxMbps, NativeTrafficCounters::megabits(counted));
    });
  }
}

TEST_F(NativeDirectTransportReceiveTest, HeardOnlySourcesAreBoundedOldestFirst) {
  UdpTestSocket added;
  transport.addRemoteCandidate("127.0.0.1", added.port());
  transport.drainQueue();  // known before it speaks, so never announced as a stranger
  UdpTestSocket confirmed;
  constexpr size_t kLimit = NativeDirectTransport::kHeardOnlySourceLimit;
  std::vector<std::unique_ptr<UdpTestSocket>> strangers;
  for (size_t i = 0; i < kLimit + 2; ++i) strangers.push_back(std::make_unique<UdpTestSocket>());

  // Each source its own stream (to destination 1): a stranger never takes
  // over another source's stream.
  ASSERT_TRUE(added.sendTo(port, plainAudioDatagram(1, 0, 1)));
  ASSERT_TRUE(confirmed.sendTo(port, plainAudioDatagram(2, 0, 1)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
  transport.markHandshakeConfirmed("127.0.0.1", confirmed.port());
  transport.drainQueue();
  ASSERT_TRUE(transport.heardOnlySources().empty());

  for (size_t i = 0; i < strangers.size(); ++i) {
    ASSERT_TRUE(strangers[i]->sendTo(port, plainAudioDatagram(100 + static_cast<uint32_t>(i), 0, 1)));
    ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == i + 3; }));
  }
  const std::vector<std::string> heard = transport.heardOnlySources();
  ASSERT_EQ(heard.size(), kLimit);
  EXPECT_EQ(heard.front(), strangers[2]->key());
  EXPECT_EQ(heard.back(), strangers.back()->key());
  EXPECT_FALSE(transport.endpointState(strangers[0]->key()));
  EXPECT_FALSE(transport.endpointState(strangers[1]->key()));
  EXPECT_EQ(transport.endpointState(added.key()), State::checking);
  EXPECT_EQ(transport.endpointState(confirmed.key()), State::handshakeConfirmed);
  EXPECT_EQ(transport.endpointKeys().size(), kLimit + 2);

  // A forgotten stranger that speaks again is heard-only again, but comes
  // straight back: it is not announced a second time.
  ASSERT_TRUE(strangers[0]->sendTo(port, plainAudioDatagram(100, 1, 1)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == strangers.size() + 3; }));
  EXPECT_EQ(transport.endpointState(strangers[0]->key()), State::checking);
  EXPECT_FALSE(transport.endpointState(strangers[2]->key()));
  events.read([&] { EXPECT_EQ(events.connectionEndpoints.size(), strangers.size() + 1); });
}

TEST_F(NativeDirectTransportReceiveTest, EveryReceivedByteCountsWhateverBecomesOfTheDatagram) {
  UdpTestSocket peer;
  const std::vector<uint8_t> junk(1000, 0x77);  // no header: dropped, but received
  for (int i = 0; i < 124; ++i) ASSERT_TRUE(peer.sendTo(port, junk));
  ASSERT_TRUE(peer.sendTo(port, stunShaped(1000)));
  ASSERT_TRUE(events.waitFor([&] { return events.stun.size() == 1; }));
  transport.runMetricsTick();
  events.read([&] {
    ASSERT_EQ(events.metrics.size(), 1u);
    const NativeTransportMetrics& metrics = events.metrics[0];
    EXPECT_DOUBLE_EQ(metrics.rxMbps, 1.0);  // 125000 bytes
    EXPECT_DOUBLE_EQ(metrics.txMbps, 0.0);
    EXPECT_DOUBLE_EQ(metrics.audioRxMbps, 0.0);
    ASSERT_EQ(metrics.endpoints.size(), 1u);
    EXPECT_DOUBLE_EQ(metrics.endpoints.at(peer.key()).rxMbps, 1.0);
    EXPECT_DOUBLE_EQ(metrics.endpoints.at(peer.key()).txMbps, 0.0);
  });
  transport.runMetricsTick();
  events.read([&] {
    ASSERT_EQ(events.metrics.size(), 2u);
    EXPECT_DOUBLE_EQ(events.metrics[1].rxMbps, 0.0);
    EXPECT_TRUE(events.metrics[1].endpoints.empty());
  });
}

// Regression: a drain read until EAGAIN before the worker looked at its stop
// flag, so peers that kept the socket readable held stop (and with it the
// owner's disconnect or quit) for as long as they kept sending. Here every
// datagram handled sends the next one, so the socket never runs dry; the
// reflection gives up only when the wait limit has passed.
TEST_F(NativeDirectTransportReceiveTest, StopReturnsWhilePeersKeepTheSocketReadable) {
  UdpTestSocket reflector;
  const std::vector<uint8_t> datagram = stunShaped(64);
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> gaveUp{false};
  std::atomic<int> handled{0};
  transport.onSTUNResponse = [&](std::span<const uint8_t>) {
    handled.fetch_add(1);
    if (stopReturned.load()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      gaveUp.store(true);
      return;
    }
    reflector.sendTo(port, datagram);
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(reflector.sendTo(port, datagram));
  const auto waitLimit = std::chrono::steady_clock::now() + kWaitLimit;
  while (handled.load() < 100 && std::chrono::steady_clock::now() < waitLimit) std::this_thread::yield();
  ASSERT_GE(handled.load(), 100);
  transport.stop();
  stopReturned.store(true);
  EXPECT_FALSE(gaveUp.load());
  EXPECT_FALSE(transport.isSocketOpen());
}

TEST_F(NativeDirectTransportReceiveTest, SourceKeysAndNumericHostsFollowTheAddressFamily) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(5000);
  inet_pton(AF_INET6, "::ffff:10.0.0.2", &v6.sin6_addr);
  EXPECT_EQ(NativeDirectTransport::numericHostAndPort(reinterpret_cast<sockaddr*>(&v6), sizeof v6),
            (NativeDirectTransport::NumericHostAndPort{"::ffff:10.0.0.2", 5000}));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(65535);
  inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  EXPECT_EQ(NativeDirectTransport::numericHostAndPort(reinterpret_cast<sockaddr*>(&v4), sizeof v4),
            (NativeDirectTransport::NumericHostAndPort{"192.0.2.1", 65535}));
  sockaddr bogus{};
  bogus.sa_family = AF_UNIX;
  EXPECT_FALSE(NativeDirectTransport::numericHostAndPort(&bogus, sizeof bogus));

  UdpTestSocket v6Peer("::1");
  ASSERT_TRUE(v6Peer.sendTo(port, plainAudioDatagram(1, 1, 1)));  // ::1 cannot reach a 127.0.0.1 bind
  UdpTestSocket v4Peer("127.0.0.1");
  ASSERT_TRUE(v4Peer.sendTo(port, plainAudioDatagram(1, 2, 1)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
  events.read([&] { EXPECT_EQ(events.packets[0].endpoint, v4Peer.key()); });
}

// Sealed audio with FEC through a relay that loses one member of every
// group: once the pools and tables have met the traffic, the receive thread
// opens, dispatches, files and rebuilds without a single allocation.
TEST(NativeDirectTransportReceiveAllocationTest, SealedAudioWithRecoveryAllocatesNothingInSteadyState) {
  Peer a;
  Peer b;
  introduce(a, b);
  negotiateFEC(a, b);
  // Each group reaches the relay as 8 members, 3 parity datagrams and a
  // marker; member 2 of every group is lost.
  constexpr uint32_t kGroups = 7;
  std::set<size_t> lost;
  for (size_t group = 0; group < kGroups; ++group) lost.insert(group * 12 + 2);
  LossyRelay relay(b.port, lost);
  installSessions(a, b, relay.port(), relay.port());
  ReceiveThreadAllocations allocations(b.transport, 16, 47);
  const NativeDirectTransport::EndpointKeys viaRelay{relay.key()};
  // Built up front: building takes sample buffers from the process-wide
  // pool that b's receive thread decodes into, and would make it grow.
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence <= kGroups * 8; ++sequence) {
    datagrams.push_back(plainAudioDatagram(5, sequence, 5, 2, 48, Codec::pcm24));
  }
  auto sendMember = [&](uint32_t sequence) { a.transport.sendPreparedAudio(datagrams[sequence], viaRelay); };
  for (uint32_t group = 0; group < kGroups; ++group) {
    // The previous group was armed at the last time set: it is due now, and
    // rebuilt right after this group's first member.
    b.clock.set(b.clock.now() + 0.01);
    for (uint32_t sequence = group * 8; sequence < group * 8 + 8; ++sequence) sendMember(sequence);
    a.transport.sendRawDatagram(stunShaped(24), "127.0.0.1", relay.port());  // behind the parity
    ASSERT_TRUE(allocations.waitForMarkers(static_cast<int>(group) + 1));
  }
  b.clock.set(b.clock.now() + 0.01);
  sendMember(kGroups * 8);
  ASSERT_TRUE(allocations.waitForDelivered(static_cast<int>(kGroups * 8 + 1)));  // every lost member rebuilt
  EXPECT_EQ(allocations.rebuiltWhileCounting(), 4);  // 10, 18, 26 and 34
  EXPECT_EQ(allocations.counted(), 0);
}

// A sending transport's batches go as segmented messages (a group's eight
// members, then its three parity datagrams), which the receiving socket
// takes in one read each: cut into a slot per datagram, opened, delivered
// and filed for FEC, with no allocation once the pool is warm.
TEST(NativeDirectTransportReceiveAllocationTest, CoalescedSealedReadsAllocateNothingInSteadyState) {
  Peer a;
  Peer b;
  ASSERT_TRUE(b.transport.receivesCoalesced());
  introduce(a, b);
  negotiateFEC(a, b);
  installSessions(a, b);
  constexpr uint32_t kGroups = 8;
  ReceiveThreadAllocations allocations(b.transport, 16, kGroups * 8 - 1);
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < kGroups * 8; ++sequence) {
    datagrams.push_back(plainAudioDatagram(5, sequence, 5, 2, 48, Codec::pcm24));
  }
  const std::optional<std::string> toB = b.key;
  for (uint32_t group = 0; group < kGroups; ++group) {
    std::vector<PreparedAudioDatagram> batch;
    for (uint32_t sequence = group * 8; sequence < group * 8 + 8; ++sequence) {
      batch.push_back({datagrams[sequence], &toB});
    }
    a.transport.sendPreparedAudioBatch(batch);
    ASSERT_TRUE(allocations.waitForDelivered(static_cast<int>(group * 8 + 8)));
  }
  EXPECT_EQ(allocations.counted(), 0);
  EXPECT_EQ(allocations.rebuiltWhileCounting(), 0);
  EXPECT_GE(b.transport.coalescedReadCount(), kGroups);
}

// Audio from a stranger on ever-new stream IDs, and from an endpoint on more
// streams than are kept: neither grows the stream table past its bound, and
// neither allocates.
TEST(NativeDirectTransportReceiveAllocationTest, StreamSourcesAreKeptForEndpointsOnlyAndBounded) {
  constexpr uint32_t kStreams = AudioStreamSources::kCapacity + 44;
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "endpoint" : "stranger");
    Peer b;
    UdpTestSocket source;
    if (added) {
      addEndpoint(b, source.port());
    }
    // Each datagram's sequence is its stream ID; counted from the 16th on.
    // Built up front, as the receive thread decodes into the pool they
    // would be built from.
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t stream = 1000; stream < 1000 + kStreams; ++stream) {
      datagrams.push_back(plainAudioDatagram(stream, stream, 1));
    }
    ReceiveThreadAllocations allocations(b.transport, 1016, 1000 + kStreams - 1);
    for (uint32_t stream = 1000; stream < 1000 + kStreams; ++stream) {
      ASSERT_TRUE(source.sendTo(b.port, datagrams[stream - 1000]));
      // Keeps the socket buffer from overflowing.
      if (stream % 50 == 0) {
        ASSERT_TRUE(allocations.waitForDelivered(static_cast<int>(stream - 1000)));
      }
    }
    ASSERT_TRUE(allocations.waitForDelivered(static_cast<int>(kStreams)));
    EXPECT_EQ(allocations.counted(), 0);
    EXPECT_EQ(b.transport.audioStreamSourceCount(), added ? AudioStreamSources::kCapacity : 0u);
    EXPECT_EQ(allocations.sourceChanges(), added ? static_cast<int>(kStreams) : 0);
  }
}

// Loss reports from an endpoint, every other one as long as a peer may
// send: past the first few, the receive thread decodes and delivers them
// without allocating.
TEST(NativeDirectTransportReceiveAllocationTest, LossReportsAllocateNothing) {
  constexpr uint32_t kReports = 48;
  Peer b;
  UdpTestSocket source;
  addEndpoint(b, source.port());
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t report = 0; report < kReports; ++report) {
    wire::NativeNACKMessage nack{report, {}};
    const size_t length = report % 2 == 0 ? 1 : wire::NativeNACKMessage::maxSequences;
    for (uint32_t sequence = 0; sequence < length; ++sequence) nack.missingSequences.push_back(500 + sequence);
    datagrams.push_back(framedDatagram(wire::PacketType::nack, 5, 5, nack.encode()));
  }
  ReceiveThreadAllocations allocations(b.transport, 16, kReports - 1);
  for (const auto& datagram : datagrams) ASSERT_TRUE(source.sendTo(b.port, datagram));
  ASSERT_TRUE(allocations.waitForDelivered(static_cast<int>(kReports)));
  EXPECT_EQ(allocations.counted(), 0);
  EXPECT_EQ(allocations.longestLossReport(), wire::NativeNACKMessage::maxSequences);
}

}  // namespace
}  // namespace ardvex::transport

#include "ArdvexCore/transport/NativeDirectTransport.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::transport {
namespace {

using namespace testing;

TEST(NativeDirectTransportTest, FreshTransportReportsNothingUntilStart) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  transport.drainQueue();
  events.read([&] {
    EXPECT_TRUE(events.routes.empty());
    EXPECT_TRUE(events.candidates.empty());
    EXPECT_TRUE(events.statuses.empty());
    EXPECT_TRUE(events.metrics.empty());
  });
  EXPECT_FALSE(transport.isSocketOpen());
  EXPECT_EQ(transport.computeRoute(), BridgeRoute::disconnected);
}

TEST(NativeDirectTransportTest, EphemeralPortIsWhatTheCandidatesAndStatusCarry) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  transport.start(loopbackListen());
  ASSERT_TRUE(transport.boundPort());
  const uint16_t port = *transport.boundPort();
  EXPECT_NE(port, 0);
  events.read([&] {
    ASSERT_EQ(events.candidates.size(), 1u);
    EXPECT_EQ(events.candidates[0], (DirectCandidate{"udp", "127.0.0.1", port}));
    ASSERT_EQ(events.statuses.size(), 1u);
    const std::string expectedStart = "Socket is open and listening on UDP port " + std::to_string(port) +
                                      " at address '127.0.0.1', interface 'lo', candidates '127.0.0.1', rcvbuf ";
    EXPECT_EQ(events.statuses[0].substr(0, expectedStart.size()), expectedStart);
    EXPECT_EQ(events.statuses[0].substr(events.statuses[0].size() - 6), " bytes");
    EXPECT_EQ(events.routes, std::vector<BridgeRoute>{BridgeRoute::checking});
  });
  transport.stop();
  EXPECT_FALSE(transport.isSocketOpen());
  events.read([&] { EXPECT_EQ(events.routes.back(), BridgeRoute::disconnected); });
}

TEST(NativeDirectTransportTest, AdvertisedHostsAreNormalisedBeforeTheyAreAnnounced) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  ListenConfiguration configuration = loopbackListen();
  configuration.advertisedHost = "192.0.2.9";  // ignored: the list wins
  configuration.advertisedHosts = {" 10.0.0.5\t", "", "10.0.0.5", "fe80::1\n"};
  transport.start(configuration);
  EXPECT_EQ(transport.configuration().advertisedHosts, (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
  events.read([&] {
    ASSERT_EQ(events.candidates.size(), 2u);
    EXPECT_EQ(events.candidates[0].host, "10.0.0.5");
    EXPECT_EQ(events.candidates[1].host, "fe80::1");
  });
  EXPECT_TRUE(events.hasStatusContaining("candidates '10.0.0.5, fe80::1'"));
}

TEST(NativeDirectTransportTest, CandidateHostFallsBackFromAdvertisedToBindHost) {
  EXPECT_EQ(NativeDirectTransport::normalizedHosts({" a ", "b", "a", " ", "b"}),
            (std::vector<std::string>{"a", "b"}));
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  ListenConfiguration configuration = loopbackListen();
  configuration.advertisedHost = "198.51.100.7";
  transport.start(configuration);
  events.read([&] {
    ASSERT_EQ(events.candidates.size(), 1u);
    EXPECT_EQ(events.candidates[0].host, "198.51.100.7");
  });
}

TEST(NativeDirectTransportTest, SecondStartReplacesTheFirstSocketAndForgetsEndpoints) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  transport.start(loopbackListen());
  const uint16_t port = *transport.boundPort();
  transport.addRemoteCandidate("127.0.0.1", 40001);
  transport.drainQueue();
  ASSERT_TRUE(transport.endpointState("127.0.0.1:40001"));

  ListenConfiguration same = loopbackListen();
  same.listenPort = port;  // rebinding the same port proves the first socket is closed
  transport.start(same);
  EXPECT_EQ(transport.boundPort(), port);
  EXPECT_TRUE(transport.endpointKeys().empty());
  events.read([&] { EXPECT_EQ(events.routes, (std::vector<BridgeRoute>{BridgeRoute::checking, BridgeRoute::checking})); });
}

// A send after stop reopens the socket on the stored port; once it is open,
// a further send opens nothing and announces nothing.
TEST(NativeDirectTransportTest, ReopenedSocketIsAnnouncedOnce) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  transport.start(loopbackListen());
  ListenConfiguration fixed = loopbackListen();
  fixed.listenPort = transport.boundPort();
  transport.start(fixed);
  transport.stop();
  ASSERT_FALSE(transport.isSocketOpen());
  const size_t candidatesBefore = events.read([&] { return events.candidates.size(); });

  UdpTestSocket peer;
  transport.sendRawDatagram({1}, "127.0.0.1", peer.port());
  transport.sendRawDatagram({2}, "127.0.0.1", peer.port());
  EXPECT_EQ(peer.receive(), std::vector<uint8_t>{1});
  EXPECT_EQ(peer.receive(), std::vector<uint8_t>{2});
  EXPECT_EQ(transport.boundPort(), fixed.listenPort);
  events.read([&] {
    ASSERT_EQ(events.candidates.size(), candidatesBefore + 1);
    EXPECT_EQ(events.candidates.back(), (DirectCandidate{"udp", "127.0.0.1", *fixed.listenPort}));
  });
}

TEST(NativeDirectTransportTest, BindFailuresThrowTheStatusTextAndLeaveTheTransportStopped) {
  struct Case {
    const char* bindHost;
    bool occupyPort;
    const char* expectedPrefix;
    int expectedCode;
  };
  UdpTestSocket occupant("127.0.0.1");
  const Case cases[] = {
      // A host name is never resolved for binding.
      {"localhost", false, "Socket cannot bind to specified port 0, 'localhost' (errno 22)", EINVAL},
      // No SO_REUSEADDR or SO_REUSEPORT: a port that another socket holds
      // cannot be shared.
      {"127.0.0.1", true, "Socket cannot bind to specified port ", EADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindHost);
    FakeClock clock;
    NativeDirectTransport transport(manualTicks(clock));
    TransportEvents events(transport);
    ListenConfiguration configuration = loopbackListen(c.bindHost);
    if (c.occupyPort) configuration.listenPort = occupant.port();
    try {
      transport.start(configuration);
      ADD_FAILURE() << "start did not throw";
    } catch (const NativeTransportSocketError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.expectedPrefix, 0), 0u) << error.what();
      EXPECT_EQ(error.code(), c.expectedCode);
    }
    EXPECT_FALSE(transport.isSocketOpen());
    events.read([&] { EXPECT_TRUE(events.routes.empty()); });
    transport.stop();
    events.read([&] { EXPECT_EQ(events.routes, std::vector<BridgeRoute>{BridgeRoute::disconnected}); });
  }
}

TEST(NativeDirectTransportTest, BindHostIsTakenAsALiteralAddressOnly) {
  struct Case {
    std::optional<std::string> host;
    bool binds;
    const char* boundAddress;  // as getsockname shows it
  };
  const Case cases[] = {
      {std::nullopt, true, "::"},
      {"", true, "::"},
      {"0.0.0.0", true, "::ffff:0.0.0.0"},  // the IPv4-mapped wildcard: IPv4 peers only
      {"127.0.0.1", true, "::ffff:127.0.0.1"},
      {"::1", true, "::1"},
      {"localhost", false, nullptr},  // names are never resolved for binding
      {"127.0.0.1 ", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("<none>"));
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    const int dualStack = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
    EXPECT_EQ(NativeDirectTransport::bindSocket(fd, c.host, 0), c.binds);
    if (c.binds) {
      sockaddr_in6 bound{};
      socklen_t length = sizeof bound;
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &bound.sin6_addr, text, sizeof text);
      EXPECT_STREQ(text, c.boundAddress);
      EXPECT_NE(ntohs(bound.sin6_port), 0);
    }
    ::close(fd);
  }
}

// A network namespace of our own has no interface but a loopback one, so
// nothing qualifies as the fallback address and the one candidate is the
// loopback address. Namespaces belong to a thread, so the test makes one.
TEST(NativeDirectTransportTest, WithoutAnyUsableInterfaceTheOnlyCandidateIsLoopback) {
  bool isolated = false;
  std::vector<DirectCandidate> candidates;
  std::optional<uint16_t> port;
  std::thread inNamespace([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    FakeClock clock;
    NativeDirectTransport transport(manualTicks(clock));
    transport.onLocalCandidate = [&](const DirectCandidate& candidate) { candidates.push_back(candidate); };
    transport.start(ListenConfiguration{});
    port = transport.boundPort();
    transport.stop();
  });
  inNamespace.join();
  if (!isolated) GTEST_SKIP() << "no permission to make a network namespace";
  ASSERT_TRUE(port);
  EXPECT_EQ(candidates, (std::vector<DirectCandidate>{{"udp", "127.0.0.1", *port}}));
}

TEST(NativeDirectTransportTest, TwoTransportsCannotShareAPort) {
  FakeClock clock;
  NativeDirectTransport first(manualTicks(clock));
  first.start(loopbackListen());
  NativeDirectTransport second(manualTicks(clock));
  ListenConfiguration configuration = loopbackListen("::");
  configuration.listenPort = first.boundPort();
  EXPECT_THROW(second.start(configuration), NativeTransportSocketError);
}

TEST(NativeDirectTransportTest, PinnedInterfaceIsReportedAndStillReceives) {
  struct Case {
    const char* interfaceName;
    std::string expectedStatus;
  };
  const Case cases[] = {
      {"lo", "Scoped socket egress to interface 'lo' (index " + std::to_string(if_nametoindex("lo")) + ")"},
      {"nosuchif0", "Interface 'nosuchif0' has no live index — egress left to OS route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceName);
    FakeClock clock;
    NativeDirectTransport transport(manualTicks(clock));
    TransportEvents events(transport);
    ListenConfiguration configuration = loopbackListen();
    configuration.boundInterfaceBSDName = c.interfaceName;
    transport.start(configuration);
    acceptTestStreams(transport);
    events.read([&] {
      ASSERT_EQ(events.statuses.size(), 2u);
      EXPECT_EQ(events.statuses[0], c.expectedStatus);
      EXPECT_EQ(events.statuses[1].rfind("Socket is open and listening", 0), 0u);
    });
    UdpTestSocket peer;
    const auto datagram = plainAudioDatagram(3, 1, 3);
    ASSERT_TRUE(peer.sendTo(*transport.boundPort(), datagram));
    EXPECT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
  }
}

TEST(NativeDirectTransportTest, WildcardBindIsDualStack) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  ListenConfiguration configuration;  // no bind host: the IPv6 wildcard
  transport.start(configuration);
  acceptTestStreams(transport);
  UdpTestSocket v4("127.0.0.1");
  UdpTestSocket v6("::1");
  ASSERT_TRUE(v4.sendTo(*transport.boundPort(), plainAudioDatagram(1, 1, 1)));
  ASSERT_TRUE(v6.sendTo(*transport.boundPort(), plainAudioDatagram(2, 1, 2)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
  events.read([&] {
    std::set<std::string> endpoints;
    for (const ReceivedPacket& received : events.packets) endpoints.insert(received.endpoint.value_or(""));
    EXPECT_EQ(endpoints, (std::set<std::string>{v4.key(), v6.key()}));
  });
  EXPECT_EQ(transport.endpointState(v4.key()), NativeDirectTransport::EndpointState::checking);
}

TEST(NativeDirectTransportTest, NothingIsReceivedAfterStop) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  ListenConfiguration configuration = loopbackListen();
  transport.start(configuration);
  acceptTestStreams(transport);
  const uint16_t port = *transport.boundPort();
  UdpTestSocket peer;
  ASSERT_TRUE(peer.sendTo(port, plainAudioDatagram(1, 1, 1)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
  transport.stop();
  peer.sendTo(port, plainAudioDatagram(1, 2, 1));
  // Stop joined the receive thread; a sequencing hop proves nothing queued
  // after it delivered the datagram.
  transport.drainQueue();
  events.read([&] { EXPECT_EQ(events.packets.size(), 1u); });
  EXPECT_EQ(transport.computeRoute(), BridgeRoute::disconnected);
}

// The owner may let the transport go without stop, with its socket busy and
// operations still queued; the destructor joins every thread first.
TEST(NativeDirectTransportTest, DestroyingAStartedTransportJoinsItsThreads) {
  UdpTestSocket peer;
  for (int round = 0; round < 5; ++round) {
    NativeDirectTransportOptions options;
    options.metricsInterval = std::chrono::milliseconds(1);
    options.handshakeRetryInterval = std::chrono::milliseconds(1);
    auto transport = std::make_unique<NativeDirectTransport>(options);
    std::atomic<int> packets{0};
    transport->onPacket = [&](const wire::NativeAudioPacket&) { packets.fetch_add(1); };
    transport->onHandshakeRetryNeeded = [](const std::string&) {};
    transport->start(loopbackListen());
    acceptTestStreams(*transport);
    const uint16_t port = *transport->boundPort();
    for (uint32_t i = 0; i < 50; ++i) {
      peer.sendTo(port, plainAudioDatagram(1, i, 1));
      transport->addRemoteCandidate("127.0.0.1", static_cast<uint16_t>(41000 + i));
    }
    transport.reset();
  }
}

// The engine may still be sending while the owner stops and restarts: each
// send that finds the socket closed reopens it on the stored port, and with
// it a new receive thread, possibly while the teardown is still running.
// Probes from a peer keep that thread busy with its own state. Meant for the
// sanitizers: nothing may be shared unguarded between the teardown and a
// receive thread started behind it.
TEST(NativeDirectTransportTest, StopAndStartWhileTheEngineKeepsSending) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  transport.start(loopbackListen());
  ListenConfiguration fixed = loopbackListen();
  fixed.listenPort = transport.boundPort();
  transport.start(fixed);
  UdpTestSocket peer;
  std::atomic<bool> running{true};
  std::thread engine([&] {
    const auto datagram = plainAudioDatagram(1, 1, 1);
    while (running.load()) transport.sendPreparedAudio(datagram);
  });
  std::thread prober([&] {
    const std::string probe = "ARDVEX-PROBE-0123abcd";
    const std::vector<uint8_t> bytes(probe.begin(), probe.end());
    while (running.load()) peer.sendTo(*fixed.listenPort, bytes);
  });
  for (int cycle = 0; cycle < 40; ++cycle) {
    transport.stop();
    transport.start(fixed);
    ASSERT_TRUE(transport.isSocketOpen());
  }
  running.store(false);
  engine.join();
  prober.join();
  transport.stop();
}

// Regression: a sending thread read the socket descriptor without a lock,
// so stop could close it between that read and sendto, and the number,
// taken meanwhile by another descriptor of the process, carried the audio
// into an unrelated socket. Here a send is parked right between the two
// while stop runs on another thread: descriptors made while stop waits
// never get the number, and the parked datagram leaves from the
// transport's own socket.
TEST(NativeDirectTransportTest, ParkedSendNeverReachesADescriptorThatReusedTheNumber) {
  std::mutex mutex;
  std::condition_variable changed;
  int parkedDescriptor = -1;
  bool released = false;
  FakeClock clock;
  NativeDirectTransportOptions options = manualTicks(clock);
  options.sendDescriptorHeld = [&](int descriptor) {
    std::unique_lock lock(mutex);
    if (parkedDescriptor >= 0) return;  // only the first send parks
    parkedDescriptor = descriptor;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  NativeDirectTransport transport(options);
  transport.start(loopbackListen());
  const uint16_t transportPort = *transport.boundPort();
  UdpTestSocket far;

  std::thread engine([&] {
    transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3), NativeDirectTransport::EndpointKeys{far.key()});
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWaitLimit, [&] { return parkedDescriptor >= 0; }));
  }
  std::thread stopper([&] { transport.stop(); });
  // The teardown withdraws the descriptor, then waits for the send.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (transport.isSocketOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(transport.isSocketOpen());
  // New descriptors take the lowest free numbers, the parked one among
  // them had it been closed (the receive thread's own, closed just before,
  // may come first).
  std::vector<int> made;
  for (int i = 0; i < 16; ++i) made.push_back(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(std::count(made.begin(), made.end(), parkedDescriptor), 0);
  {
    std::lock_guard guard(mutex);
    released = true;
  }
  changed.notify_all();
  engine.join();
  stopper.join();

  for (const int fd : made) {
    // An unbound UDP socket that sent anything has been given a port.
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin6_port, 0);
    ::close(fd);
  }
  pollfd ready{far.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())), 1);
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  std::vector<uint8_t> datagram(2048);
  ASSERT_GT(::recvfrom(far.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
            0);
  EXPECT_EQ(ntohs(from.sin_port), transportPort);
}

TEST(NativeDirectTransportTest, CallbacksMayBeReplacedWhileTheReceiveThreadFiresThem) {
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  transport.start(loopbackListen());
  acceptTestStreams(transport);
  UdpTestSocket peer;
  std::atomic<int> delivered{0};
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (uint32_t i = 0; sending.load(); ++i) peer.sendTo(*transport.boundPort(), plainAudioDatagram(1, i, 1));
  });
  for (int i = 0; i < 200; ++i) {
    transport.onPacket = [&](const wire::NativeAudioPacket&) { delivered.fetch_add(1); };
    transport.onPacket.clear();
  }
  transport.onPacket = [&](const wire::NativeAudioPacket&) { delivered.fetch_add(1); };
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  sending.store(false);
  sender.join();
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace ardvex::transport

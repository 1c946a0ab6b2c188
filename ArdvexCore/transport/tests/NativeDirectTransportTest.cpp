#include "ArdvexCore/transport/NativeDirectTransport.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <thread>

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

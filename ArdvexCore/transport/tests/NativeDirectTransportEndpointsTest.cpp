/*
 * Checks how a NativeDirectTransport keeps track of the peers it is told about or hears from: when
 * each is due for another handshake try, which state it is in and which route follows from them.
 * In the fixture's tests time stands still until a test moves the fake clock and runs a retry tick
 * by hand, and the transport's callbacks leave their reports in events for the test to read.
 * Changes to endpoints are queued, so a test calls drainQueue or runs a tick before it looks at
 * their effect. The last test uses the real timers instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using State = NativeDirectTransport::EndpointState;

// Member order matters here: the clock is built first because both origin and the transport's
// options use it, and events is attached to the transport before the constructor body starts it,
// so reports made from the start onwards are recorded.
class NativeDirectTransportEndpointsTest : public ::testing::Test {
 protected:
  NativeDirectTransportEndpointsTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
  }

  // Steps the clock to `offset` seconds after the test's origin and runs one
  // retry tick; gives the keys retried by it.
  std::vector<std::string> tickAt(double offset) {
    // events.retries keeps growing over a test, so its size before the tick marks where this
    // tick's own keys begin.
    const size_t before = events.read([&] { return events.retries.size(); });
    clock.set(origin + offset);
    transport.runHandshakeRetryTick();
    return events.read([&] { return std::vector<std::string>(events.retries.begin() + before, events.retries.end()); });
  }

  std::vector<BridgeRoute> routes() { return events.read([&] { return events.routes; }); }

  FakeClock clock;
  const double origin = clock.now();
  NativeDirectTransport transport;
  TransportEvents events;
};

TEST(NativeDirectTransportRetryDelayTest, BacksOffToTwoMinutes) {
  // The entries sit on both sides of each step. Attempts 2 to 6 double from 1 s, so attempt 6
  // waits 2^4 = 16 s; then 7 to 11 wait 30 s, 12 to 21 wait 60 s, and from 22 on the delay stays
  // at 120 s. Zero and negative attempts are due at once, like the first.
  const std::pair<int, double> table[] = {{-1, 0}, {0, 0},  {1, 0},   {2, 1},   {3, 2},   {4, 4},  {5, 8},
                                          {6, 16}, {7, 30}, {11, 30}, {12, 60}, {21, 60}, {22, 120}, {1000, 120}};
  for (const auto& [attempt, delay] : table) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(NativeDirectTransport::handshakeRetryDelay(attempt), delay);
  }
}

TEST_F(NativeDirectTransportEndpointsTest, CheckingEndpointIsRetriedOnTheBackOffSchedule) {
  transport.addRemoteCandidate("127.0.0.1", 5000);
  const std::vector<std::string> once = {"127.0.0.1:5000"};
  const std::vector<std::string> none;
  // Due at once, then after 1, 2, 4, 8 and 16 s, then every 30 s.
  EXPECT_EQ(tickAt(0), once);
  EXPECT_EQ(tickAt(0.5), none);
  EXPECT_EQ(tickAt(0.99), none);
  EXPECT_EQ(tickAt(1.0), once);
  EXPECT_EQ(tickAt(2.9), none);
  // Each delay counts from the retry before it, so the due times are running sums: 1 + 2 = 3, 3 +
  // 4 = 7, 7 + 8 = 15, 15 + 16 = 31, 31 + 30 = 61 and 61 + 30 = 91.
  EXPECT_EQ(tickAt(3.0), once);
  EXPECT_EQ(tickAt(7.0), once);
  EXPECT_EQ(tickAt(15.0), once);
  EXPECT_EQ(tickAt(31.0), once);
  EXPECT_EQ(tickAt(60.9), none);
  EXPECT_EQ(tickAt(61.0), once);
  EXPECT_EQ(tickAt(91.0), once);

  // Adding it again changes neither state nor schedule, but reports again.
  transport.addRemoteCandidate("127.0.0.1", 5000);
  // A restarted schedule would be due at once here; the running one is next due at 91 + 30 = 121
  // s.
  EXPECT_EQ(tickAt(91.5), none);
  EXPECT_EQ(events.read([&] {
              return std::count(events.statuses.begin(), events.statuses.end(),
                                "Native UDP route candidate: 127.0.0.1:5000");
            }),
            2);

  // Everything starts over from 1 s.
  transport.retryHandshakesNow();
  EXPECT_EQ(tickAt(92.0), once);
  EXPECT_EQ(tickAt(92.9), none);
  EXPECT_EQ(tickAt(93.0), once);

  transport.markHandshakeConfirmed("127.0.0.1", 5000);
  // Far beyond the longest delay of 120 s, so silence here means that confirmation ended the
  // retries and did not merely postpone them.
  EXPECT_EQ(tickAt(10000), none);
}

// Regression: a peer first heard from (checking, no schedule) and then added
// by the owner was never retried, so this side never began a handshake with
// a peer it had been told about.
TEST_F(NativeDirectTransportEndpointsTest, AddingASourceFirstHeardFromStartsItsRetries) {
  UdpTestSocket peer;
  ASSERT_TRUE(peer.sendTo(*transport.boundPort(), std::vector<uint8_t>{1, 2, 3}));
  // The datagram arrives on a real socket, so the test has to wait for the report before it can
  // rely on the endpoint being there.
  ASSERT_TRUE(events.waitFor([&] { return events.connectionEndpoints.size() == 1; }));
  ASSERT_EQ(transport.endpointState(peer.key()), State::checking);
  EXPECT_TRUE(tickAt(100).empty());

  transport.addRemoteCandidate("127.0.0.1", peer.port());
  // The clock has not moved since the empty tick above, so only the adding can have made the peer
  // due.
  EXPECT_EQ(tickAt(100), std::vector<std::string>{peer.key()});
  EXPECT_TRUE(transport.heardOnlySources().empty());
  // Adding it once more leaves the running schedule alone.
  transport.addRemoteCandidate("127.0.0.1", peer.port());
  EXPECT_TRUE(tickAt(100.5).empty());
  EXPECT_EQ(tickAt(101), std::vector<std::string>{peer.key()});
}

TEST_F(NativeDirectTransportEndpointsTest, RetryCountsStandStillWithoutARetryCallback) {
  transport.onHandshakeRetryNeeded.clear();
  transport.addRemoteCandidate("127.0.0.1", 5000);
  // Had these two ticks been counted as attempts 1 and 2, the next retry would be due at 50 + 2 =
  // 52 s and the tick at 51 s below would come back empty.
  tickAt(0);
  tickAt(50);
  transport.onHandshakeRetryNeeded = [&](const std::string& key) {
    // This callback replaces the one events installed, so it must take the mutex itself before it
    // touches the shared list.
    std::lock_guard guard(events.mutex);
    events.retries.push_back(key);
  };
  // Still on its first attempt: due now, and the next one a second later.
  EXPECT_EQ(tickAt(51), std::vector<std::string>{"127.0.0.1:5000"});
  EXPECT_TRUE(tickAt(51.9).empty());
  EXPECT_EQ(tickAt(52), std::vector<std::string>{"127.0.0.1:5000"});
}

TEST_F(NativeDirectTransportEndpointsTest, RetryNowBeforeAnyEndpointDoesNothing) {
  transport.retryHandshakesNow();
  EXPECT_TRUE(tickAt(1).empty());
  EXPECT_TRUE(transport.endpointKeys().empty());
}

TEST_F(NativeDirectTransportEndpointsTest, OnlyExactUDPCandidatesAreAdded) {
  transport.addRemoteCandidate(DirectCandidate{"UDP", "127.0.0.1", 5000});
  transport.addRemoteCandidate(DirectCandidate{"tcp", "127.0.0.1", 5001});
  transport.addRemoteCandidate(DirectCandidate{"udp", " ::ffff:127.0.0.1 ", 5002});
  transport.drainQueue();
  EXPECT_EQ(transport.endpointKeys(), std::vector<std::string>{"127.0.0.1:5002"});
  // The status names the candidate's host as given.
  EXPECT_TRUE(events.hasStatusContaining("Native UDP route candidate:  ::ffff:127.0.0.1 :5002"));
}

TEST_F(NativeDirectTransportEndpointsTest, RouteFollowsTheBestEndpointState) {
  transport.addRemoteCandidate("127.0.0.1", 5000);
  transport.addRemoteCandidate("127.0.0.1", 5001);
  transport.drainQueue();
  EXPECT_EQ(transport.computeRoute(), BridgeRoute::checking);
  EXPECT_EQ(routes(), std::vector<BridgeRoute>{BridgeRoute::checking});  // unchanged: not reported again

  transport.markHandshakeConfirmed("127.0.0.1", 5001);
  transport.drainQueue();
  EXPECT_EQ(transport.endpointState("127.0.0.1:5001"), State::handshakeConfirmed);
  EXPECT_EQ(routes().back(), BridgeRoute::direct);

  // Port 5000 is still checking, so losing the only confirmed endpoint takes the route back from
  // direct to checking.
  transport.removeEndpoint("127.0.0.1", 5001);
  transport.drainQueue();
  EXPECT_EQ(routes(), (std::vector<BridgeRoute>{BridgeRoute::checking, BridgeRoute::direct, BridgeRoute::checking}));

  transport.markHandshakeConfirmed("127.0.0.1", 5000);
  transport.removeEndpoint("127.0.0.1", 5000);
  transport.drainQueue();
  // No endpoints with the socket open: checking.
  EXPECT_EQ(routes().back(), BridgeRoute::checking);
  EXPECT_TRUE(transport.endpointKeys().empty());
}

TEST_F(NativeDirectTransportEndpointsTest, ConfirmAndRestartNeedAKnownEndpoint) {
  transport.markHandshakeConfirmed("127.0.0.1", 6000);
  transport.restartEndpointHandshake("127.0.0.1:6000");
  transport.drainQueue();
  // Neither call may create an endpoint as a side effect: the state is still empty, and the tick
  // below finds nothing to retry.
  EXPECT_FALSE(transport.endpointState("127.0.0.1:6000"));
  EXPECT_TRUE(tickAt(10).empty());

  transport.addRemoteCandidate("127.0.0.1", 6000);
  transport.markHandshakeConfirmed("127.0.0.1", 6000);
  transport.restartEndpointHandshake("127.0.0.1:6000");
  transport.drainQueue();
  EXPECT_EQ(transport.endpointState("127.0.0.1:6000"), State::checking);
  // Confirmation had ended the retries; the restart makes the endpoint due again.
  EXPECT_EQ(tickAt(20), std::vector<std::string>{"127.0.0.1:6000"});
}

// Regression: a stored host that can never resolve (300 characters) was
// reported at every send to it, several lines a second for as long as the
// row was on. It is said once per key.
TEST_F(NativeDirectTransportEndpointsTest, UnresolvableKeyStaysCheckingAndSaysSoOnce) {
  const std::string longHost(300, 'h');
  for (const std::string& host : {std::string("peer.example"), longHost}) {
    SCOPED_TRACE(host.size());
    const std::string key = host + ":5000";
    transport.addRemoteCandidate(host, 5000);
    for (int i = 0; i < 10; ++i) {
      // Naming the key sends to this endpoint alone, so ten sends mean ten failed lookups of the
      // same key, of which only the first may be reported.
      transport.sendControlMessage(controlMessage(1), NativeDirectTransport::EndpointKeys{key});
    }
    transport.drainQueue();
    EXPECT_EQ(transport.endpointState(key), State::checking);
    EXPECT_FALSE(transport.posixEndpoint(key));
    const std::string line = "POSIX UDP audio endpoint parse failed for " + key;
    EXPECT_EQ(events.read([&] { return std::count(events.statuses.begin(), events.statuses.end(), line); }), 1);
  }
  // A numeric address does resolve, which shows that the empty results above come from the hosts.
  // An IPv6 host stands in brackets, and 28 is the size of a sockaddr_in6: 2 + 2 + 4 + 16 + 4
  // bytes.
  const auto resolved = transport.posixEndpoint("[::1]:7");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->length, 28u);
}

TEST_F(NativeDirectTransportEndpointsTest, StopForgetsEndpointsAndPendingRetries) {
  transport.addRemoteCandidate("127.0.0.1", 5000);
  transport.drainQueue();
  transport.stop();
  // A newly added endpoint is due at once, so this tick would report it if stop had left its
  // schedule behind.
  EXPECT_TRUE(tickAt(0).empty());
  EXPECT_TRUE(transport.endpointKeys().empty());
  EXPECT_EQ(routes().back(), BridgeRoute::disconnected);
  // With no endpoints left, the route depends on the socket: checking while it is open,
  // disconnected once stop has closed it.
  EXPECT_EQ(transport.computeRoute(), BridgeRoute::disconnected);
}

TEST(NativeDirectTransportTimerTest, RealTimersFireWhileStartedOnly) {
  NativeDirectTransportOptions options;
  options.metricsInterval = std::chrono::milliseconds(5);
  options.handshakeRetryInterval = std::chrono::milliseconds(5);
  NativeDirectTransport transport(options);
  TransportEvents events(transport);
  transport.start(loopbackListen());
  transport.addRemoteCandidate("127.0.0.1", 5000);
  // Two metrics reports show that the timer repeats; one retry is enough, as the next is due only
  // a second later.
  EXPECT_TRUE(events.waitFor([&] { return events.metrics.size() >= 2 && !events.retries.empty(); }));
  transport.stop();
  const size_t metricsAfterStop = events.read([&] { return events.metrics.size(); });
  // Draining after the count is taken lets a tick still waiting in the queue run, so equal counts
  // show that stop leaves none behind that would report.
  transport.drainQueue();
  EXPECT_EQ(events.read([&] { return events.metrics.size(); }), metricsAfterStop);
}

}  // namespace
}  // namespace ardvex::transport

#include "ArdvexApp/state/matching/ReflexiveEndpointDiscovery.h"

#include <gtest/gtest.h>

#include "ArdvexApp/state/matching/tests/MatchingTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Endpoints = BridgeAppState::STUNEndpoints;

// A running engine whose row does not match, so only the test discovers.
void connectWithoutMatching(MatchingHarness& h) {
  auto row = h.row();
  row.udpMatchEnabled = false;
  row.host = "127.0.0.3";
  h.state->setConnections({row});
  h.state->beginConnect(false);
  ASSERT_TRUE(h.state->isRunning()) << h.state->statusText();
}

// Runs until `done`: the clock moves by a request's timeout only once a
// silent stand-in holds a request nobody has timed out yet, and by the
// resolver's check interval while no request waits; an answering
// stand-in's reply is waited for, however slow the machine.
bool settle(MatchingHarness& h, const std::vector<bool>& answers, const std::function<bool()>& done) {
  std::vector<size_t> timedOut(h.stun.size(), 0);
  for (int i = 0; i < 20000; ++i) {
    h.state->deliverThreadEvents();
    if (done()) return true;
    h.state->hostAddressResolver().waitIdle();
    if (h.state->pendingSTUNRequests().size() == 0) {
      h.m.scheduler->advance(ReflexiveEndpointDiscovery::kResolveCheckInterval);
    } else {
      for (size_t s = 0; s < h.stun.size(); ++s) {
        if (answers[s] || h.stun[s]->requestCount() <= timedOut[s]) continue;
        ++timedOut[s];
        h.m.scheduler->advance(BridgeAppState::kSTUNRequestTimeout);
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Runs until `done`, moving the clock in resolver steps only while fewer
// than `pending` requests wait (so no request of the test times out).
bool untilSent(MatchingHarness& h, size_t pending, const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    h.state->deliverThreadEvents();
    if (done()) return true;
    h.state->hostAddressResolver().waitIdle();
    if (h.state->pendingSTUNRequests().size() < pending) {
      h.m.scheduler->advance(ReflexiveEndpointDiscovery::kResolveCheckInterval);
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ReflexiveEndpointDiscoveryTest, AsksTheServersInTurnOneRequestAtATimeUntilOneAnswers) {
  const std::vector<bool> answers{false, true, true};
  MatchingHarness h(answers);
  connectWithoutMatching(h);
  std::optional<Endpoints> found;
  h.state->discoverReflexiveEndpoints(4, BridgeAppState::kSTUNRequestTimeout, [] { return false; },
                                      [&](Endpoints e) { found = std::move(e); });
  ASSERT_TRUE(settle(h, answers, [&] { return found.has_value(); }));
  const auto port = *h.state->activeMediaListenPort();
  EXPECT_EQ(*found, (Endpoints{{"127.0.0.2", port}}));
  EXPECT_TRUE(h.m.logged("Bridge", "UDP Match: public endpoint 127.0.0.2:" + std::to_string(port) +
                                       " via STUN (stun-1.test, round 1)"));
  EXPECT_EQ(h.stun[0]->requestCount(), 1u);
  EXPECT_EQ(h.stun[1]->requestCount(), 1u);
  EXPECT_EQ(h.stun[2]->requestCount(), 0u);
  for (const auto& request : h.stun[1]->received()) EXPECT_EQ(request.size(), 20u);
  EXPECT_EQ(h.state->pendingSTUNRequests().size(), 0u);
}

// A machine with a global IPv6 address whose IPv6 path is blocked: every
// server also resolves to ::1, which this side's IPv4 socket cannot reach.
TEST(ReflexiveEndpointDiscoveryTest, ABlockedIPv6PathCostsEachServerOneTimeoutAndTheRoundEndsTheDiscovery) {
  auto global = ipv4Record("eth9", "2001:db8::2");
  global.family = AF_INET6;
  global.addressBytes = {0x20, 0x01, 0x0d, 0xb8};
  MatchingHarness h({true, true, true}, {ipv4Record("lo", "127.0.0.2", "255.0.0.0"), global},
                    [](const std::string& host) -> std::set<std::string> {
                      if (host.ends_with(".test")) return {"127.0.0.1", "::1"};
                      return {};
                    });
  connectWithoutMatching(h);
  std::optional<Endpoints> found;
  h.state->discoverReflexiveEndpoints(4, BridgeAppState::kSTUNRequestTimeout, [] { return false; },
                                      [&](Endpoints e) { found = std::move(e); });
  const auto port = *h.state->activeMediaListenPort();
  ASSERT_TRUE(untilSent(h, 1, [&] {
    return h.m.logged("Bridge", "UDP Match: public endpoint 127.0.0.2:" + std::to_string(port) +
                                    " via STUN (stun-0.test, round 1)");
  }));
  // From here every request is an IPv6 one: the first server's, then the
  // second's and the third's (their IPv4 addresses are skipped).
  int timeouts = 0;
  while (!found && timeouts < 12) {
    ASSERT_EQ(h.state->pendingSTUNRequests().size(), 1u) << timeouts;
    h.m.scheduler->advance(BridgeAppState::kSTUNRequestTimeout);
    ++timeouts;
  }
  EXPECT_EQ(timeouts, 3);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Endpoints{{"127.0.0.2", port}}));
  EXPECT_EQ(h.stun[0]->requestCount(), 1u);
  EXPECT_EQ(h.stun[1]->requestCount(), 0u);
  EXPECT_EQ(h.stun[2]->requestCount(), 0u);
}

TEST(ReflexiveEndpointDiscoveryTest, ZeroRoundsSendNothing) {
  MatchingHarness h;
  connectWithoutMatching(h);
  std::optional<Endpoints> found;
  h.state->discoverReflexiveEndpoints(0, BridgeAppState::kSTUNRequestTimeout, [] { return false; },
                                      [&](Endpoints e) { found = std::move(e); });
  ASSERT_TRUE(settle(h, {true, true, true}, [&] { return found.has_value(); }));
  EXPECT_TRUE(found->empty());
  for (const auto& s : h.stun) EXPECT_EQ(s->requestCount(), 0u);
}

TEST(ReflexiveEndpointDiscoveryTest, TwoDiscoveriesEachTakeOnlyTheirOwnAnswersAndLateOnesAreIgnored) {
  MatchingHarness h({false, false, false});
  connectWithoutMatching(h);
  // The names are resolved beforehand, so each discovery asks at once and
  // the first request on the wire is the first discovery's; otherwise the
  // resolver's answer may land between the two checks and swap them.
  ASSERT_TRUE(h.runUntil([&] {
    bool all = true;
    for (size_t i = 0; i < h.stun.size(); ++i) {
      all = h.state->hostAddressResolverAnswer("stun-" + std::to_string(i) + ".test").has_value() && all;
    }
    return all;
  }));
  std::optional<Endpoints> first, second;
  h.state->discoverReflexiveEndpoints(1, BridgeAppState::kSTUNRequestTimeout, [] { return false; },
                                      [&](Endpoints e) { first = std::move(e); });
  h.state->discoverReflexiveEndpoints(1, BridgeAppState::kSTUNRequestTimeout, [] { return false; },
                                      [&](Endpoints e) { second = std::move(e); });
  // Each asks the first server.
  ASSERT_EQ(h.state->pendingSTUNRequests().size(), 2u);
  ASSERT_TRUE(h.runUntil([&] { return h.stun[0]->requestCount() == 2; }));
  const auto requests = h.stun[0]->received();
  ASSERT_NE(requests[0], requests[1]);
  // Answered in swapped order, each with an endpoint of its own.
  h.state->handleSTUNResponse(stunSuccess(requests[1], "198.51.100.2", 2222));
  h.state->handleSTUNResponse(stunSuccess(requests[0], "198.51.100.1", 1111));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (Endpoints{{"198.51.100.1", 1111}}));
  EXPECT_EQ(*second, (Endpoints{{"198.51.100.2", 2222}}));
  // A duplicate, late answer finds nobody waiting.
  h.state->handleSTUNResponse(stunSuccess(requests[0], "198.51.100.9", 9999));
  EXPECT_EQ(*first, (Endpoints{{"198.51.100.1", 1111}}));
}

TEST(ReflexiveEndpointDiscoveryTest, AnAnswerAfterItsTimeoutCountsForNothing) {
  MatchingHarness h({false});
  connectWithoutMatching(h);
  std::optional<Endpoints> found;
  h.state->discoverReflexiveEndpoints(1, BridgeAppState::kSTUNRequestTimeout, [] { return false; },
                                      [&](Endpoints e) { found = std::move(e); });
  ASSERT_TRUE(untilSent(h, 1, [&] { return h.stun[0]->requestCount() == 1; }));
  h.m.scheduler->advance(BridgeAppState::kSTUNRequestTimeout);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  h.state->handleSTUNResponse(stunSuccess(h.stun[0]->received()[0], "198.51.100.1", 1111));
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace ardvex::app::test

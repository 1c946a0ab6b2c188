#include "ArdvexApp/state/matching/PortForwardingTest.h"

#include <cerrno>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "ArdvexApp/state/matching/tests/MatchingTestSupport.h"
#include "platform/http/QtHttpClient.h"
#include "testsupport/HttpsStandIn.h"

namespace ardvex::app::test {
namespace {

using testsupport::HttpsStandIn;
using testsupport::TestCertificateAuthority;

const TestCertificateAuthority& authority() { return TestCertificateAuthority::shared(); }

std::optional<uint16_t> queryPort(const std::string& target) {
  const auto at = target.find("port=");
  if (at == std::string::npos) return std::nullopt;
  return uint16_t(std::stoul(target.substr(at + 5)));
}

// What a port-check backend does, on loopback: one "ARDVEX-PROBE-"
// datagram to 127.0.0.1:port from a connected socket; a refusal (nothing
// listens) is {"ok":false}, no error within 200 ms is {"ok":true,...}.
HttpsStandIn::Answer probe(uint16_t port) {
  // The socket is connected because Linux reports an ICMP port-unreachable as ECONNREFUSED on a
  // connected UDP socket; without the connect the refusal would not show up in recv.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const std::string datagram = "ARDVEX-PROBE-1";
  ::send(fd, datagram.data(), datagram.size(), 0);
  pollfd ready{fd, POLLIN, 0};
  bool refused = false;
  // A pending socket error wakes poll even though only POLLIN was asked for, and recv then fetches
  // the error. A timeout returns 0 and leaves refused false, which counts as reachable.
  if (::poll(&ready, 1, 200) == 1) {
    char buffer[16];
    refused = ::recv(fd, buffer, sizeof buffer, 0) < 0 && errno == ECONNREFUSED;
  }
  ::close(fd);
  if (refused) return {200, "OK", {}, R"({"ok":false})"};
  // The duration is a fixed 3 so that the success case can match "round-trip 3 ms" in the log
  // exactly.
  return {200, "OK", {}, R"({"ok":true,"durationMs":3,"publicHost":"127.0.0.1","publicPort":)" + std::to_string(port) + "}"};
}

// A state whose port-check backend is an HTTPS stand-in on 127.0.0.1.
struct PortCheckHarness {
  // Interfaces, wall clock and HTTP client are in place before the state is built from them; the
  // backend URL comes last because it is set on the state itself.
  explicit PortCheckHarness(HttpsStandIn::Handler handler) : backend(authority(), std::move(handler)) {
    m.interfaces->records = std::vector{ipv4Record("lo", "127.0.0.2", "255.0.0.0")};
    m.scheduler->setWallClock(kWallClock);
    auto p = m.platform();
    p.http = std::make_shared<platform::QtHttpClient>(authority().caCertificatePEM);
    state = std::make_unique<BridgeAppState>(std::move(p));
    state->setPortCheckBackendURL(backend.baseURL() + "/check");
  }
  // The state goes first, while the machine and the backend it works with still exist.
  ~PortCheckHarness() { state.reset(); }
  // Runs the event loop until the test is over (bounded; no time asserted).
  bool runTest(uint16_t port) {
    state->testPortForwarding(port);
    // Each round sleeps at least 1 ms, so the wait gives up after 30000 rounds, some 30 seconds or
    // more. A test that ends at once leaves the list empty and the loop is skipped.
    for (int i = 0; i < 30000 && !state->udpMatchState().portTests.empty(); ++i) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // False means the rounds ran out with a test still pending.
    return state->udpMatchState().portTests.empty();
  }
  // Tries a plain bind on the IPv4 wildcard address without address reuse, so it fails while
  // another socket holds the port there. The trial socket is closed before returning and leaves
  // the port as it was.
  static bool bindable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // Members are destroyed in reverse order, so the publication, declared first, outlives
  // everything below it.
  audio::AudioComponentPublication publication{std::make_shared<audio::DeviceIOProcAudioUnitComponent>()};
  HttpsStandIn backend;
  TestMachine m;
  std::unique_ptr<BridgeAppState> state;
};

TEST(PortForwardingTestTest, AnOpenPortIsReachedThroughTheProbeTransportWhichIsGoneAfterwards) {
  // The handler probes the very port named in the request, so it reports success only when the
  // datagram is not refused, which needs a socket bound there at that moment.
  PortCheckHarness h([](const HttpsStandIn::Request& r) { return probe(*queryPort(r.target)); });
  const uint16_t port = freeUDPPort();
  ASSERT_TRUE(h.runTest(port));
  EXPECT_EQ(h.state->statusText(), "Port " + std::to_string(port) + " reachable from Internet");
  ASSERT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.m.ui->alerts[0].message, "Congratulations!\n\nYour UDP port " + std::to_string(port) + " is forwarded correctly!");
  EXPECT_TRUE(h.m.logged("Bridge", "Port forwarding test: success on Any via external probe 127.0.0.1:" +
                                       std::to_string(port) + " (round-trip 3 ms)"));
  ASSERT_EQ(h.backend.requests().size(), 1u);
  const auto& request = h.backend.requests()[0];
  EXPECT_EQ(request.method, "POST");
  // The harness configured a base URL ending in "/check"; the request adds "/test" and the port to
  // it.
  EXPECT_EQ(request.target, "/check/test?port=" + std::to_string(port));
  EXPECT_FALSE(request.headers.contains("content-type"));
  // Binding succeeds only if the test has already closed its own probe socket.
  EXPECT_TRUE(PortCheckHarness::bindable(port));
}

TEST(PortForwardingTestTest, APortNobodyForwardsIsReportedNotForwarded) {
  const uint16_t elsewhere = freeUDPPort();  // where the "router" sends the probe: nothing listens
  // The port in the request is ignored and a port without a listener is probed instead. The HTTPS
  // exchange itself succeeds, so this must end in the "NOT forwarded" alert and not in the one for
  // an incomplete test.
  PortCheckHarness h([elsewhere](const HttpsStandIn::Request&) { return probe(elsewhere); });
  const uint16_t port = freeUDPPort();
  ASSERT_TRUE(h.runTest(port));
  EXPECT_EQ(h.state->statusText(), "Port forwarding test failed: no response");
  ASSERT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.m.ui->alerts[0].message, "The UDP port is NOT forwarded correctly.\n\nPlease check firewall forwarding rules.");
  EXPECT_TRUE(h.m.logged("Bridge", "Port forwarding test: external probe did not arrive on Any (no response)"));
  EXPECT_TRUE(PortCheckHarness::bindable(port));
}

TEST(PortForwardingTestTest, FailuresEndInTheCouldNotCompleteAlert) {
  struct Case {
    const char* name;
    std::string url;  // empty: the stand-in's
    bool holdPort;
    std::string status;
  };
  const std::vector<Case> cases{
      {"404", "", false, "Port forwarding test failed: Backend returned HTTP 404: not found"},
      {"not https", "http://127.0.0.1:1/check", false, "Port forwarding test failed: Invalid backend URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row keeps the alert count and the log of one case out of the next.
    // The body "not found" reappears at the end of the expected status.
    PortCheckHarness h([](const HttpsStandIn::Request&) { return HttpsStandIn::Answer{404, "Not Found", {}, "not found"}; });
    if (!c.url.empty()) h.state->setPortCheckBackendURL(c.url);
    ASSERT_TRUE(h.runTest(freeUDPPort()));
    EXPECT_EQ(h.state->statusText(), c.status);
    EXPECT_TRUE(h.m.logged("Bridge", c.status));
    ASSERT_EQ(h.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h.m.ui->alerts[0].message,
              "The port forwarding test could not be completed.\n\nPlease check your Internet connection and "
              "Port-check Backend URL.");
  }
}

// No backend: the alert says so, and nothing is opened, asked or changed.
TEST(PortForwardingTestTest, WithoutABackendTheAlertSaysSoAndNoSocketOpens) {
  // The handler would answer properly if asked, so the empty request list at the end shows that
  // the state never called it.
  PortCheckHarness h([](const HttpsStandIn::Request& r) { return probe(*queryPort(r.target)); });
  const uint16_t port = freeUDPPort();
  for (const char* unset : {"", " \n "}) {
    SCOPED_TRACE(std::string("backend \"") + unset + "\"");
    // Alerts and status are reset in each round, so the single alert and the "before" text belong
    // to the value under test.
    h.m.ui->alerts.clear();
    h.state->setStatusText("before");
    h.state->setPortCheckBackendURL(unset);
    h.state->testPortForwarding(port);
    // No event loop has run since the call, so the test must have been turned down synchronously.
    EXPECT_TRUE(h.state->udpMatchState().portTests.empty());
    EXPECT_TRUE(PortCheckHarness::bindable(port)) << "a probe socket holds the port";
    ASSERT_EQ(h.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h.m.ui->alerts[0].title, "Port-check Backend Not Configured");
    EXPECT_EQ(h.m.ui->alerts[0].message,
              "A real port-forwarding test requires an external server that probes your public IP from outside your "
              "network.\n\nConfigure the Ardvex port-check backend URL in the saved configuration or use the "
              "default deployed service.");
    EXPECT_EQ(h.state->statusText(), "before");
    for (const auto& line : h.m.lines("Bridge")) EXPECT_FALSE(line.starts_with("Port forwarding test")) << line;
  }
  EXPECT_TRUE(h.backend.requests().empty());
}

TEST(PortForwardingTestTest, APortHeldElsewhereFailsWithoutAskingTheBackend) {
  PortCheckHarness h([](const HttpsStandIn::Request& r) { return probe(*queryPort(r.target)); });
  // An IPv6 wildcard socket with V6ONLY switched off occupies the port for IPv4 as well, so a
  // probe socket of either family collides with it.
  const int holder = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int v6only = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind used port 0, which lets the kernel choose; getsockname reads back the number it
  // picked.
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  // The holder stays open until the run is over; closing it earlier would let the probe socket
  // bind.
  ASSERT_TRUE(h.runTest(ntohs(a.sin6_port)));
  ::close(holder);
  EXPECT_TRUE(h.state->statusText().starts_with("Port forwarding test failed: ")) << h.state->statusText();
  EXPECT_TRUE(h.backend.requests().empty());
}

TEST(PortForwardingTestTest, TheLiveEngineSocketIsReusedWhenItListensOnThePort) {
  PortCheckHarness h([](const HttpsStandIn::Request& r) { return probe(*queryPort(r.target)); });
  const uint16_t port = freeUDPPort();
  h.state->setUdpListenPort(std::to_string(port));
  h.state->setEngineEnabled(true);
  h.state->beginConnect(false);
  // The reuse path depends on this: the engine must already be listening on the port before the
  // test starts.
  ASSERT_EQ(h.state->activeMediaListenPort(), port);
  ASSERT_TRUE(h.runTest(port));
  EXPECT_TRUE(h.m.logged("Bridge", "Port check: reusing the live engine socket on UDP " + std::to_string(port) +
                                       " — no isolated probe socket (would steal audio)"));
  EXPECT_EQ(h.state->statusText(), "Port " + std::to_string(port) + " reachable from Internet");
  EXPECT_EQ(h.state->activeMediaListenPort(), port);  // the live transport untouched
  EXPECT_FALSE(PortCheckHarness::bindable(port));
  // The backend's probe reached the live socket: a probe this program asked
  // for, no stranger's audio. Regression: it was announced as a new source,
  // and "Audio packets arriving from unconfigured source" came after the
  // answer now and then (1 run in 15) and took its place.
  for (const auto& line : h.m.lines("Bridge")) EXPECT_EQ(line.find("unconfigured source"), std::string::npos) << line;
  EXPECT_FALSE(h.state->unknownSourceWarning());
}

// The engine's startup delay ends while the backend is probing: the live
// socket takes the port over from the probe transport, the probe reaches
// it, and once the engine stops the port is free again.
TEST(PortForwardingTestTest, ATestStartedDuringTheStartupDelayHandsThePortToTheEngineMidRequest) {
  const uint16_t port = freeUDPPort();
  // The handler has to exist before the harness it looks into, so it captures these by reference
  // and they are filled in below. It first runs when runTest sends the request, after both are
  // set.
  BridgeAppState* state = nullptr;
  std::shared_ptr<platform::FakeScheduler> clock;
  bool probeHeldThePort = false;
  PortCheckHarness h([&](const HttpsStandIn::Request& r) {
    const auto& tests = state->udpMatchState().portTests;
    // Recorded here and checked after the run, because the state of the port in the middle of the
    // request is gone by then.
    probeHeldThePort = tests.size() == 1 && tests[0]->holdsProbeTransport() && !PortCheckHarness::bindable(port);
    // Five steps of one second use up the startup delay of 5 seconds before the datagram leaves,
    // so the probe meets the engine's socket.
    for (int second = 0; second < 5; ++second) clock->advance(std::chrono::seconds(1));
    return probe(*queryPort(r.target));
  });
  state = h.state.get();
  clock = h.m.scheduler;
  h.state->setUdpListenPort(std::to_string(port));
  h.state->setStartupDelaySeconds(5);
  h.state->startConnection(true, false);
  ASSERT_TRUE(h.state->startupDelayActive());

  ASSERT_TRUE(h.runTest(port));
  EXPECT_TRUE(probeHeldThePort);
  EXPECT_FALSE(h.state->startupDelayActive());
  EXPECT_TRUE(h.state->isRunning()) << h.state->statusText();
  EXPECT_EQ(h.state->activeMediaListenPort(), port);
  EXPECT_EQ(h.state->statusText(), "Port " + std::to_string(port) + " reachable from Internet");
  // The test began with a probe socket of its own, so the reuse message must be absent even though
  // the engine holds the port at the end.
  EXPECT_FALSE(h.m.logged("Bridge", "Port check: reusing the live engine socket on UDP " + std::to_string(port) +
                                        " — no isolated probe socket (would steal audio)"));
  EXPECT_FALSE(PortCheckHarness::bindable(port));  // the live socket holds it now
  h.state->disconnectEngine(false);
  EXPECT_TRUE(PortCheckHarness::bindable(port));
}

TEST(PortForwardingTestTest, TheRequestPathEndsInTestOnceAndTheQueryIsReplaced) {
  struct Case {
    std::string backend;
    std::optional<std::string> ip;
    std::string url;
  };
  const std::vector<Case> cases{
      {"https://p.example", std::nullopt, "https://p.example/test?port=32102"},
      {"https://p.example/", std::nullopt, "https://p.example/test?port=32102"},
      {"https://p.example/check", std::nullopt, "https://p.example/check/test?port=32102"},
      {"https://p.example/check/test?x=1#f", std::nullopt, "https://p.example/check/test?port=32102"},
      {"https://p.example:8443/a/", "203.0.113.7", "https://p.example:8443/a/test?ip=203.0.113.7&port=32102"},
      {"https://p.example", "  ", "https://p.example/test?port=32102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    EXPECT_EQ(PortForwardingTest::requestURL(c.backend, c.ip, 32102).url, c.url);
  }
  // User information in the backend URL is an error for the request, while the display form strips
  // it along with query and fragment and keeps port and path.
  EXPECT_EQ(PortForwardingTest::requestURL("https://user:pw@p.example", std::nullopt, 1).error.code, 1);
  EXPECT_EQ(PortForwardingTest::displayURL("https://user:pw@p.example:8443/a?key=secret#x"), "https://p.example:8443/a");
}

}  // namespace
}  // namespace ardvex::app::test

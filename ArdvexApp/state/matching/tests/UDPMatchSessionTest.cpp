#include <gtest/gtest.h>

#include "ArdvexApp/state/matching/UDPMatchSession.h"
#include "ArdvexApp/state/matching/codec/UDPMatchPasswordHash.h"
#include "ArdvexApp/state/matching/tests/MatchingTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;

// Runs until `done`, moving the fake clock only while no STUN request
// waits, so a stand-in's answer is never overtaken by its timeout.
bool settle(MatchingHarness& h, const std::function<bool()>& done) {
  // Each turn really sleeps 1 ms, so a run gives up after at least five real seconds, while the
  // fake clock can move by at most 5000 x 50 ms = 250 s. Thread events are delivered before `done`
  // is asked, so it sees their effects, and waitIdle lets name lookups finish before the clock may
  // move.
  for (int i = 0; i < 5000; ++i) {
    h.state->deliverThreadEvents();
    if (done()) return true;
    h.state->hostAddressResolver().waitIdle();
    if (h.state->pendingSTUNRequests().size() == 0) h.m.scheduler->advance(50ms);
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Connects and runs the row's session up to its register request.
void untilRegister(MatchingHarness& h) {
  // The ASSERT macros need a function returning void; a failure here ends this helper, not the
  // calling test.
  h.state->beginConnect(false);
  ASSERT_TRUE(h.state->isRunning()) << h.state->statusText();
  // One waiting HTTP request means discovery is over; the count below then proves that this
  // request is the registration.
  ASSERT_TRUE(settle(h, [&] { return h.http->waiting() == 1; }));
  ASSERT_EQ(h.sentTo("/udp-match/register"), 1u);
}

const std::string kRegistered = R"({"ok":true,"clientID":"c1"})";
const std::string kNotYet = R"({"ok":true,"matched":false})";

TEST(UDPMatchSessionTest, RegistersWithItsCandidatesThenPollsOnceASecond) {
  MatchingHarness h;
  untilRegister(h);
  EXPECT_EQ(h.row().statusReason, "UDP Match finding peer");
  const auto port = std::to_string(*h.state->activeMediaListenPort());
  const auto& body = *h.http->sent()[0].request.body;
  EXPECT_EQ(body, R"({"localName":"Studio A","peerName":"Studio B","passwordHash":")" + *udpMatchPasswordHash("pw") +
                      R"(","listenPort":)" + port + R"(,"candidates":[{"host":"127.0.0.2","port":)" + port +
                      R"(,"kind":"host"}],"publicEndpoint":{"host":"127.0.0.2","port":)" + port + "}}");
  EXPECT_TRUE(h.m.logged("Bridge", "UDP Match: public endpoint 127.0.0.2:" + port + " via STUN (stun-0.test, round 1)"));

  h.http->answer(200, kRegistered);
  EXPECT_EQ(h.state->udpMatchState().clientIDs.at(h.id), "c1");
  // The first poll is due a full second after the register answer: nothing at 999 ms, one request
  // at 1000 ms. Each turn of the loop ends 999 ms after its answer, so the next turn's single
  // millisecond triggers the next poll.
  h.m.scheduler->advance(999ms);
  EXPECT_EQ(h.sentTo("/udp-match/poll"), 0u);
  for (int poll = 1; poll <= 3; ++poll) {
    h.m.scheduler->advance(1ms);
    ASSERT_EQ(h.sentTo("/udp-match/poll"), size_t(poll));
    EXPECT_EQ(h.http->sent().back().request.url, "https://m.example/udp-match/poll?clientID=c1");
    h.http->answer(200, kNotYet);
    h.m.scheduler->advance(999ms);
  }
  EXPECT_EQ(h.row().statusReason, "UDP Match finding peer");
}

TEST(UDPMatchSessionTest, EveryFailureShowsItsRowTextAndLogLine) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // register, then polls
    std::string reason;
    std::string logLine;  // empty: none starting "UDP Match failed"
    bool keepsPolling;
  };
  // A refused status or an unreadable body gives the fixed row text and one log line, and ends the
  // session. A readable answer with ok false shows its own error on the row and logs no failure;
  // after a register it ends the session, after a poll the polling goes on. In "name\ttaken\n" the
  // tab and the newline each become a space, so the row text ends in one.
  const std::vector<Case> cases{
      {"register refused by status", {{503, "busy"}}, "UDP Match failed",
       "UDP Match failed: UDP Match returned HTTP 503: busy", false},
      {"register unreadable", {{200, R"({"ok":"yes"})"}}, "UDP Match failed",
       "UDP Match failed: UDP Match answer could not be read: \"ok\" is not a boolean", false},
      {"register not ok", {{200, R"({"ok":false,"error":"name\ttaken\n"})"}}, "name taken ", "", false},
      {"register without client ID", {{200, R"({"ok":true})"}}, "UDP Match failed", "", false},
      {"poll not ok", {{200, kRegistered}, {200, R"({"ok":false,"matched":false,"error":"later"})"}}, "later", "", true},
      {"matched without peer", {{200, kRegistered}, {200, R"({"ok":true,"matched":true})"}}, "UDP Match finding peer", "",
       true},
      {"poll fails", {{200, kRegistered}, {404, "gone"}}, "UDP Match failed",
       "UDP Match failed: UDP Match returned HTTP 404: gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchingHarness h;
    untilRegister(h);
    h.m.newLines("Bridge");
    for (const auto& [status, body] : c.answers) {
      // After the register answer, this second brings out the poll that the next answer is meant
      // for; with no request waiting, the ASSERT below would fail.
      h.m.scheduler->advance(1s);
      ASSERT_TRUE(h.http->answer(status, body));
    }
    EXPECT_EQ(h.row().statusReason, c.reason);
    std::vector<std::string> failures;
    for (const auto& line : h.m.newLines("Bridge")) {
      if (line.starts_with("UDP Match failed")) failures.push_back(line);
    }
    EXPECT_EQ(failures, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
    // One more polling interval tells the two outcomes apart: a live session has a new poll
    // waiting, an ended one has nothing.
    h.m.scheduler->advance(1s);
    EXPECT_EQ(h.http->waiting(), c.keepsPolling ? 1u : 0u);
  }
}

// A deployment without a matching server or STUN servers: the row names
// what is missing, and neither the service nor a STUN server is asked.
TEST(UDPMatchSessionTest, AMissingServiceIsNamedOnTheRowAndNothingIsAsked) {
  struct Case {
    const char* name;
    std::string server;
    bool stun;
    std::string reason;
  };
  // A server of nothing but whitespace counts as missing, and when both services are missing a
  // single text names both.
  const std::vector<Case> cases{
      {"no server", "", true, "UDP Match server not configured"},
      {"blank server", " \n", true, "UDP Match server not configured"},
      {"no STUN servers", kMatchBase, false, "STUN servers not configured"},
      {"neither", "", false, "UDP Match server and STUN servers not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchingHarness h({true}, {ipv4Record("lo", "127.0.0.2", "255.0.0.0")}, {}, [&c](BridgeAppStatePlatform& p) {
      p.udpMatchServerBaseURL = c.server;
      if (!c.stun) p.stunServers.emplace();
    });
    EXPECT_EQ(h.state->udpMatchMissingService(), c.reason);
    h.state->beginConnect(false);
    // The engine starts all the same; only the row stays disconnected.
    ASSERT_TRUE(h.state->isRunning()) << h.state->statusText();
    // The condition never holds, so this just lets the run use up its steps, giving a session
    // started by mistake the chance to send something.
    h.runUntil([] { return false; }, 100ms, 20);
    EXPECT_EQ(h.row().status, ArdvexConnectionStatus::disconnected);
    EXPECT_EQ(h.row().statusReason, c.reason);
    EXPECT_TRUE(h.m.logged("Bridge", "UDP Match skipped for Studio B: " + c.reason + " (services.json)"));
    EXPECT_TRUE(h.http->sent().empty());
    EXPECT_EQ(h.stun[0]->requestCount(), 0u);
    EXPECT_TRUE(h.state->udpMatchState().tasks.empty());
  }
  EXPECT_EQ(MatchingHarness().state->udpMatchMissingService(), std::nullopt);
}

TEST(UDPMatchSessionTest, StopsCloseTheRegistrationOnceAndARestartRegistersAfresh) {
  MatchingHarness h;
  untilRegister(h);
  h.http->answer(200, kRegistered);
  // The second stop finds no registration left to close, so the count stays at one.
  h.state->stopUDPMatch(h.id, true);
  h.state->stopUDPMatch(h.id, true);
  ASSERT_EQ(h.sentTo("/udp-match/close"), 1u);
  EXPECT_EQ(*h.http->sent().back().request.body, R"({"clientID":"c1"})");
  h.m.scheduler->advance(5s);
  EXPECT_EQ(h.sentTo("/udp-match/poll"), 0u);  // the cancelled session polls no more

  // A restart of a registered row: the old registration closes first, the
  // new one goes without a client ID.
  h.state->startUDPMatch(h.row());
  ASSERT_TRUE(settle(h, [&] { return h.sentTo("/udp-match/register") == 2; }));
  // The earlier close request was never answered and still waits, so the path picks out the
  // register request.
  h.http->answer(200, kRegistered, "/register");
  h.state->startUDPMatch(h.row());
  // The close goes out within startUDPMatch itself, whereas the new registration must first get
  // through discovery again, hence the settle that follows.
  ASSERT_EQ(h.sentTo("/udp-match/close"), 2u);
  ASSERT_TRUE(settle(h, [&] { return h.sentTo("/udp-match/register") == 3; }));
  EXPECT_EQ(h.http->sent().back().request.body->find("clientID"), std::string::npos);

  // Disconnect closes the live registration once.
  h.http->answer(200, R"({"ok":true,"clientID":"c3"})", "/register");
  h.state->disconnectEngine(false);
  // Three closes in all: one for the stop, one for the restart and one for the disconnect, the
  // last naming the newest ID, c3.
  EXPECT_EQ(h.sentTo("/udp-match/close"), 3u);
  EXPECT_EQ(*h.http->sent().back().request.body, R"({"clientID":"c3"})");
}

TEST(UDPMatchSessionTest, ARegistrationAnsweredAfterTheStopIsClosedAtOnce) {
  MatchingHarness h;
  untilRegister(h);
  h.state->stopUDPMatch(h.id, true);
  EXPECT_EQ(h.sentTo("/udp-match/close"), 0u);  // nothing known to close yet
  const auto before = h.row();
  // The register request outlives the stop, and only its answer reveals the ID. The close must
  // follow from that answer alone, with no clock step, or the service would keep a registration
  // nobody uses. The ID is not stored, and the row's text stays as the stop left it.
  h.http->answer(200, R"({"ok":true,"clientID":"late"})");
  ASSERT_EQ(h.sentTo("/udp-match/close"), 1u);
  EXPECT_EQ(*h.http->sent().back().request.body, R"({"clientID":"late"})");
  EXPECT_FALSE(h.state->udpMatchState().clientIDs.contains(h.id));
  EXPECT_EQ(h.row().statusReason, before.statusReason);
}

TEST(UDPMatchSessionTest, SilentSTUNServersEndTheSessionBeforeRegistering) {
  MatchingHarness h({false, false, false});
  h.state->beginConnect(false);
  ASSERT_TRUE(h.state->isRunning());
  // The 50 ms steps carry the fake clock through every request's timeout.
  ASSERT_TRUE(h.runUntil([&] { return h.row().statusReason == "Couldn't find public address (STUN)"; }, 50ms));
  EXPECT_TRUE(h.m.logged("Bridge", "UDP Match for Studio B: STUN reflexive-endpoint discovery failed (UDP blocked?)"));
  EXPECT_EQ(h.http->sent().size(), 0u);
  // Four rounds of three servers, one request each (no global IPv6). The
  // stand-ins read on threads of their own, so the last datagram may still
  // wait in a socket when the session has ended; no time passes meanwhile,
  // so no further round can start.
  const auto requests = [&] {
    size_t count = 0;
    for (const auto& s : h.stun) count += s->requestCount();
    return count;
  };
  // This only waits for late readers; the exact comparison after it also catches a thirteenth
  // request.
  h.runUntil([&] { return requests() >= 12u; });
  EXPECT_EQ(requests(), 12u);
}

TEST(UDPMatchSessionTest, AStopKeepsTheRematchTimeOnlyDisconnectForgetsIt) {
  MatchingHarness h;
  h.state->beginConnect(false);
  const double now = h.state->monotonicSeconds();
  // The yes given here also records `now` as the time of a rematch, which the stop must not erase.
  // Later moments are passed in as arguments, so the clock stands still: 14 s after is too soon,
  // exactly 15 s is enough.
  ASSERT_TRUE(h.state->shouldStartFullRematch(h.row(), now));
  h.state->stopUDPMatch(h.id, true);
  EXPECT_FALSE(h.state->shouldStartFullRematch(h.row(), now + 14.0));
  EXPECT_TRUE(h.state->shouldStartFullRematch(h.row(), now + 15.0));
  h.state->disconnectEngine(false);
  EXPECT_TRUE(h.state->lastFullRematchTimes().empty());
}

}  // namespace
}  // namespace ardvex::app::test

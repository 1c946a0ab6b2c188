#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::app::test {
namespace {

using Status = ArdvexConnectionStatus;

// Each side's send session is the other's receive session, and its
// transport seals and opens with them for the learned endpoint.
void expectMirroredSessions(TwoStateHarness& h) {
  const auto& sa = h.a.state->runtimeTables().secureSessionByConnectionID.at(h.a.rowID()).pair;
  const auto& sb = h.b.state->runtimeTables().secureSessionByConnectionID.at(h.b.rowID()).pair;
  EXPECT_TRUE(wire::NativeSecureSession::isSameSession(sa.send(), sb.receive()));
  EXPECT_TRUE(wire::NativeSecureSession::isSameSession(sa.receive(), sb.send()));
  for (auto* side : {&h.a, &h.b}) {
    const auto& pair = side->state->runtimeTables().secureSessionByConnectionID.at(side->rowID()).pair;
    const auto& learned = side->state->runtimeTables().dynamicConnectionEndpointKeys.at(side->rowID());
    side->state->transport().drainQueue();
    const auto security = side->state->transport().endpointSecurity(learned);
    EXPECT_EQ(security.sendSessionID, pair.send().id());
    ASSERT_FALSE(security.acceptSessionIDs.empty());
    EXPECT_EQ(security.acceptSessionIDs.front(), pair.receive().id());
  }
}

TEST(TwoStatesTest, SamePasswordWithEncryptionConnectsBothWays) {
  TwoStateHarness h;
  h.startBoth();
  ASSERT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
  EXPECT_EQ(h.a.row().statusReason, "Connected");
  EXPECT_EQ(h.b.row().statusReason, "Connected");
  EXPECT_TRUE(h.a.m.logged("Bridge", "Status \u2192 Connected (Studio B) \u2014 handshake passed every gate"));
  EXPECT_TRUE(h.b.m.logged("Bridge", "Status \u2192 Connected (Studio A) \u2014 handshake passed every gate"));
  expectMirroredSessions(h);
  EXPECT_EQ(h.a.state->runtimeTables().dynamicConnectionEndpointKeys.at(h.a.rowID()), h.endpointOf(h.b));
  EXPECT_EQ(h.a.state->connectionIDForStreamID(h.b.state->localStreamID(h.b.rowID())), h.a.rowID());
  EXPECT_EQ(h.b.state->connectionIDForStreamID(h.a.state->localStreamID(h.a.rowID())), h.b.rowID());
  EXPECT_TRUE(h.a.m.logged("RuntimeAudit",
                           "event=encryption-key-state connection=Studio B state=v2-session-authenticated password=set"));
  EXPECT_EQ(h.a.state->peerName(), "Studio B");
  EXPECT_EQ(h.a.state->transport().configuration().bindHost, "127.0.0.2");
}

TEST(TwoStatesTest, EncryptionOffOnBothConnectsWithoutSessions) {
  TwoStateHarness::Options o;
  o.encryptionA = o.encryptionB = false;
  TwoStateHarness h(o);
  h.startBoth();
  ASSERT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
  EXPECT_TRUE(h.a.state->runtimeTables().secureSessionByConnectionID.empty());
  EXPECT_TRUE(h.b.state->runtimeTables().secureSessionByConnectionID.empty());
}

struct Refusal {
  Status status;
  std::string reason;
  std::string statusText;
  std::string logLine;
};

// The status lines a side showed, in order: the transport's own status
// texts may follow a refusal's line before the test looks.
std::shared_ptr<std::vector<std::string>> statusLines(StudioSide& side) {
  auto lines = std::make_shared<std::vector<std::string>>();
  QObject::connect(side.state.get(), &BridgeAppStateFields::statusTextChanged, side.state.get(),
                   [lines, state = side.state.get()] { lines->push_back(state->statusText()); });
  return lines;
}

void expectRefusal(StudioSide& side, const Refusal& r, const std::vector<std::string>& shown) {
  EXPECT_EQ(side.row().status, r.status);
  EXPECT_EQ(side.row().statusReason, r.reason);
  EXPECT_NE(std::find(shown.begin(), shown.end(), r.statusText), shown.end()) << r.statusText;
  EXPECT_TRUE(side.m.logged("Bridge", r.logLine)) << r.logLine;
  EXPECT_TRUE(side.state->runtimeTables().secureSessionByConnectionID.empty());
  side.state->transport().drainQueue();
  for (const auto& key : side.state->transport().endpointKeys()) {
    EXPECT_FALSE(side.state->transport().endpointSecurity(key).sendSessionID) << key;
  }
}

TEST(TwoStatesTest, FailingHandshakesInstallNoSession) {
  struct Case {
    const char* name;
    TwoStateHarness::Options options;
    Refusal atA;
    std::optional<Refusal> atB;
  };
  TwoStateHarness::Options wrongPassword;
  wrongPassword.passwordB = "other";
  TwoStateHarness::Options encryptionAtAOnly;
  encryptionAtAOnly.encryptionB = false;
  TwoStateHarness::Options otherName;
  otherName.nameB = "Studio X";
  const Case cases[] = {
      {"wrong password", wrongPassword,
       {Status::warning, "Password mismatch", "Connection password mismatch",
        "Connection 'Studio B' password proof failed \u2014 connection denied"},
       Refusal{Status::warning, "Password mismatch", "Connection password mismatch",
               "Connection 'Studio A' password proof failed \u2014 connection denied"}},
      {"encryption on at A only", encryptionAtAOnly,
       {Status::warning, "Encryption mismatch", "Peer encryption setting differs",
        "Encryption mismatch for 'Studio B': local encryption on, peer off \u2014 connection denied"},
       Refusal{Status::warning, "Encryption mismatch", "Peer encryption setting differs",
               "Encryption mismatch for 'Studio A': local encryption off, peer on \u2014 connection denied"}},
      {"B named Studio X", otherName,
       {Status::warning, "Ardvex Name mismatch", "Ardvex Name mismatch",
        "Refused handshake from \"Studio X\": no matching Ardvex identity configured"},
       Refusal{Status::warning, "Peer Ardvex Name mismatch", "Peer expects Ardvex Name Studio B",
               "Refused handshake from \"Studio A\": peer expects local Ardvex Name \"Studio B\", local name is "
               "\"Studio X\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStateHarness h(c.options);
    const auto shownA = statusLines(h.a);
    const auto shownB = statusLines(h.b);
    h.startBoth();
    ASSERT_TRUE(h.runUntil([&] {
      return h.a.row().statusReason == c.atA.reason && (!c.atB || h.b.row().statusReason == c.atB->reason);
    }));
    h.runFor(20);
    expectRefusal(h.a, c.atA, *shownA);
    if (c.atB) expectRefusal(h.b, *c.atB, *shownB);
  }
}

// Regression: a peer retrying with the wrong password had "password proof
// failed" written every second or two for as long as it tried (30 lines in
// 45 s). The refusal is one state: said when it begins and, with the count
// of refused messages, when it ends.
TEST(TwoStatesTest, AWrongPasswordIsSaidOncePerChangeWithItsCount) {
  TwoStateHarness::Options o;
  o.passwordB = "other";
  TwoStateHarness h(o);
  h.startBoth();
  ASSERT_TRUE(h.runUntil([&] { return h.a.row().statusReason == "Password mismatch"; }));
  for (int second = 0; second < 30; ++second) {
    h.a.m.scheduler->advance(std::chrono::seconds(1));
    h.runFor(10);
  }
  const std::string refused = "Connection 'Studio B' password proof failed \u2014 connection denied";
  auto lines = h.a.m.lines("Bridge");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);

  auto row = h.b.row();
  row.password = "pw";
  h.b.state->applyConnectionChange(row);
  ASSERT_TRUE(h.runUntil([&] {
    h.a.m.scheduler->advance(std::chrono::milliseconds(100));
    return h.bothConnected();
  }));
  lines = h.a.m.lines("Bridge");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);
  std::vector<std::string> counted;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(counted), [&](const std::string& line) {
    return line.starts_with(refused + ": ") && line.ends_with(" times in all, until now");
  });
  ASSERT_EQ(counted.size(), 1u) << ::testing::PrintToString(lines);
  const int times = std::stoi(counted[0].substr(refused.size() + 2));
  EXPECT_GE(times, 15) << "B tried about once a second";
}

TEST(TwoStatesTest, APeerDisabledAndEnabledAgainReconnects) {
  TwoStateHarness h;
  h.startBoth();
  ASSERT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
  auto off = h.b.row();
  off.enabled = false;
  h.b.state->applyConnectionChange(off);
  ASSERT_TRUE(h.runUntil([&] { return h.a.row().statusReason == "Peer disconnected"; }));
  auto on = h.b.row();
  on.enabled = true;
  h.b.state->applyConnectionChange(on);
  // B's row counts on under its nonce, so A's window takes its messages.
  EXPECT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
}


// A's pinned address moves and its transport restarts there, keeping its
// stream: A greets B from the new address. Only a proven greeting counts:
// a stranger's in A's name teaches B nothing. A's proven one teaches B the
// endpoint and opens it to A's audio; but a configured address on B's own
// network is where B keeps sending (a peer there is reached directly), so
// A hears B again only where its new address lies off B's network.
TEST(TwoStatesTest, APeerGreetingFromANewAddressIsAnsweredThereOnlyOffTheLocalNetwork) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string netmaskAtB;
    bool answeredThere;
  };
  const Case cases[] = {
      {"the new address on B's network", "255.0.0.0", false},
      {"B's network its own address alone", "255.255.255.255", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStateHarness h;
    h.b.m.interfaces->records = std::vector{ipv4Record("lo", h.b.host, c.netmaskAtB)};
    h.startBoth();
    ASSERT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
    const uint32_t streamOfA = h.a.state->localStreamID(h.a.rowID());
    const std::string configured = h.endpointOf(h.a);
    const std::string moved = "127.0.0.4:" + std::to_string(h.port);
    auto learnedAtB = [&] {
      const auto& learned = h.b.state->runtimeTables().dynamicConnectionEndpointKeys;
      const auto found = learned.find(h.b.rowID());
      return found == learned.end() ? std::string("none") : found->second;
    };
    auto securityAtB = [&](const std::string& key) {
      h.b.state->transport().drainQueue();
      return h.b.state->transport().endpointSecurity(key);
    };
    // Tenths of a second of the shared clock, while the probes and
    // greetings go on, until `done` holds (at most `seconds`).
    auto stepUntil = [&](const std::function<bool()>& done, int seconds) {
      for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        h.a.m.scheduler->advance(100ms);
        h.runFor(2);
      }
      return done();
    };
    stepUntil([] { return false; }, 1);  // past B's cached view of its networks

    // A stranger greets B in A's name, with A's stream, without A's password.
    Ipv4Socket stranger{"127.0.0.9", 0};
    const std::string strangerKey = "127.0.0.9:" + std::to_string(stranger.port());
    PeerSide forger;
    forger.name = "Studio A";
    forger.streamID = streamOfA;
    forger.password = "guess";
    // Issued after A's last greeting, so that only the proof stops it.
    const auto forged =
        wire::NativeControlMessage::make(forger.fields(h.b.m.scheduler->wallClockMilliseconds() + 1));
    ASSERT_TRUE(forged);
    stranger.sendTo("127.0.0.3", h.port,
                    transport::testing::framedDatagram(wire::PacketType::control, streamOfA, 0, forged->encode()));
    ASSERT_TRUE(h.runUntil([&] {
      const auto keys = h.b.state->transport().endpointKeys();
      return std::find(keys.begin(), keys.end(), strangerKey) != keys.end();
    }));
    h.runFor(25);
    EXPECT_EQ(learnedAtB(), configured);
    EXPECT_FALSE(securityAtB(strangerKey).sendSessionID);
    EXPECT_TRUE(securityAtB(strangerKey).acceptSessionIDs.empty());
    EXPECT_TRUE(h.b.state->audioEndpointMoveProblem(strangerKey, h.b.row())) << "its audio would be refused";

    // A's pinned interface moves; UDP restarts there and A greets again.
    h.a.state->setEngineEnabled(true);
    h.a.m.interfaces->records = std::vector{ipv4Record("lo", "127.0.0.4", "255.0.0.0")};
    h.a.state->handleNetworkChange();
    ASSERT_EQ(h.a.state->transport().configuration().bindHost, "127.0.0.4");
    // (A greeting under A's new nonce counts once A's clock has moved on.)
    ASSERT_TRUE(stepUntil([&] { return learnedAtB() == moved; }, 10));
    EXPECT_EQ(h.b.state->connectionIDForStreamID(streamOfA), h.b.rowID());
    const auto& atB = h.b.state->runtimeTables().secureSessionByConnectionID.at(h.b.rowID()).pair;
    const auto security = securityAtB(moved);
    ASSERT_FALSE(security.acceptSessionIDs.empty());
    EXPECT_EQ(security.acceptSessionIDs.front(), atB.receive().id()) << "B opens A's sealed audio from there";
    EXPECT_FALSE(h.b.state->audioEndpointMoveProblem(moved, h.b.row())) << "and follows A's stream there";

    EXPECT_EQ(h.b.state->endpointKeyForConnection(h.b.row()), c.answeredThere ? moved : configured);
    // Past the two-way confirmation B had before the move (5 s): where B
    // keeps sending to the configured address, nothing of B reaches A any
    // more and B waits to validate its endpoint; where it follows A, both
    // stay connected. (A's own probes are answered from its new address
    // either way.)
    stepUntil([] { return false; }, 7);
    EXPECT_EQ(h.bothConnected(), c.answeredThere);
    if (!c.answeredThere) {
      EXPECT_EQ(h.b.row().status, ArdvexConnectionStatus::validating);
    }
    if (c.answeredThere) expectMirroredSessions(h);
  }
}

}  // namespace
}  // namespace ardvex::app::test

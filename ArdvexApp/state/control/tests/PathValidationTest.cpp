#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Fields = wire::NativeControlMessage::Fields;

const PathChallenge* challengeAt(ControlHarness& h, const std::string& endpoint) {
  const auto& all = h.state->runtimeTables().pathChallengesByConnectionID;
  const auto row = all.find(h.id);
  if (row == all.end()) return nullptr;
  for (const auto& c : row->second) {
    if (c.endpointKey == endpoint) return &c;
  }
  return nullptr;
}

// The peer of a connected row speaks from a new endpoint. Step by step: its
// messages change nothing (not the row's endpoint, not the replay window)
// until the endpoint echoed the probe; then one control message that echoes
// nothing goes there, and only a message echoing that one's timestamp moves
// the row, with its session, there.
TEST(PathValidationTest, ANewEndpointIsFollowedOnlyOnceItProvedItself) {
  ControlHarness h;
  h.deliver(h.next());
  ASSERT_TRUE(h.hasSession());
  const std::string home = "127.0.0.3:40000";
  const std::string moved = "127.0.0.3:40001";
  auto& tables = h.state->runtimeTables();
  auto sent = [&] { return tables.controlHandshakeSequenceByConnectionID.at(h.id); };
  auto echoing = [&](double echo) {
    auto f = h.peer.fields(h.wallMillis());
    f.echoControlTimestamp = echo;
    return PeerSide::received(f);
  };
  auto sentThere = [&] { return *challengeAt(h, moved)->controlTimestamps.rbegin(); };
  h.state->sendControlMessage(h.row(), 7.25, false);  // a time sent to the row's own endpoint

  struct Step {
    const char* what;
    std::function<void()> act;
    bool answered;
    uint64_t sends;  // control messages that went out
    bool followed;
  };
  const Step steps[] = {
      {"a message from there", [&] { h.deliver(h.next(), moved); }, false, 0, false},
      {"one echoing a time sent elsewhere", [&] { h.deliver(echoing(7.25), moved); }, false, 0, false},
      {"the probe answered", [&] { h.state->handleProbeAnswered(moved); }, true, 1, false},
      {"a message echoing nothing", [&] { h.deliver(echoing(0), moved); }, true, 0, false},
      {"one echoing the time sent there", [&] { h.deliver(echoing(sentThere()), moved); }, false, 0, true},
  };
  const auto replay = tables.peerControlReplayByConnectionID.at(h.id).window.highest();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint64_t before = sent();
    step.act();
    EXPECT_EQ(h.state->endpointKeyForConnection(h.row()), step.followed ? moved : home);
    if (!step.followed) {
      ASSERT_NE(challengeAt(h, moved), nullptr);
      EXPECT_EQ(challengeAt(h, moved)->answered, step.answered);
      EXPECT_EQ(tables.peerControlReplayByConnectionID.at(h.id).window.highest(), replay) << "the window moved";
    }
    EXPECT_GE(sent() - before, step.sends);
    if (step.sends == 0 && !step.followed) {
      EXPECT_EQ(sent(), before);
    }
  }
  EXPECT_EQ(challengeAt(h, moved), nullptr);
  h.state->transport().drainQueue();
  EXPECT_TRUE(h.state->transport().endpointSecurity(moved).sendSessionID) << "the session follows";
  EXPECT_TRUE(h.m.logged("Bridge", "Connection Studio B follows its peer to " + moved +
                                       ": the endpoint answered its challenge"));
  // Back home is a move too.
  h.deliver(h.next(), home);
  EXPECT_EQ(h.state->endpointKeyForConnection(h.row()), moved);
  EXPECT_NE(challengeAt(h, home), nullptr);
}

// A row challenges a few endpoints at a time: a flood of new sources waits
// for those in flight to end (after 10 s without a word from them).
TEST(PathValidationTest, AFewEndpointsAreChallengedAtATime) {
  ControlHarness h(false);
  h.deliver(h.next());
  auto challenges = [&] {
    const auto& all = h.state->runtimeTables().pathChallengesByConnectionID;
    const auto row = all.find(h.id);
    return row == all.end() ? size_t(0) : row->second.size();
  };
  for (int port = 1; port <= 6; ++port) h.deliver(h.next(), "127.0.0.9:" + std::to_string(port));
  EXPECT_EQ(challenges(), BridgeAppState::kPathChallengesPerRow);
  EXPECT_EQ(challengeAt(h, "127.0.0.9:6"), nullptr);
  h.m.scheduler->advance(std::chrono::milliseconds(int(BridgeAppState::kPathChallengeLifetimeSeconds * 1000) + 1));
  h.deliver(h.next(), "127.0.0.9:6");
  EXPECT_EQ(challenges(), 1u);
  EXPECT_NE(challengeAt(h, "127.0.0.9:6"), nullptr);
}

}  // namespace
}  // namespace ardvex::app::test

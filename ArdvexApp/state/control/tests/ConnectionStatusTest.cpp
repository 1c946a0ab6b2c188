/*
 * Checks how a row's status, reason, round trip and meters follow from the runtime tables. Apart
 * from the pure connectedStatusReason, the tests plant row fields and table entries directly, call
 * one method of the state and read the result back. The entry in connectionStreamIDs that ties the
 * peer's stream to the row is shared by promotion, lookup and peer levels, so it has to be planted
 * before the call. Fields set to "before" or 0.9 are markers that show whether a call touched
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ArdvexApp/state/control/ConnectedStatusReason.h"
#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

TEST(ConnectionStatusTest, TheReasonOfASubscribedRow) {
  struct Case {
    const char* name;
    // Filled by position in the cases: two flags for resampling, the number of patches, whether
    // the row receives, and its traffic.
    ConnectedStatusInputs in;
    const char* reason;
  } cases[] = {
      {"peer resampled, patched", {true, false, 2, true, 1.0}, "Sample Rate Converted"},
      {"this side resampled", {false, true, 0, true, 0.0}, "Sample Rate Converted"},
      {"patched", {false, false, 1, true, 1.0}, "Connected"},
      {"traffic, no patch", {false, false, 0, true, 0.1}, "Receiving but not patched"},
      {"no traffic, no patch", {false, false, 0, true, 0.0}, "Connected"},
      {"not receiving", {false, false, 0, false, 5.0}, "Connected"},
  };
  // The reasons have a rank. Resampling on either side wins, with patches or without and even at
  // zero traffic. "Receiving but not patched" needs a receiving row, no patch and some traffic
  // together: 0.1 is enough, while 5.0 on a row that does not receive still reads "Connected".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectedStatusReason(c.in), c.reason);
  }
}

// A row is promoted when its peer's stream is known and its two-way control was confirmed at most
// 5 s ago. Both proofs are still not enough for a disabled row or one that shows a warning, which
// keep their status.
TEST(ConnectionStatusTest, PromotionNeedsBothProofs) {
  struct Case {
    const char* name;
    bool streamKnown;
    double confirmedAge;  // < 0: never confirmed
    ArdvexConnectionStatus status;
    bool enabled;
    ArdvexConnectionStatus expected;
  } cases[] = {
      {"no peer stream yet", false, 1.0, ArdvexConnectionStatus::validating, true, ArdvexConnectionStatus::validating},
      {"echo 5.0 s old", true, 5.0, ArdvexConnectionStatus::validating, true, ArdvexConnectionStatus::subscribed},
      {"echo 5.01 s old", true, 5.01, ArdvexConnectionStatus::validating, true, ArdvexConnectionStatus::validating},
      {"never confirmed", true, -1, ArdvexConnectionStatus::unknown, true, ArdvexConnectionStatus::unknown},
      {"from unknown", true, 0.0, ArdvexConnectionStatus::unknown, true, ArdvexConnectionStatus::subscribed},
      {"from disconnected", true, 1.0, ArdvexConnectionStatus::disconnected, true, ArdvexConnectionStatus::subscribed},
      {"a warning stays", true, 1.0, ArdvexConnectionStatus::warning, true, ArdvexConnectionStatus::warning},
      {"disabled", true, 1.0, ArdvexConnectionStatus::validating, false, ArdvexConnectionStatus::validating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHarness h;
    h.setRow([&](ArdvexConnection& row) {
      row.status = c.status;
      row.statusReason = "before";
      row.enabled = c.enabled;
    });
    if (c.streamKnown) h.state->runtimeTables().connectionStreamIDs[kPeerStream] = h.id;
    // The 5.0 s case sits right on the limit, so the clock must not move between this reading and
    // the call below.
    const double now = h.state->monotonicSeconds();
    // A negative age writes nothing, which leaves the statistics as they are for a row that was
    // not confirmed yet.
    if (c.confirmedAge >= 0) h.stats().twoWayControlConfirmedAt = now - c.confirmedAge;
    h.state->markSubscribedIfValidated(h.id);
    EXPECT_EQ(h.row().status, c.expected);
    const bool promoted = c.expected == ArdvexConnectionStatus::subscribed;
    EXPECT_EQ(h.row().statusReason, promoted ? "Connected" : "before");
    // Compared with the flag rather than just expected, so the line must also be absent when the
    // row was not promoted.
    EXPECT_EQ(h.systemLogged("status setter: validated control/audio -> Studio B.subscribed"), promoted);
  }
}

TEST(ConnectionStatusTest, APromotedResampledRowSaysSo) {
  StatusHarness h;
  h.state->runtimeTables().connectionStreamIDs[kPeerStream] = h.id;
  h.stats().twoWayControlConfirmedAt = h.state->monotonicSeconds();
  // Set before the promotion, which works out its reason from the statistics instead of writing a
  // fixed "Connected".
  h.stats().sampleRateMismatch = true;
  h.state->markSubscribedIfValidated(h.id);
  EXPECT_EQ(h.row().status, ArdvexConnectionStatus::subscribed);
  EXPECT_EQ(h.row().statusReason, "Sample Rate Converted");
}

TEST(ConnectionStatusTest, WarningsAndLookups) {
  StatusHarness h;
  h.state->markConnectionWarning(h.id, "Password mismatch");
  EXPECT_EQ(h.row().status, ArdvexConnectionStatus::warning);
  // The reason text decides here too, as the same row stops counting as misconfigured once its
  // text says it is waiting.
  EXPECT_TRUE(h.state->hasConfigurationWarning(h.row()));
  h.state->markConnectionWarning(h.id, "Waiting for password");
  EXPECT_FALSE(h.state->hasConfigurationWarning(h.row())) << "a waiting text is never a configuration fault";
  // A disabled row takes the new reason but not the warning status; it falls to unknown instead.
  h.setRow([](ArdvexConnection& row) { row.enabled = false; });
  h.state->markConnectionWarning(h.id, "Peer disconnected");
  EXPECT_EQ(h.row().status, ArdvexConnectionStatus::unknown) << "a disabled row";
  EXPECT_EQ(h.row().statusReason, "Peer disconnected");
  h.state->markConnectionWarning(Uuid::random(), "x");  // no such row: nothing

  struct Case {
    bool hasStats;
    bool initialized;
    double latency;
    double roundTrip;
  } cases[] = {{true, true, 3.5, 7.0}, {true, true, -1, 0}, {true, false, 3.5, 0}, {false, false, 0, 0}};
  // The round trip is twice the stored one-way latency, 3.5 giving 7.0. A negative latency, one
  // not yet initialised and a row without statistics all read as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency);
    // Emptied so that nothing of the case before remains and the last case really has no entry.
    h.state->runtimeTables().connectionStats.clear();
    if (c.hasStats) {
      h.stats().latencyMs = c.latency;
      h.stats().latencyInitialized = c.initialized;
    }
    EXPECT_EQ(h.state->roundTripMs(h.id), c.roundTrip);
  }

  const Uuid other = Uuid::random();
  h.state->runtimeTables().connectionStreamIDs[kPeerStream] = h.id;
  // The lookup has to search both tables: the peer's stream is bound in one, this machine's own
  // stream in the other, and 78 is in neither.
  h.state->runtimeTables().localConnectionStreamIDs[other] = 77;
  EXPECT_EQ(h.state->connectionIDForStream(kPeerStream), h.id);
  EXPECT_EQ(h.state->connectionIDForStream(77), other) << "this machine's own stream ID of a row";
  EXPECT_EQ(h.state->connectionIDForStream(78), std::nullopt);
}

// Levels from a peer are cleaned, stored under its row, and shown when that row is selected. A
// disabled or non-receiving row loses its stored levels, and its meters drop to silence.
TEST(ConnectionStatusTest, PeerLevels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    bool enabled;
    bool receiveEnabled;
    bool selected;
    std::vector<float> sent;
    std::vector<float> shown;  // the first levels of receiveMeters
    bool stored;
  } cases[] = {
      {"selected row", true, true, true, {0.5f, 0.25f}, {0.5f, 0.25f}, true},
      {"another row", true, true, false, {0.5f}, {0.0f}, true},
      {"non-finite and negative read as silence", true, true, true, {nan, inf, -inf, -0.5f, 0.75f}, {0, 0, 0, 0, 0.75f}, true},
      {"disabled row", false, true, true, {0.5f}, {0.0f}, false},
      {"not receiving", true, false, true, {0.5f}, {0.0f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHarness h;
    h.setRow([&](ArdvexConnection& row) {
      row.enabled = c.enabled;
      row.receiveEnabled = c.receiveEnabled;
      row.status = ArdvexConnectionStatus::validating;
      row.statusReason = "before";
    });
    // The harness's row starts out selected, so just this case has to change the selection.
    if (!c.selected) h.state->setSelectedConnectionID(std::nullopt);
    h.state->runtimeTables().connectionStreamIDs[kPeerStream] = h.id;
    // Old levels stand both in the table and on the meters, so that a value left over can be told
    // from a new one or a cleared one.
    h.state->runtimeTables().receiveMetersByConnectionID[h.id] = std::vector<float>(128, 0.9f);
    h.state->setReceiveMeters(LevelArray(kMeterChannels, 0.9f));
    h.state->applyPeerLevels(wire::NativeLevelMessage(kPeerStream, 1, 44100, c.sent));
    const auto& meters = h.state->receiveMeters();
    ASSERT_EQ(meters.size(), kMeterChannels);
    if (c.selected) {
      for (size_t i = 0; i < c.shown.size(); ++i) EXPECT_EQ(meters[i], c.shown[i]) << i;
    } else {
      EXPECT_EQ(meters[0], 0.9f) << "another row's meters are not shown";
    }
    const auto& stored = h.state->runtimeTables().receiveMetersByConnectionID;
    EXPECT_EQ(stored.contains(h.id), c.stored);
    if (c.stored) {
      // The stored copy must be clean as well as the shown one: a NaN kept here could reach the
      // meters later, when the row is selected.
      for (float level : stored.at(h.id)) EXPECT_TRUE(std::isfinite(level) && level >= 0);
    }
    // The rate in the message is published for a selected row that takes the levels, and for no
    // other case here.
    EXPECT_EQ(h.state->connectionSampleRate(), c.selected && c.stored ? std::optional<int64_t>(44100) : std::nullopt);
    EXPECT_EQ(h.row().statusReason, "before") << "only a subscribed row's reason follows";
  }
}

TEST(ConnectionStatusTest, ASubscribedRowsReasonFollowsItsTraffic) {
  StatusHarness h;
  h.setRow([](ArdvexConnection& row) {
    row.status = ArdvexConnectionStatus::subscribed;
    row.statusReason = "Connected";
    // Nonzero traffic on a row without patches is what turns "Connected" into "Receiving but not
    // patched" when the next levels arrive.
    row.rxMbps = 1.5;
  });
  h.state->runtimeTables().connectionStreamIDs[kPeerStream] = h.id;
  h.state->applyPeerLevels(wire::NativeLevelMessage(kPeerStream, 1, 48000, std::vector<float>{0.5f}));
  EXPECT_EQ(h.row().statusReason, "Receiving but not patched");
  // This stream ID is bound to no row, so its levels have no row to land on.
  h.state->applyPeerLevels(wire::NativeLevelMessage(0x0C0C0C0C, 1, 48000, std::vector<float>{0.5f}));
  EXPECT_EQ(h.row().statusReason, "Receiving but not patched") << "an unbound stream changes nothing";
}

}  // namespace
}  // namespace ardvex::app::test

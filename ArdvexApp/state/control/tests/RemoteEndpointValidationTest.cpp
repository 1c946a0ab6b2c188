/*
 * Hands source addresses straight to validateRemoteEndpoint and checks how the state grades its
 * rows, with no datagram involved. A test installs rows with setConnections, may then plant a
 * learned endpoint or a confirmation directly in the runtime tables, makes the call, and reads
 * back the row's status, its reason and the Bridge log. The log is read through newLines, which
 * hands over what came since the previous read, so the order of reads and calls is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

// The rows a case gives on a state whose resolver knows "studio.example".
struct ValidationHarness : ResolvingHarness {
  // The row has its id before any state sees it, so a test can key the runtime tables with its
  // local copy after setConnections.
  static ArdvexConnection row(const std::string& host, const std::string& port = "32102", bool match = false) {
    ArdvexConnection r;
    r.name = "Studio B";
    r.host = host;
    r.port = port;
    r.udpMatchEnabled = match;
    return r;
  }
  // Bound to a peer stream with two-way control just confirmed.
  void confirm(const Uuid& id) {
    // Confirmation takes both entries: the stream bound to the row, and a time from the state's
    // own clock so that it counts as fresh. There is one kPeerStream, so confirming a second row
    // on the same state would take the stream from the first.
    state->runtimeTables().connectionStreamIDs[kPeerStream] = id;
    state->runtimeTables().connectionStats[id].twoWayControlConfirmedAt = state->monotonicSeconds();
  }
  // Needs an installed row. Checks go through here because the test's local row is a separate copy
  // that keeps its old status.
  const ArdvexConnection& first() const { return state->connections()[0]; }
};

TEST(RemoteEndpointValidationTest, WhichRowASourceFindsAndHowItIsGraded) {
  using S = ArdvexConnectionStatus;
  struct Case {
    const char* what;
    ArdvexConnection row;
    // Written as host:port, with IPv6 hosts in brackets; nullopt leaves the row without an entry.
    // Every case with a matched row must give one, as the check at the end of the loop
    // dereferences it.
    std::optional<std::string> learned;
    bool confirmed;
    std::string host;
    uint16_t port;
    S status;
    std::string reason;
    // The complete Bridge output expected, compared as a whole, so an extra line fails the case as
    // well as a missing one.
    std::vector<std::string> lines;
  } cases[] = {
      {"an IPv4 peer seen on the dual-stack socket", ValidationHarness::row("10.0.0.5"), std::nullopt, true,
       "::ffff:10.0.0.5", 32102, S::subscribed, "Connected",
       {"Status → Connected (Studio B) via endpoint validation 10.0.0.5:32102"}},
      {"not yet confirmed", ValidationHarness::row("10.0.0.5"), std::nullopt, false, "::FFFF:10.0.0.5", 40000,
       S::validating, "Waiting for endpoint validation", {}},
      {"an IPv6 peer", ValidationHarness::row("fe80::1", "5000"), std::nullopt, true, "fe80::1", 5000, S::subscribed,
       "Connected", {"Status → Connected (Studio B) via endpoint validation [fe80::1]:5000"}},
      {"a row named by host name", ValidationHarness::row("studio.example"), std::nullopt, true, "::ffff:10.0.0.8",
       32102, S::subscribed, "Connected",
       {"Status → Connected (Studio B) via endpoint validation 10.0.0.8:32102"}},
      {"a matched row at its learned IPv6 endpoint", ValidationHarness::row("", "", true), "[fe80::1]:5000", true,
       "fe80::1", 5000, S::subscribed, "Connected",
       {"Status → Connected (Studio B) via endpoint validation [fe80::1]:5000"}},
      {"a matched row, its learned host on another port", ValidationHarness::row("", "", true), "10.0.0.5:4000", true,
       "10.0.0.5", 4001, S::subscribed, "Connected via learned endpoint 10.0.0.5:4001",
       {"Status → Connected (Studio B) via endpoint validation 10.0.0.5:4001"}},
      {"a matched row whose name resolves to the source", ValidationHarness::row("studio.example", "", true),
       "10.0.0.8:4000", true, "10.0.0.8", 4001, S::subscribed, "Connected",
       {"Status → Connected (Studio B) via endpoint validation 10.0.0.8:4001"}},
      {"a matched row configured elsewhere", ValidationHarness::row("10.0.0.7", "", true), "10.0.0.5:4000", false,
       "10.0.0.5", 4001, S::warning, "Endpoint mismatch",
       {"Connection endpoint differs: expected Ardvex IP 10.0.0.7, received 10.0.0.5:4001 — possible misconfigured or "
        "unknown participant"}},
      // A datagram nobody vouched for grades no live row down.
      {"the same, connected", ValidationHarness::row("10.0.0.7", "", true), "10.0.0.5:4000", true, "10.0.0.5", 4001,
       S::unknown, "Not connected",
       {"Connection endpoint differs: expected Ardvex IP 10.0.0.7, received 10.0.0.5:4001 — possible misconfigured or "
        "unknown participant"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case keeps the unknown-source latch, the log and the planted tables
    // of one case out of the next.
    ValidationHarness h;
    h.state->setConnections({c.row});
    if (c.learned) h.state->runtimeTables().dynamicConnectionEndpointKeys[c.row.id] = *c.learned;
    if (c.confirmed) h.confirm(c.row.id);
    h.state->validateRemoteEndpoint(c.host, c.port);
    EXPECT_EQ(h.first().status, c.status);
    EXPECT_EQ(h.first().statusReason, c.reason);
    // Nothing is drained between setConnections and here, so this also requires that installing
    // the row logs nothing to Bridge.
    EXPECT_EQ(h.m.newLines("Bridge"), c.lines);
    EXPECT_FALSE(h.state->unknownSourceWarning());
    // A repeat changes and logs nothing more.
    h.state->validateRemoteEndpoint(c.host, c.port);
    EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{});
    if (c.row.udpMatchEnabled) {
      EXPECT_EQ(h.state->runtimeTables().dynamicConnectionEndpointKeys.at(c.row.id), *c.learned)
          << "a matched row keeps its learned endpoint";
    }
  }
}

TEST(RemoteEndpointValidationTest, ASubscribedRowSaysWhereItWasValidated) {
  ValidationHarness h;
  auto row = ValidationHarness::row("10.0.0.5");
  h.state->setConnections({row});
  h.confirm(row.id);
  h.state->validateRemoteEndpoint("::ffff:10.0.0.5", 32102);
  // The lines are read directly here instead of through newLines, so the test takes the lock
  // itself, and only once the call under test has returned.
  std::lock_guard lock(h.m.mutex);
  EXPECT_NE(std::find(h.m.systemLines.begin(), h.m.systemLines.end(),
                      "status setter: validateRemoteEndpoint → Studio B.subscribed (10.0.0.5:32102)"),
            h.m.systemLines.end());
}

TEST(RemoteEndpointValidationTest, StrangersAreReportedOnceUntilARowIsAccepted) {
  ValidationHarness h;
  auto off = ValidationHarness::row("10.0.0.6");
  off.enabled = false;
  auto known = ValidationHarness::row("10.0.0.5");
  h.state->setConnections({off, known});

  // Port 9 is not the row's 32102, so the host alone is enough to make this source known, although
  // its row is disabled.
  h.state->validateRemoteEndpoint("::ffff:10.0.0.6", 9);
  EXPECT_FALSE(h.state->unknownSourceWarning()) << "a disabled row's peer is no stranger";
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{});

  // Matches neither row, so it sets the latch, the status text and one log line, all showing the
  // unwrapped address.
  h.state->validateRemoteEndpoint("::ffff:198.51.100.1", 9);
  EXPECT_TRUE(h.state->unknownSourceWarning());
  EXPECT_EQ(h.state->statusText(), "Audio packets arriving from unconfigured source 198.51.100.1:9");
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"Audio packets from unconfigured source 198.51.100.1:9 — "
                                                             "add a Connection row to receive"});
  // A different stranger, yet silent: the latch is one for the whole state, not one per source.
  h.state->validateRemoteEndpoint("2001:db8::9", 9);
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{}) << "the warning is a latch";

  // Nothing confirmed this row, so being found is enough to clear the latch. The IPv6 stranger
  // that was silent before is then reported by the next call.
  h.state->validateRemoteEndpoint("10.0.0.5", 32102);
  EXPECT_FALSE(h.state->unknownSourceWarning());
  h.state->validateRemoteEndpoint("2001:db8::9", 9);
  EXPECT_EQ(h.state->statusText(), "Audio packets arriving from unconfigured source [2001:db8::9]:9");
}

// Both rows fit the source equally well. Only the first may change; the second staying unknown
// shows that one datagram does not grade every row it fits.
TEST(RemoteEndpointValidationTest, TheFirstRowInListOrderIsGraded) {
  ValidationHarness h;
  auto a = ValidationHarness::row("10.0.0.5");
  auto b = ValidationHarness::row("10.0.0.5");
  h.state->setConnections({a, b});
  h.state->validateRemoteEndpoint("10.0.0.5", 32102);
  EXPECT_EQ(h.state->connections()[0].status, ArdvexConnectionStatus::validating);
  EXPECT_EQ(h.state->connections()[1].status, ArdvexConnectionStatus::unknown);
}

// From this same source an unconfirmed row would otherwise become validating and a confirmed one
// subscribed. The two cases show that an existing warning withstands both changes.
TEST(RemoteEndpointValidationTest, ConfigurationErrorsAndWarningsStay) {
  struct Case {
    const char* what;
    ArdvexConnectionStatus status;
    const char* reason;
    bool confirmed;
  } cases[] = {
      {"password mismatch, confirmed", ArdvexConnectionStatus::warning, "Password/decrypt mismatch", true},
      {"playback loss, not confirmed", ArdvexConnectionStatus::warning, "Playback loss 3.0%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ValidationHarness h;
    auto row = ValidationHarness::row("10.0.0.5");
    // Set before setConnections, which has to carry the status and reason into the state for the
    // case to mean anything.
    row.status = c.status;
    row.statusReason = c.reason;
    h.state->setConnections({row});
    if (c.confirmed) h.confirm(row.id);
    h.state->validateRemoteEndpoint("10.0.0.5", 32102);
    EXPECT_EQ(h.first().status, c.status);
    EXPECT_EQ(h.first().statusReason, c.reason);
  }
}

// A new source's first datagram proves nothing: a configured row keeps the
// endpoint it learnt (where its peer proved to be), whether the source is
// that endpoint or another port of its configured host; nothing is saved
// or sent for it. A live row is not graded down by such a datagram either.
TEST(RemoteEndpointValidationTest, ANewSourceChangesNoLearnedEndpointAndNoLiveRow) {
  const struct Case {
    const char* what;
    bool match;
    std::string host;
    uint16_t port;
    bool confirmed;
    ArdvexConnectionStatus status;
  } cases[] = {
      {"the learnt endpoint itself", false, "10.0.0.9", 4000, false, ArdvexConnectionStatus::validating},
      {"another port of the configured host", false, "10.0.0.5", 4001, false, ArdvexConnectionStatus::validating},
      {"another port of a live matched row's learnt host", true, "10.0.0.9", 4001, true,
       ArdvexConnectionStatus::subscribed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ValidationHarness h;
    auto row = ValidationHarness::row("10.0.0.5", "32102", c.match);
    // The live case starts out subscribed, so keeping that status proves it was not graded down.
    // The other two start unknown and must rise to validating.
    row.status = c.confirmed ? ArdvexConnectionStatus::subscribed : ArdvexConnectionStatus::unknown;
    row.statusReason = c.confirmed ? "Connected" : "Not connected";
    h.state->setConnections({row});
    h.state->runtimeTables().dynamicConnectionEndpointKeys[row.id] = "10.0.0.9:4000";
    if (c.confirmed) h.confirm(row.id);
    // Has to be a copy: a reference would compare the table with itself below. The whole table is
    // compared, so even a new entry for a row counts as a change.
    const auto sent = h.state->runtimeTables().controlHandshakeSequenceByConnectionID;
    h.state->validateRemoteEndpoint(c.host, c.port);
    EXPECT_EQ(h.first().status, c.status);
    const auto& learnt = h.state->runtimeTables().dynamicConnectionEndpointKeys;
    // Asks contains first, so a dropped entry fails the expectation instead of throwing from at().
    EXPECT_TRUE(learnt.contains(row.id) && learnt.at(row.id) == "10.0.0.9:4000");
    EXPECT_FALSE(h.state->configurationSavePending());
    EXPECT_EQ(h.state->runtimeTables().controlHandshakeSequenceByConnectionID, sent) << "nothing was sent";
  }
}

}  // namespace
}  // namespace ardvex::app::test

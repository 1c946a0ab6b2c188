/*
 * Takes a state with a session through changes of the local name and checks what the session does
 * about them. Each test stores a name with setLocalName, then applies it at once or through the
 * delayed schedule, and reads the outcome from the rows, the runtime tables and the "Bridge" log.
 * Calls to newLines ahead of the step under test discard older output, so the later comparison
 * sees that step alone.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app::test {
namespace {

using std::chrono::milliseconds;

// The single line a refresh writes. Tests compare whole line lists with it, so an extra Bridge
// line fails too. The name in it is the effective one: trimmed, or an address when the name is
// blank.
std::string refreshed(const std::string& shown) {
  return "Local Ardvex identity changed to " + shown + "; handshakes refreshed";
}

// A running state with rows "Studio B" (enabled, connected), "Studio C"
// (enabled) and "Off" (disabled).
struct IdentityHarness : ControlHarness {
  IdentityHarness() {
    // The baseline for later comparisons: a name that trims to the same text is no change.
    state->applyLocalIdentityChange();  // "Studio A"
    auto rows = state->connections();
    rows[0].status = ArdvexConnectionStatus::subscribed;
    rows[0].statusReason = "Connected";
    // Non-zero figures, so that a reset to zero can be seen.
    rows[0].txMbps = rows[0].rxMbps = 1.5;
    rows[0].lossPercent = 2;
    rows[0].jitterMs = 3;
    ArdvexConnection c;
    c.name = "Studio C";
    c.host = "127.0.0.4";
    c.port = "40000";
    ArdvexConnection off;
    off.name = "Off";
    off.host = "127.0.0.5";
    off.port = "40000";
    off.enabled = false;
    off.statusReason = "untouched";
    rows.push_back(c);
    rows.push_back(off);
    state->setConnections(rows);
    // Plants a learnt stream and endpoint for the first row, which a refresh must forget.
    state->runtimeTables().connectionStreamIDs[peer.streamID] = id;
    state->runtimeTables().dynamicConnectionEndpointKeys[id] = "127.0.0.3:40000";
    m.newLines("Bridge");
  }
  // Handshakes are counted by the row's sequence number. A row without an entry reads as 0, so the
  // tests compare differences.
  uint64_t sent(size_t index) {
    return state->runtimeTables().controlHandshakeSequenceByConnectionID[state->connections().at(index).id];
  }
};

// Cleaning, the trimmed identity, and when a refresh follows.
TEST(LocalIdentityChangeTest, RefreshesEnabledRowsOnlyWhenTheIdentityChangesInASession) {
  // The stored name loses control characters but keeps its blanks, while the identity is trimmed:
  // "  Studio\x07 A2  " is stored as "  Studio A2  " and applied as "Studio A2".
  struct Case {
    const char* name;
    bool running;
    std::string entered;
    std::string stored;
    std::optional<std::string> logged;  // none: nothing refreshed
  };
  const std::vector<Case> cases = {
      {"a control character and surrounding blanks", true, "  Studio\x07 A2  ", "  Studio A2  ",
       refreshed("Studio A2")},
      {"only the surrounding blanks changed", true, "  Studio A  ", "  Studio A  ", std::nullopt},
      {"a new name while idle", false, "Studio Z", "Studio Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityHarness h;
    if (!c.running) h.state->disconnectEngine(false);
    h.m.newLines("Bridge");
    const auto before = h.state->connections();
    const uint64_t sentB = h.sent(0), sentC = h.sent(1), sentOff = h.sent(2);
    h.state->setLocalName(c.entered);
    h.state->applyLocalIdentityChange();
    EXPECT_EQ(h.state->localName(), c.stored);
    // Holds for the idle case as well: the identity is recorded even when nothing is refreshed.
    EXPECT_EQ(h.state->lastAppliedLocalNameIdentity(), platform::trimmingWhitespaceAndNewlines(c.stored));
    EXPECT_EQ(h.state->configurationSnapshot().localName, c.stored);
    const auto lines = h.m.newLines("Bridge");
    if (!c.logged) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(h.state->connections(), before);
      EXPECT_EQ(h.sent(0), sentB);
      continue;
    }
    EXPECT_EQ(lines, std::vector<std::string>{*c.logged});
    for (size_t i : {0u, 1u}) {
      const auto& row = h.state->connections()[i];
      EXPECT_EQ(row.status, ArdvexConnectionStatus::validating);
      EXPECT_EQ(row.statusReason, "Waiting for updated handshake");
      // One sum covers four figures; the first row started at 1.5 + 1.5 + 2 + 3 = 8.
      EXPECT_EQ(row.txMbps + row.rxMbps + row.lossPercent + row.jitterMs, 0.0);
    }
    EXPECT_EQ(h.state->connections()[2], before[2]);
    // The learnt session state is gone; every enabled row was greeted once.
    EXPECT_FALSE(h.state->runtimeTables().connectionStreamIDs.contains(h.peer.streamID));
    EXPECT_FALSE(h.state->runtimeTables().dynamicConnectionEndpointKeys.contains(h.id));
    EXPECT_EQ(h.sent(0), sentB + 1);
    EXPECT_EQ(h.sent(1), sentC + 1);
    EXPECT_EQ(h.sent(2), sentOff);
  }
}

// Applying the same name again later, during a session, refreshes nothing:
// the identity applied while idle counts.
TEST(LocalIdentityChangeTest, IdentityAppliedWhileIdleIsNotRefreshedLater) {
  IdentityHarness h;
  h.state->disconnectEngine(false);
  h.state->setLocalName("Studio Z");
  h.state->applyLocalIdentityChange();
  h.state->beginConnect(false);
  // Drops what connecting logged, so that only the second application is judged.
  h.m.newLines("Bridge");
  h.state->applyLocalIdentityChange();
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
}

// An empty name shows the first advertised local address. ("<empty>" needs
// a machine without any address: the scan falls back to loopback.)
TEST(LocalIdentityChangeTest, EmptyNameLogsTheEffectiveName) {
  IdentityHarness h;
  h.m.interfaces->records = std::vector{ipv4Record("eth0", "192.168.7.2")};
  h.state->refreshNetworkInterfaces();
  // The scan logs a line of its own, which must not reach the comparison below.
  h.m.newLines("Bridge");
  h.state->setLocalName(" \t");
  h.state->applyLocalIdentityChange();
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{refreshed("192.168.7.2")});
}

// The delayed form applies 0.4 s after the last edit; the immediate form
// cancels what is pending.
TEST(LocalIdentityChangeTest, DelayedApplicationWaitsForTheLastEdit) {
  IdentityHarness h;
  h.state->setLocalName("Studio\x07 X");
  h.state->scheduleLocalIdentityChange();
  EXPECT_EQ(h.state->localName(), "Studio X");  // cleaned at once
  // The second edit comes 300 ms into the first delay and starts a new one. The first would have
  // ended during the 399 ms step; the new one ends at 700 ms in total.
  h.m.scheduler->advance(milliseconds(300));
  h.state->setLocalName("Studio Y");
  h.state->scheduleLocalIdentityChange();
  h.m.scheduler->advance(milliseconds(399));
  EXPECT_EQ(h.state->lastAppliedLocalNameIdentity(), "Studio A");
  h.m.scheduler->advance(milliseconds(1));
  EXPECT_EQ(h.state->lastAppliedLocalNameIdentity(), "Studio Y");
  EXPECT_FALSE(h.state->localIdentityChangePending());

  h.state->setLocalName("Studio W");
  h.state->scheduleLocalIdentityChange();
  h.state->setLocalName("Studio V");
  h.state->applyLocalIdentityChangeNow();
  EXPECT_FALSE(h.state->localIdentityChangePending());
  // Discards the line of the immediate refresh; the second that follows outlasts the 0.4 s delay,
  // so a leftover task would have run by then.
  h.m.newLines("Bridge");
  h.m.scheduler->advance(milliseconds(1000));
  EXPECT_EQ(h.state->lastAppliedLocalNameIdentity(), "Studio V");
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
}

}  // namespace
}  // namespace ardvex::app::test

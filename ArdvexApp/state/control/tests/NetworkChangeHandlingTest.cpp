#include <gtest/gtest.h>

#include <algorithm>

#include "ArdvexApp/state/control/tests/RecoveryTestSupport.h"

namespace ardvex::app::test {
namespace {

using std::chrono::milliseconds;

const std::string kRefreshed = "Network configuration changed; interfaces refreshed";

// A running state (one row at 127.0.0.3:40000) whose interfaces, pinned
// choice and routes a test sets; it counts the connect cycles a handling
// starts.
struct NetworkHarness : RecoveryHarness {
  NetworkHarness() { state->setEngineEnabled(true); }
  void setInterfaces(std::vector<platform::InterfaceAddressRecord> records) {
    m.interfaces->records = std::move(records);
  }
  void pin(const std::string& name) {
    state->refreshNetworkInterfaces();
    state->setSelectedNetworkInterfaceID(name);
    ASSERT_TRUE(state->selectedNetworkInterface());
  }
  // The Bridge lines of one handling (the scan's own line left out), and
  // whether it restarted the transport.
  struct Outcome {
    std::vector<std::string> lines;
    bool restarted = false;
    bool audioKept = false;
  };
  Outcome handle() {
    m.newLines("Bridge");
    m.newLines("RuntimeAudit");
    asked.clear();
    state->handleNetworkChange();
    Outcome o;
    for (auto& line : m.newLines("Bridge")) {
      if (!line.starts_with("Network interfaces: ")) o.lines.push_back(std::move(line));
    }
    for (const auto& line : m.newLines("RuntimeAudit")) {
      if (line.starts_with("event=engine-start ")) o.restarted = true;
      if (line.starts_with("event=engine-disconnect ")) o.audioKept = line.ends_with("preserveAudio=true");
    }
    return o;
  }
  bool has(const Outcome& o, const std::string& line) {
    return std::find(o.lines.begin(), o.lines.end(), line) != o.lines.end();
  }
};

TEST(NetworkChangeHandlingTest, AnswersABurstOnceHalfASecondAfterItsLastReport) {
  NetworkHarness h;
  h.m.newLines("Bridge");
  // The monitor's report hops to the GUI thread and starts the debounce.
  h.m.pathMonitor->report(platform::NetworkPath{platform::NetworkPathStatus::satisfied, {}, {}});
  h.m.pathMonitor->report(platform::NetworkPath{platform::NetworkPathStatus::unsatisfied, {}, {}});
  h.state->deliverThreadEvents();
  EXPECT_TRUE(h.state->networkChangePending());
  for (int i = 0; i < 4; ++i) {
    h.m.scheduler->advance(milliseconds(100));
    h.state->onNetworkChangeTask();
  }
  h.m.scheduler->advance(milliseconds(499));
  auto lines = h.m.newLines("Bridge");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefreshed), 0);
  h.m.scheduler->advance(milliseconds(1));
  lines = h.m.newLines("Bridge");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefreshed), 1);
  EXPECT_FALSE(h.state->networkChangePending());
  h.m.scheduler->advance(milliseconds(2000));
  lines = h.m.newLines("Bridge");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefreshed), 0);
}

// A pinned interface: kept while it stays with its address, a restart on
// it when the address moves, and the "Any" rule once it is gone.
TEST(NetworkChangeHandlingTest, PinnedInterfaceKeepsTheConnectionUnlessItsAddressChanged) {
  // Pinned to "lo" so that the restart can bind where the record says.
  const auto en0 = ipv4Record("lo", "127.0.0.2", "255.0.0.0");
  const auto en0Moved = ipv4Record("lo", "127.0.0.4", "255.0.0.0");
  const auto en1 = ipv4Record("en1", "127.0.0.5", "255.0.0.0");
  struct Case {
    const char* name;
    bool engineEnabled;
    std::vector<platform::InterfaceAddressRecord> after;
    std::string firstLine;
    bool restarted;
    std::optional<std::string> selection;
  };
  const std::vector<Case> cases = {
      {"engine off", false, {en0}, kRefreshed, false, "lo"},
      {"another interface came", true, {en0, en1}, kRefreshed + " (list changed)", false, "lo"},
      {"the pinned address moved", true, {en0Moved}, kRefreshed, true, "lo"},
      {"the pinned interface went", true, {en1}, kRefreshed + " (list changed) (selection changed)", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkHarness h;
    h.setInterfaces({en0});
    h.pin("lo");
    h.state->setEngineEnabled(c.engineEnabled);
    h.setInterfaces(c.after);
    const auto o = h.handle();
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines[0], c.firstLine);
    EXPECT_EQ(o.restarted, c.restarted);
    EXPECT_EQ(h.state->selectedNetworkInterfaceID(), c.selection);
    const auto pinned = h.state->selectedNetworkInterface();
    if (!c.engineEnabled) {
      EXPECT_EQ(o.lines.size(), 1u);
      EXPECT_EQ(h.state->statusText(), "Network interfaces refreshed");
    } else if (c.restarted) {
      ASSERT_TRUE(pinned);
      const std::string text = "Network changed; restarting UDP on " + pinned->displayName() + "...";
      EXPECT_TRUE(h.has(o, text));
      EXPECT_TRUE(o.audioKept);
      EXPECT_EQ(h.state->transport().configuration().bindHost, "127.0.0.4");
    } else if (pinned) {
      EXPECT_TRUE(h.has(o, "Pinned interface " + pinned->displayName() + " unaffected \u2014 connection preserved"));
    } else {
      EXPECT_TRUE(h.has(o, "Network change on Any: every active peer still reachable \u2014 connection preserved"));
    }
  }
}

// "Any": the connection stays only while every active peer with a numeric
// address (IPv6 too) still has a route; host names are never tested, and
// without a tested peer the transport restarts.
TEST(NetworkChangeHandlingTest, AnyKeepsTheConnectionWhileEveryNumericPeerIsRoutable) {
  struct Peer {
    std::string host;
    std::string port;
    bool active = true;
  };
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::vector<std::string> unroutable;
    std::vector<std::string> asked;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"an address and a host name", {{"127.0.0.3", "40000"}, {"localhost", "40001"}}, {}, {"127.0.0.3 40000"}, false},
      {"an IPv6 peer", {{"fe80::1", "5000"}}, {}, {"fe80::1 5000"}, false},
      {"only host names", {{"localhost", "40000"}}, {}, {}, true},
      {"no active row", {{"127.0.0.3", "40000", false}}, {}, {}, true},
      {"the first without a route ends the check",
       {{"127.0.0.3", "40000"}, {"127.0.0.6", "40000"}},
       {"127.0.0.3"},
       {"127.0.0.3 40000"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkHarness h;
    std::vector<ArdvexConnection> rows;
    for (const auto& peer : c.peers) {
      ArdvexConnection row;
      row.name = peer.host;
      row.host = peer.host;
      row.port = peer.port;
      row.receiveEnabled = row.transmitEnabled = peer.active;
      rows.push_back(row);
    }
    h.state->setConnections(rows);
    h.unroutable = c.unroutable;
    const auto o = h.handle();
    EXPECT_EQ(h.asked, c.asked);
    EXPECT_EQ(o.restarted, c.restarted);
    EXPECT_EQ(h.has(o, "Network changed; restarting UDP on Any..."), c.restarted);
    EXPECT_EQ(h.has(o, "Network change on Any: every active peer still reachable \u2014 connection preserved"),
              !c.restarted);
  }
}

// The restart keeps the audio engine and the learnt peer streams, and the
// late "disconnected" report of its own stop undoes nothing of the new
// cycle; an invalid port stops it after the disconnect.
TEST(NetworkChangeHandlingTest, RestartKeepsLearntStreamsAndIgnoresItsOwnStopReport) {
  NetworkHarness h;
  h.unroutable = {"127.0.0.3"};
  h.state->runtimeTables().connectionStreamIDs[0x0B0B0B0B] = h.id;
  h.state->setSelectedConnectionID(h.id);
  const auto o = h.handle();
  ASSERT_TRUE(o.restarted);
  EXPECT_TRUE(o.audioKept);
  EXPECT_EQ(h.state->runtimeTables().connectionStreamIDs.at(0x0B0B0B0B), h.id);
  h.state->deliverThreadEvents();
  h.m.scheduler->advance(milliseconds(1500));
  h.state->deliverThreadEvents();
  const auto lines = h.m.newLines("Bridge");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Transport disconnected"), 0);
  EXPECT_FALSE(h.state->reconnectTaskPending());
  EXPECT_EQ(h.state->route(), BridgeRoute::checking);
  EXPECT_EQ(h.row().statusReason, "Waiting for handshake");

  h.state->setUdpListenPort("70000");
  h.m.ui->alerts.clear();
  const auto blocked = h.handle();
  EXPECT_FALSE(blocked.restarted);
  EXPECT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::idle);
}

}  // namespace
}  // namespace ardvex::app::test

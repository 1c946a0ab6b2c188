// The connection list as the user edits it, and what a connection learnt at
// run time: texts exact, runtime consequences seen through the transport,
// the audit and the operations still to come.

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"

namespace ardvex::app {
namespace {

using test::TestMachine;
namespace fs = std::filesystem;

// Runs a real BridgeAppState on the fake platform of TestMachine and watches it from outside. A
// test stores rows, applies an edit, then reads the rows, the runtime tables, the fake alerts and
// the log lines. Log lines are taken with newLines, which hands out what was written since the
// last call, so a discarded call serves to start afresh. Counters such as configurationWrites and
// fullRouteUpdates keep rising, so tests note the value before an action and compare with it
// afterwards.
class BridgeAppStateConnectionsTest : public ::testing::Test {
 protected:
  // The order matters: the probe and the filter callback are in place before the first route
  // update, and both logs are drained last, so lines written during setup do not show up in a
  // test's expectations.
  void SetUp() override {
    state_ = std::make_unique<BridgeAppState>(m_.platform());
    state_->setPendingOperationProbeForTesting([this](const std::string& op) { calls_.push_back(op); });
    // Returns empty filter sets and just counts the call, so a test can tell that filters were
    // refreshed without depending on their content.
    state_->setAudioFilterSetsForTesting([this] {
      ++filterRefreshes_;
      return BridgeAppState::AudioFilterSets{};
    });
    // The engine has had the (empty) routes once: a later full update of
    // an unchanged state writes no audit record of its own.
    state_->updateAudioRoutes();
    m_.newLines("Bridge");
    m_.newLines("RuntimeAudit");
  }

  // One enabled row "Studio" at 192.0.2.7, selected, instead of the default.
  ArdvexConnection studio() {
    ArdvexConnection row;
    row.name = "Studio";
    row.host = "192.0.2.7";
    row.port = "";
    row.enabled = true;
    state_->setConnections({row});
    state_->setSelectedConnectionID(row.id);
    // Operations reported while the row was being stored are dropped, so takeCalls later shows
    // just what the test itself caused.
    calls_.clear();
    return row;
  }
  // Leaves calls_ empty after handing over its content, so a second call reports only operations
  // that came in between.
  std::vector<std::string> takeCalls() { return std::exchange(calls_, {}); }
  // Full route updates the engine was handed. After resetLastAppliedRouteCaches
  // each call of updateAudioRoutes is one more.
  int64_t fullRouteUpdates() { return state_->audioEngine().audioRouteUpdateCount(); }
  int configurationWrites() { return test::fakeSettings(m_).writeCount(kConfigurationSettingsKey); }

  // Declared before state_, so it is destroyed after it: the platform handed to BridgeAppState in
  // SetUp outlives the state that uses it.
  TestMachine m_;
  std::unique_ptr<BridgeAppState> state_;
  std::vector<std::string> calls_;
  // Not reset between steps of a test; an expectation of 1 covers everything since SetUp.
  int filterRefreshes_ = 0;
};

// With automatic latency on, the new row copies the largest buffer among the enabled rows: of 40,
// 500 and a disabled 2000 it takes 500. The new row itself starts disabled but selected.
TEST_F(BridgeAppStateConnectionsTest, AddTakesTheLargestBufferWhileLatencyIsAutomatic) {
  ArdvexConnection a;
  a.receiveAudioBufferMs = 40;
  ArdvexConnection b;
  b.receiveAudioBufferMs = 500;
  ArdvexConnection off;
  off.receiveAudioBufferMs = 2000;
  off.enabled = false;
  state_->setConnections({a, b, off});
  state_->setAutomaticLatencyAdjustmentEnabled(true);
  state_->addConnection();
  ASSERT_EQ(state_->connections().size(), 4u);
  const auto& added = state_->connections().back();
  EXPECT_EQ(added.receiveAudioBufferMs, 500);
  EXPECT_EQ(state_->selectedConnectionID(), added.id);
  EXPECT_FALSE(added.enabled);
  EXPECT_EQ(added.statusReason, "Not connected");

  // Automatic latency is still on here, but the one row is disabled, so there is no buffer to copy
  // and the new row gets 80.
  state_->setConnections({off});
  state_->addConnection();
  EXPECT_EQ(state_->connections().back().receiveAudioBufferMs, 80);
  // With automatic latency off, the enabled row's 500 is ignored and the new row gets 80 again.
  state_->setAutomaticLatencyAdjustmentEnabled(false);
  state_->setConnections({b});
  state_->addConnection();
  EXPECT_EQ(state_->connections().back().receiveAudioBufferMs, 80);
}

// No answer is queued for the alert, and the fake then behaves as if Cancel had been chosen, so
// each case can check the text and that the row survived.
TEST_F(BridgeAppStateConnectionsTest, RemovalAsksByNameThenHostThenNeither) {
  struct Case {
    const char* name;
    const char* host;
    const char* message;
  };
  // Blanks decide only whether a name counts as missing; the text itself is shown as typed. The
  // name of a blank and a tab falls through to the host, which keeps its trailing blank inside the
  // quotes.
  const Case cases[] = {
      {"Studio", "192.0.2.7", "This will remove 'Studio' from Ardvex."},
      {" \t", "192.0.2.7 ", "This will remove '192.0.2.7 ' from Ardvex."},
      {"", "", "This will remove the selected Connection from Ardvex."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ArdvexConnection row;
    row.name = c.name;
    row.host = c.host;
    state_->setConnections({row});
    state_->setSelectedConnectionID(row.id);
    // The alert list grows across cases, and each case expects exactly one entry.
    m_.ui->alerts.clear();
    state_->removeSelectedConnection();
    ASSERT_EQ(m_.ui->alerts.size(), 1u);
    EXPECT_EQ(m_.ui->alerts[0].title, "Remove Connection?");
    EXPECT_EQ(m_.ui->alerts[0].message, c.message);
    EXPECT_EQ(m_.ui->alerts[0].buttons, (std::vector<std::string>{"Cancel", "Remove"}));
    EXPECT_EQ(state_->connections().size(), 1u) << "Cancel (and Return) removes nothing";
  }
}

// Both rows are given runtime data, so the checks can tell a purge of the removed row from one
// that clears too much. The fields without a connection id, such as the channel labels, mirror the
// selected row and must move to the row that is selected next.
TEST_F(BridgeAppStateConnectionsTest, RemovingTheSelectedRowForgetsItAndMirrorsTheFirstRemaining) {
  ArdvexConnection first;
  first.name = "First";
  ArdvexConnection gone;
  gone.name = "Gone";
  state_->setConnections({first, gone});
  state_->setSelectedConnectionID(gone.id);
  // A reference, not a copy: the checks after the removal read the live tables through it.
  auto& tables = state_->runtimeTables();
  tables.receiveChannelLabelsByConnectionID[first.id] = {{1, "Left"}};
  tables.connectionStats[gone.id].receiveChannelCount = 2;
  // This table runs from stream to connection, the other way round from localConnectionStreamIDs,
  // so the removed row must be found here by value and not by key.
  tables.connectionStreamIDs[99] = gone.id;
  tables.localConnectionStreamIDs[gone.id] = 5;
  tables.localConnectionStreamIDs[first.id] = 6;
  state_->setReceiveChannelLabels({{1, "Gone's"}});
  const std::string goneText = gone.id.uuidString();
  // Crosspoints are keyed by text that begins with the row's id. Each row has one, so exactly one
  // must remain.
  state_->setReceiveCrosspoints({{goneText + ":1->1", ReceiveCrosspoint{goneText, 1, 1, 10}},
                                 {first.id.uuidString() + ":1->1", ReceiveCrosspoint{first.id.uuidString(), 1, 1, 10}}});
  // A route from an input into the row about to go. It has to vanish with its destination, or it
  // would point at a connection that no longer exists.
  state_->bridgeRouting().toggleRoute({devices::InternalAudioEndpoint::Kind::coreAudioInput, "in", "In", 1},
                                      {devices::InternalAudioEndpoint::Kind::connectionOutput,
                                       BridgeAppState::connectionRouteID(gone.id), "Gone", 1});
  m_.secrets->write("connection/" + goneText, "pw");
  state_->udpMatchState().clientIDs[gone.id] = "registered";
  state_->setConnectionState(ConnectionState::connected);
  // Buttons are numbered from kFirstButtonResponse in the order shown, so adding 1 picks the
  // second one, "Remove".
  m_.ui->alertAnswers.push_back({platform::UiServices::kFirstButtonResponse + 1, std::nullopt});
  calls_.clear();
  const int writes = configurationWrites();
  // Without this, a route update that finds nothing changed would not have to reach the engine,
  // and the count compared below would prove nothing.
  state_->resetLastAppliedRouteCaches();
  const int64_t routeUpdates = fullRouteUpdates();

  state_->removeSelectedConnection();
  ASSERT_EQ(state_->connections().size(), 1u);
  EXPECT_EQ(state_->selectedConnectionID(), first.id);
  EXPECT_EQ(state_->receiveChannelLabels(), (PeerChannelLabels{{1, "Left"}}));
  EXPECT_FALSE(tables.connectionStats.contains(gone.id));
  EXPECT_FALSE(tables.connectionStreamIDs.contains(99));
  EXPECT_FALSE(tables.localConnectionStreamIDs.contains(gone.id));
  EXPECT_TRUE(tables.localConnectionStreamIDs.contains(first.id));
  EXPECT_EQ(state_->receiveCrosspoints().size(), 1u);
  EXPECT_TRUE(state_->bridgeRouting().routes().empty());
  // The password is kept in the secret store under "connection/" and the row's id, apart from the
  // configuration, so removal has to delete it there as well.
  EXPECT_TRUE(m_.secrets->secrets().empty());
  EXPECT_EQ(filterRefreshes_, 1);
  EXPECT_EQ(configurationWrites(), writes + 1);
  // Its match stopped with notice: the registration is let go.
  EXPECT_FALSE(state_->udpMatchState().clientIDs.contains(gone.id));
  EXPECT_EQ(fullRouteUpdates(), routeUpdates + 1);

  // The only row: the purge clears the mirrors while it is still selected.
  state_->setReceiveChannelLabels({{2, "x"}});
  state_->setReceiveMeters(LevelArray(kMeterChannels, 0.5f));
  state_->setConnectionState(ConnectionState::idle);
  // Deletes without asking: no alert answer is queued any more, which for removeSelectedConnection
  // would mean Cancel, yet the row is gone.
  state_->deleteSelectedConnection();
  EXPECT_TRUE(state_->connections().empty());
  EXPECT_FALSE(state_->selectedConnectionID());
  EXPECT_TRUE(state_->receiveChannelLabels().empty());
  EXPECT_EQ(state_->receiveMeters(), LevelArray(kMeterChannels, 0.0f));
}

// Turning on UDP Match without the names it needs leaves it off and records the reason in the row.
// The alert appears only when the user has just asked for matching; a row that was already
// matching and loses its name is switched off quietly.
TEST_F(BridgeAppStateConnectionsTest, NameMatchingWithoutItsNamesIsSwitchedOff) {
  struct Case {
    const char* localName;
    const char* rowName;
    bool wasMatching;
    bool enabled;
    const char* issue;
    const char* alert;  // empty: none
  };
  // Names of blanks count as missing, and when both are missing one combined text is used. The
  // second case also has a disabled row, whose status becomes unknown where an enabled one becomes
  // disconnected.
  const Case cases[] = {
      {"", "Studio", false, true, "Local Name is required for UDP Match",
       "UDP Match needs your Local Ardvex Name. Open General \u2192 Local Ardvex Name and set it, then try again."},
      {" ", "", false, false, "Local Name and Ardvex Name are required for UDP Match",
       "UDP Match needs both your Local Ardvex Name (General) and this row's Ardvex Name. Set both, then try again."},
      {"Main", " ", false, true, "Ardvex Name is required for UDP Match",
       "UDP Match needs this row's Ardvex Name (the Name column). Fill it in, then try again."},
      // Clearing the name of a row already matching: switched off, no alert.
      {"Main", "", true, true, "Ardvex Name is required for UDP Match", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue);
    auto row = studio();
    row.enabled = c.enabled;
    row.udpMatchEnabled = c.wasMatching;
    state_->setConnections({row});
    state_->setLocalName(c.localName);
    m_.ui->alerts.clear();
    const int writes = configurationWrites();
    auto edited = row;
    edited.name = c.rowName;
    edited.udpMatchEnabled = true;
    // The row before the edit is passed along as well; its udpMatchEnabled is what separates a
    // fresh request, which alerts, from a row already matching.
    state_->applyConnectionChange(edited, row);
    const auto& now = state_->connections()[0];
    EXPECT_FALSE(now.udpMatchEnabled);
    EXPECT_EQ(now.statusReason, c.issue);
    EXPECT_EQ(now.status, c.enabled ? ArdvexConnectionStatus::disconnected : ArdvexConnectionStatus::unknown);
    if (*c.alert) {
      ASSERT_EQ(m_.ui->alerts.size(), 1u);
      EXPECT_EQ(m_.ui->alerts[0].title, "UDP Match Requires a Name");
      EXPECT_EQ(m_.ui->alerts[0].message, c.alert);
      EXPECT_EQ(m_.ui->alerts[0].buttons, std::vector<std::string>{"OK"});
    } else {
      EXPECT_TRUE(m_.ui->alerts.empty());
    }
    // The corrected row is saved once, although the requested match was refused.
    EXPECT_EQ(configurationWrites(), writes + 1);
    EXPECT_TRUE(m_.newLines("RuntimeAudit").empty()) << "no runtime consequence";
    EXPECT_TRUE(takeCalls().empty());
  }
}

// A new password counts as a change of identity too. While running it therefore brings the full
// set of consequences: routes, control message, filters and endpoint. Statistics and status stay,
// because the peer's address is the same.
TEST_F(BridgeAppStateConnectionsTest, PasswordOnlyEditWhileRunning) {
  auto row = studio();
  row.status = ArdvexConnectionStatus::subscribed;
  row.statusReason = "Connected";
  state_->setConnections({row});
  state_->runtimeTables().connectionStats[row.id].latencyMs = 4;
  state_->setConnectionState(ConnectionState::connected);
  auto edited = row;
  edited.password = " Secret ";
  state_->resetLastAppliedRouteCaches();
  const int64_t routeUpdates = fullRouteUpdates();
  // Put in place before the edit so that its absence afterwards shows that the old registration
  // was dropped.
  state_->udpMatchState().clientIDs[row.id] = "registered";
  state_->applyConnectionChange(edited);

  EXPECT_EQ(m_.newLines("RuntimeAudit"),
            std::vector<std::string>{"event=connection-runtime-change connection=Studio changes=password,identity "
                                     "running=true routeUpdate=full control=true filters=true endpointActivation=true"});
  EXPECT_EQ(m_.systemLines.back(),
            "runtime audit event=connection-runtime-change  connection=Studio changes=password,identity running=true "
            "routeUpdate=full control=true filters=true endpointActivation=true");
  EXPECT_FALSE(state_->udpMatchState().clientIDs.contains(row.id));  // stopped with notice
  EXPECT_EQ(fullRouteUpdates(), routeUpdates + 1);
  // One control message went out: one sequence number used.
  EXPECT_EQ(state_->runtimeTables().controlHandshakeSequenceByConnectionID.at(row.id), 1u);
  EXPECT_EQ(filterRefreshes_, 1);
  // The direct endpoint went to the transport, on the default port.
  state_->transport().drainQueue();
  EXPECT_EQ(state_->transport().endpointKeys(), std::vector<std::string>{"192.0.2.7:32102"});
  // A change of credentials alone purges nothing and keeps the status.
  EXPECT_TRUE(state_->runtimeTables().connectionStats.contains(row.id));
  EXPECT_EQ(state_->connections()[0].status, ArdvexConnectionStatus::subscribed);
  // Blanks around the password are cut off before it is stored: " Secret " becomes "Secret".
  EXPECT_EQ(state_->connections()[0].password, "Secret");

  // Only the letter case and blanks differ: no credential change at all.
  edited = state_->connections()[0];
  auto again = edited;
  again.password = "SECRET";
  state_->applyConnectionChange(again);
  EXPECT_TRUE(m_.newLines("RuntimeAudit").empty());
}

// The audit line names receive-buffers-only in each case, even when stopped. What differs is
// whether an update is left pending, so the test checks both.
TEST_F(BridgeAppStateConnectionsTest, ReceiveBufferEditsUpdateBuffersOnlyWhileRunning) {
  auto row = studio();
  state_->runtimeTables().connectionStats[row.id].latencyMs = 4;
  struct Case {
    const char* name;
    bool running;
    double buffer;
    bool automatic;
    bool buffersUpdate;  // a debounced receive-buffer update
  };
  const Case cases[] = {
      {"running, other buffer", true, 40, false, true},
      {"running, automatic switched", true, 80, true, true},
      {"stopped", false, 40, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the original row back, so each case is a real change from the same starting point.
    state_->setConnections({row});
    // The connecting state already counts as running for this purpose.
    state_->setConnectionState(c.running ? ConnectionState::connecting : ConnectionState::idle);
    auto edited = row;
    edited.receiveAudioBufferMs = c.buffer;
    edited.receiveBufferAutoEnabled = c.automatic;
    state_->applyConnectionChange(edited);
    auto audit = m_.newLines("RuntimeAudit");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_NE(audit[0].find(" changes=receive-buffer "), std::string::npos);
    EXPECT_NE(audit[0].find(" routeUpdate=receive-buffers-only control=false filters=false endpointActivation=false"),
              std::string::npos);
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_EQ(state_->realtimeReceiveRuntimeUpdatePending(), c.buffersUpdate);
    // The pending flush is for buffers alone and does not ask for the routes to be rebuilt.
    EXPECT_FALSE(state_->pendingReceiveRuntimeNeedsRoutes());
    EXPECT_EQ(filterRefreshes_, 0);
    EXPECT_TRUE(state_->runtimeTables().connectionStats.contains(row.id));
    // Let the flush run, so the next case starts with none pending.
    m_.scheduler->advance(BridgeAppState::kRealtimeRouteUpdateDebounce);
    m_.newLines("RuntimeAudit");
  }
}

// No connection state is set here, so the row is disabled while stopped. Routes are still updated
// and the peer is still told, and the old warning and traffic figures give way to those of a row
// that is off.
TEST_F(BridgeAppStateConnectionsTest, DisablingWhileStoppedStillUpdatesRoutes) {
  auto row = studio();
  row.status = ArdvexConnectionStatus::warning;
  row.txMbps = 2;
  state_->setConnections({row});
  auto edited = row;
  edited.enabled = false;
  state_->resetLastAppliedRouteCaches();
  const int64_t routeUpdates = fullRouteUpdates();
  state_->udpMatchState().clientIDs[row.id] = "registered";
  state_->applyConnectionChange(edited);
  EXPECT_FALSE(state_->udpMatchState().clientIDs.contains(row.id));  // stopped with notice
  EXPECT_EQ(fullRouteUpdates(), routeUpdates + 1);
  // Three disconnect notices went out, while the row was still enabled.
  EXPECT_EQ(state_->runtimeTables().controlHandshakeSequenceByConnectionID.at(row.id), 3u);
  const auto& now = state_->connections()[0];
  EXPECT_EQ(now.status, ArdvexConnectionStatus::unknown);
  EXPECT_EQ(now.statusReason, "Not connected");
  EXPECT_EQ(now.txMbps, 0);
}

// Host and port are compared in cleaned form, so a different spelling of the same endpoint purges
// nothing. A real change drops the statistics; the status then depends on running: validating
// until a new handshake, or unknown when stopped.
TEST_F(BridgeAppStateConnectionsTest, EndpointChangesPurgeAndWaitForTheHandshake) {
  struct Case {
    const char* name;
    bool running;
    std::string host;
    std::string port;
    bool purged;
    ArdvexConnectionStatus status;
    const char* reason;
  };
  const Case cases[] = {
      {"new host while running", true, "192.0.2.8", "", true, ArdvexConnectionStatus::validating,
       "Waiting for updated handshake"},
      {"new port while stopped", false, "192.0.2.7", "40000", true, ArdvexConnectionStatus::unknown,
       "Connection settings changed"},
      {"port written out as the default", true, "192.0.2.7", " 32102", false, ArdvexConnectionStatus::subscribed,
       "Connected"},
      {"host written as an address", true, " UDP://192.0.2.7:5 ", "", false, ArdvexConnectionStatus::subscribed,
       "Connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = studio();
    row.status = ArdvexConnectionStatus::subscribed;
    row.statusReason = "Connected";
    state_->setConnections({row});
    // Serves as a marker: if the entry is missing after the edit, the row was purged.
    state_->runtimeTables().connectionStats[row.id].latencyMs = 4;
    state_->setConnectionState(c.running ? ConnectionState::connected : ConnectionState::idle);
    auto edited = row;
    edited.host = c.host;
    edited.port = c.port;
    state_->applyConnectionChange(edited);
    EXPECT_EQ(!state_->runtimeTables().connectionStats.contains(row.id), c.purged);
    EXPECT_EQ(state_->connections()[0].status, c.status);
    EXPECT_EQ(state_->connections()[0].statusReason, c.reason);
  }
}

// A higher transmit latency is reached by doubling, one step per timer tick: 2.5 to 20 goes
// through 5 and 10. The table holds the intermediate value and loses its entry once the target is
// reached, when the row's own setting applies.
TEST_F(BridgeAppStateConnectionsTest, TransmitCadenceRamp) {
  auto row = studio();
  row.transmitLatencyMs = 2.5;
  state_->setConnections({row});
  const auto& ramps = state_->runtimeTables().effectiveTransmitLatencyMsByConnectionID;
  // Starts from the stored row each time, so an edit changes the latency alone and keeps what
  // earlier steps of the test did to the row.
  auto setLatency = [&](double ms) {
    auto edited = state_->connections()[0];
    edited.transmitLatencyMs = ms;
    state_->applyConnectionChange(edited);
  };
  // No value means no ramp entry for this row, which is different from a ramp at some latency.
  auto effective = [&]() -> std::optional<double> {
    auto it = ramps.find(row.id);
    return it == ramps.end() ? std::nullopt : std::optional<double>(it->second);
  };
  const std::string id = row.id.uuidString();

  // The first step is taken at once, before the clock moves: twice 2.5 is 5.
  setLatency(20);
  EXPECT_EQ(effective(), 5.0);
  auto audit = m_.newLines("RuntimeAudit");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1], "event=transmit-cadence-ramp-begin connection=" + id + " from=2.5 target=20.0 firstStep=5.0");
  // Each step is a full route update.
  const int64_t routeUpdates = fullRouteUpdates();
  // Cleared before each step, since each must count as its own full update; two steps give the +2
  // checked below.
  state_->resetLastAppliedRouteCaches();
  m_.scheduler->advance(std::chrono::milliseconds(60));
  EXPECT_EQ(effective(), 10.0);
  state_->resetLastAppliedRouteCaches();
  // Doubling 10 gives the target of 20, so this step removes the entry and ends the ramp.
  m_.scheduler->advance(std::chrono::milliseconds(60));
  EXPECT_EQ(effective(), std::nullopt);
  EXPECT_FALSE(state_->transmitCadenceRampRunning());
  EXPECT_EQ(fullRouteUpdates(), routeUpdates + 2);

  // No intermediate step: no ramp.
  for (double from : {5.0, 10.0}) {
    setLatency(from);
    setLatency(from * 2);
    EXPECT_EQ(effective(), std::nullopt);
  }

  // Lowering drops the ramp at once; raising again starts from where the
  // ramp is, not from the old setting.
  setLatency(2.5);
  setLatency(10);
  EXPECT_EQ(effective(), 5.0);
  setLatency(2.5);
  EXPECT_EQ(effective(), std::nullopt);
  setLatency(10);
  m_.newLines("RuntimeAudit");
  // The setting is 10 but the ramp has reached only 5. Counting from the ramp gives a first step
  // of 10; counting from the setting would land on 20 at once and begin no ramp.
  setLatency(20);
  EXPECT_EQ(effective(), 10.0);
  EXPECT_EQ(m_.newLines("RuntimeAudit").back(),
            "event=transmit-cadence-ramp-begin connection=" + id + " from=5.0 target=20.0 firstStep=10.0");

  // Disabling the row ends its ramp at the next step; so does removing it.
  auto off = state_->connections()[0];
  off.enabled = false;
  state_->applyConnectionChange(off);
  m_.scheduler->advance(std::chrono::milliseconds(60));
  EXPECT_EQ(effective(), std::nullopt);
  auto on = state_->connections()[0];
  on.enabled = true;
  on.transmitLatencyMs = 2.5;
  // Stored directly and not applied as an edit, which brings the row back at 2.5 without starting
  // a ramp; the next edit does that.
  state_->setConnections({on});
  setLatency(20);
  EXPECT_EQ(effective(), 5.0);
  state_->setConnections({});
  m_.scheduler->advance(std::chrono::milliseconds(60));
  EXPECT_EQ(effective(), std::nullopt);
  // The entry goes at the first tick after the row has vanished; the timer is expected to have
  // stopped after one more.
  m_.scheduler->advance(std::chrono::milliseconds(60));
  EXPECT_FALSE(state_->transmitCadenceRampRunning());
}

// Two ways of forgetting runtime data, a reset of the row and switching receive off, each with its
// own set of values that must survive.
TEST_F(BridgeAppStateConnectionsTest, RuntimeResetsKeepWhatTheyShould) {
  auto row = studio();
  auto& tables = state_->runtimeTables();
  state_->setReceiveChannelCounts({{row.id, 8}});
  tables.receiveMetersByConnectionID[row.id] = LevelArray(2, 0.5f);
  tables.outstandingLinkProbeTimestampsByConnectionID[row.id] = {1.0};
  state_->setLatencyMs(12);
  // The flag keeps the known channel count of 8 through the reset, while meters, outstanding
  // probes and the shown latency are cleared. With false, below, the count goes as well, but the
  // statistics entry remains with a count of 0.
  state_->resetConnectionRuntime(row.id, true);
  EXPECT_EQ(tables.connectionStats.at(row.id).receiveChannelCount, 8);
  EXPECT_EQ(state_->receiveChannelCounts().at(row.id), 8);
  EXPECT_FALSE(tables.receiveMetersByConnectionID.contains(row.id));
  EXPECT_FALSE(tables.outstandingLinkProbeTimestampsByConnectionID.contains(row.id));
  EXPECT_EQ(state_->latencyMs(), 0);
  state_->resetConnectionRuntime(row.id, false);
  EXPECT_FALSE(state_->receiveChannelCounts().contains(row.id));
  EXPECT_EQ(tables.connectionStats.at(row.id).receiveChannelCount, 0);

  // Switching receive off keeps the statistics but their receive latencies.
  auto& stats = tables.connectionStats[row.id];
  stats.latencyMs = 3;
  stats.latencyInitialized = true;
  stats.measuredReceiveAudioLatencyMs = 20;
  stats.measuredReceiveAudioLatencyInitialized = true;
  state_->setLatencyMs(3);
  auto rows = state_->connections();
  rows[0].rxMbps = 1;
  rows[0].txMbps = 2;
  state_->setConnections(rows);
  auto edited = rows[0];
  // Receiving stops, so the receive rate and the measured audio latency lose their meaning. The
  // transmit rate and the link latency of 3 do not depend on it and stay.
  edited.receiveEnabled = false;
  state_->applyConnectionChange(edited);
  EXPECT_EQ(state_->connections()[0].rxMbps, 0);
  EXPECT_EQ(state_->connections()[0].txMbps, 2);
  EXPECT_EQ(tables.connectionStats.at(row.id).latencyMs, 3);
  EXPECT_FALSE(tables.connectionStats.at(row.id).measuredReceiveAudioLatencyInitialized);
  EXPECT_EQ(state_->latencyMs(), 3);
}

// Works on the row passed in, which is not stored in the list. A usable row puts one endpoint into
// the transport and logs nothing; an unusable one adds no endpoint and logs why it was skipped.
TEST_F(BridgeAppStateConnectionsTest, DirectEndpointActivation) {
  struct Case {
    const char* name;
    const char* host;
    const char* port;
    std::optional<std::string> endpoint;
    std::optional<std::string> line;
  };
  // The port field wins over a port written in the host: ":7" is ignored for 40000. A row without
  // a name is called "Connection", hence the doubled word in the third case.
  const Case cases[] = {
      {"Studio", "192.0.2.7", "", "192.0.2.7:32102", std::nullopt},
      {"Studio", " udp://192.0.2.9:7 ", "40000", "192.0.2.9:40000", std::nullopt},
      {"", "192.0.2.7", "0", std::nullopt, "Connection Connection skipped: Invalid UDP Port"},
      {"Studio", "192.0.2.7", "12a", std::nullopt, "Connection Studio skipped: Invalid UDP Port"},
      {"Studio", "  ", "", std::nullopt, "Connection Studio skipped: Ardvex IP is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "|" + c.port);
    // Stopping drops the endpoints of the case before, so the keys read below belong to this case
    // alone.
    state_->transport().stop();
    ArdvexConnection row;
    row.name = c.name;
    row.host = c.host;
    row.port = c.port;
    state_->activateDirectEndpoint(row);
    state_->transport().drainQueue();
    auto keys = state_->transport().endpointKeys();
    EXPECT_EQ(keys, c.endpoint ? std::vector<std::string>{*c.endpoint} : std::vector<std::string>{});
    auto lines = m_.newLines("Bridge");
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
  }
}

// Blank text means the default port. A plus sign and a trailing line break are accepted, while 0,
// 65536, a minus sign and trailing letters are refused, so a valid port lies between 1 and 65535.
TEST_F(BridgeAppStateConnectionsTest, ValidatedListenPort) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {{"", 32102}, {" \n", 32102}, {"+8000", 8000}, {"8000\n", 8000},
                        {"0", std::nullopt}, {"65536", std::nullopt}, {"12a", std::nullopt}, {"-5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A known text, so that a valid port can be seen to leave the status alone and an invalid one
    // to replace it.
    state_->setStatusText("Ready");
    state_->setUdpListenPort(c.text);
    m_.ui->alerts.clear();
    EXPECT_EQ(state_->validatedUDPListenPort(true), c.port);
    if (c.port) {
      EXPECT_EQ(state_->statusText(), "Ready");
      EXPECT_TRUE(m_.ui->alerts.empty());
      EXPECT_TRUE(m_.newLines("Bridge").empty());
    } else {
      EXPECT_EQ(state_->statusText(), "Invalid UDP Port.");
      EXPECT_EQ(m_.newLines("Bridge"), std::vector<std::string>{"UDP listen port invalid: " + std::string(c.text)});
      ASSERT_EQ(m_.ui->alerts.size(), 1u);
      EXPECT_EQ(m_.ui->alerts[0].title, "UDP Port");
      EXPECT_EQ(m_.ui->alerts[0].message, "Invalid UDP Port.");
      m_.ui->alerts.clear();
      // With false the port is still refused, but no alert is shown.
      EXPECT_FALSE(state_->validatedUDPListenPort(false));
      EXPECT_TRUE(m_.ui->alerts.empty());
      m_.newLines("Bridge");
    }
  }
  // The effective port is read without that range check: " 0 " gives 0, where
  // validatedUDPListenPort would refuse it.
  state_->setUdpListenPort(" 0 ");
  EXPECT_EQ(state_->effectiveUDPListenPort(), 0);
}

// A selected interface that is missing from the next refresh is deselected in memory, but the
// refresh itself does not write the configuration.
TEST_F(BridgeAppStateConnectionsTest, InterfaceRefreshForgetsAVanishedSelection) {
  auto record = [](const char* name, const char* address) {
    platform::InterfaceAddressRecord r;
    r.name = name;
    r.flags = IFF_UP;
    r.family = AF_INET;
    r.address = address;
    return r;
  };
  m_.interfaces->records = std::vector{record("eth0", "192.0.2.20"), record("wlan0", "192.0.2.30")};
  // Only wlan0 has a device entry, which supplies its longer label with "Wi-Fi". For eth0 the
  // interface name fills that place, so it appears twice in the log line.
  m_.interfaces->devices = {{"wlan0", platform::InterfaceDevice{1, true, "wlan", "", ""}}};
  state_->setSelectedNetworkInterfaceID("wlan0");
  state_->refreshNetworkInterfaces();
  EXPECT_EQ(state_->selectedNetworkInterfaceID(), "wlan0");
  EXPECT_EQ(m_.newLines("Bridge"),
            std::vector<std::string>{"Network interfaces: eth0 \u00b7 eth0 \u00b7 192.0.2.20, Network Interface \u00b7 "
                                     "Wi-Fi \u00b7 wlan0 \u00b7 192.0.2.30"});
  const int writes = configurationWrites();
  m_.interfaces->records = std::vector{record("eth0", "192.0.2.20")};
  state_->refreshNetworkInterfaces();
  EXPECT_FALSE(state_->selectedNetworkInterfaceID());
  EXPECT_EQ(configurationWrites(), writes) << "forgotten, not saved";
}

// Each of the four editing calls beeps once and stops there. The absence of an alert shows that
// removal checks the lock before it asks for confirmation.
TEST_F(BridgeAppStateConnectionsTest, ALockedInterfaceOnlyBeeps) {
  auto row = studio();
  state_->setIsUILocked(true);
  const int writes = configurationWrites();
  auto edited = row;
  edited.name = "Other";
  state_->addConnection();
  state_->removeSelectedConnection();
  state_->stageConnectionEdit(edited);
  state_->applyConnectionChange(edited);
  EXPECT_EQ(m_.ui->beeps, 4);
  EXPECT_EQ(state_->connections(), ConnectionList{row});
  EXPECT_TRUE(m_.ui->alerts.empty());
  EXPECT_EQ(configurationWrites(), writes);

  // Unlocked, a staged edit is stored with its issue but neither saved nor
  // acted on.
  state_->setIsUILocked(false);
  edited.udpMatchEnabled = true;
  // No local name was set in this test, so asking for a match yields the issue text. Staging
  // stores it without the alert and the save that applyConnectionChange would bring.
  state_->stageConnectionEdit(edited);
  EXPECT_EQ(state_->connections()[0].name, "Other");
  EXPECT_EQ(state_->connections()[0].configIssue, "Local Name is required for UDP Match");
  EXPECT_EQ(configurationWrites(), writes);
  EXPECT_TRUE(takeCalls().empty());
}

}  // namespace
}  // namespace ardvex::app

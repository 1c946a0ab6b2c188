/*
 * Checks the rules that decide whether a control message is accepted, which row it belongs to and
 * what it changes in that row's state. Most tests call one rule directly on an idle state, seed
 * the runtime tables it reads and then inspect the tables and return values. Many tables hold
 * steps that build on each other, so their order matters. Time is moved by hand through the
 * scheduler, which lets the limits be tested exactly at their edges.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Status = ArdvexConnectionStatus;

// Builds a valid message first and then overwrites the handshake fields, so that a missing nonce
// or one of the wrong length reaches the replay check without having to pass through make().
wire::NativeControlMessage replayMessage(std::optional<std::vector<uint8_t>> nonce, uint64_t issued, uint64_t sequence) {
  wire::NativeControlMessage::Fields f;
  f.handshakeNonce = std::vector<uint8_t>(32, 1);
  auto m = *wire::NativeControlMessage::make(f);
  m.handshakeNonce = std::move(nonce);
  m.handshakeIssuedAtMilliseconds = issued;
  m.handshakeSequence = sequence;
  return m;
}

// The steps share one window for one row, so each result depends on those before it. Within a
// nonce, a sequence is accepted once and may arrive late: 4 passes after 5. After 69 the window no
// longer reaches 5, as 69 - 5 = 64. Another nonce replaces the window only if it was issued later
// than the current one.
TEST(ControlRulesTest, PeerReplayWindow) {
  IdleHarness h;
  const Uuid id = Uuid::random();
  const std::vector<uint8_t> first(32, 7), second(32, 8);
  struct Step {
    std::optional<std::vector<uint8_t>> nonce;
    uint64_t issued;
    uint64_t sequence;
    bool accepted;
  } steps[] = {
      {std::vector<uint8_t>(31, 7), 1000, 5, false},
      {std::vector<uint8_t>(33, 7), 1000, 5, false},
      {std::nullopt, 1000, 5, false},
      {first, 1000, 5, true},
      {first, 1000, 5, false},
      {first, 1000, 4, true},
      {first, 1000, 4, false},
      {first, 1000, 69, true},
      {first, 1000, 5, false},  // 64 behind
      {first, 1000, 70, true},  // a refusal left the window as it was
      {second, 1000, 0, false},  // a new nonce issued no later
      {second, 1001, 0, true},   // one millisecond later: a fresh window
      {second, 1001, 1, true},
      {first, 1001, 71, false},  // back to the old nonce, issued no later
  };
  auto& states = h.state->runtimeTables().peerControlReplayByConnectionID;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    EXPECT_EQ(h.state->acceptPeerControlReplay(replayMessage(s.nonce, s.issued, s.sequence), id), s.accepted);
    // The first three steps have nonces of 31 and 33 bytes and none at all. They must not create
    // an entry, since the first valid message is to find no window.
    if (i < 3) {
      EXPECT_FALSE(states.contains(id)) << "refused without an entry";
    }
  }
  // The last step was refused, so the entry still belongs to the second nonce.
  EXPECT_EQ(states.at(id).nonce, second);
  EXPECT_EQ(states.at(id).newestIssuedAtMilliseconds, 1001u);
}

TEST(ControlRulesTest, HostAndEndpointTexts) {
  // A key needs both a host and a port that fits 16 bits: 0 is accepted, 70000 is not. Brackets
  // around an IPv6 host are removed in the result.
  const std::pair<const char*, std::optional<SplitEndpoint>> splits[] = {
      {"10.0.0.5:32102", SplitEndpoint{"10.0.0.5", 32102}},
      {"10.0.0.5:0", SplitEndpoint{"10.0.0.5", 0}},
      {"10.0.0.5", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {"10.0.0.5:70000", std::nullopt},
      {"localhost:32102", SplitEndpoint{"localhost", 32102}},
      {"[fe80::1]:5000", SplitEndpoint{"fe80::1", 5000}},
      {"[fe80::1]", std::nullopt},
      {"[]:5000", std::nullopt},
  };
  for (const auto& [key, split] : splits) {
    SCOPED_TRACE(key);
    EXPECT_EQ(splitEndpointKey(key), split);
  }
  const std::pair<const char*, bool> privates[] = {
      {"10.1.2.3", true},     {"127.0.0.1", true},    {"169.254.0.9", true}, {"172.31.255.1", true},
      {"192.168.0.1", true},  {"172.32.0.1", false},  {"192.169.0.1", false}, {"10.1.2", false},
      {"fe80::1", false},     {"8.8.8.8", false},
      // Judged on the address: other spellings of one are that address, a
      // text that names none is none.
      {"::ffff:10.0.0.2", true}, {"0:0:0:0:0:ffff:7f00:1", true}, {"::ffff:8.8.8.8", false},
      {"10.999.0.1", false},  {"+10.0.0.1", false},
  };
  for (const auto& [text, isPrivate] : privates) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isPrivateIPv4Address(text), isPrivate);
  }
}

TEST(ControlRulesTest, IdentityMatch) {
  // Declared before the state because the resolver callback refers to it; locals are destroyed in
  // reverse order, so the counter outlives the state. It is atomic since lookups may run on
  // another thread.
  std::atomic<int> lookups{0};
  TestMachine m;
  BridgeAppStatePlatform p = m.platform();
  p.resolveHost = [&](const std::string& host) {
    ++lookups;
    return host == "studio.example" ? std::set<std::string>{"10.0.0.8"} : std::set<std::string>{};
  };
  BridgeAppState state(std::move(p));
  state.setLocalName("Studio A");
  // The default stream ID 1 is bound to no row, so the table cases are decided by name and address
  // alone.
  auto message = [](const std::string& name, uint32_t streamID = 1) {
    wire::NativeControlMessage::Fields f;
    f.streamName = name;
    f.streamID = streamID;
    return *wire::NativeControlMessage::make(f);
  };
  auto row = [](const std::string& name, const std::string& host, const std::string& port, bool match = false) {
    ArdvexConnection r;
    r.name = name;
    r.host = host;
    r.port = port;
    r.udpMatchEnabled = match;
    return r;
  };
  // Names are compared trimmed and without regard to case. A UDP Match row needs a name, and a
  // named direct row needs a host as well, but the address the message came from does not matter
  // for either. An unnamed direct row has only its address to go by, so host and port must both
  // agree, with a blank port read as 32102.
  struct Case {
    const char* what;
    ArdvexConnection row;
    std::string streamName;
    std::optional<std::string> endpoint;
    bool matches;
  } cases[] = {
      {"UDP Match, name with blanks", row(" Studio B ", "", "", true), "studio b", "203.0.113.1:9", true},
      {"UDP Match without a name", row("", "", "", true), "", "203.0.113.1:9", false},
      {"named direct row, any address", row("Studio B", "10.0.0.5", ""), "STUDIO B", "198.51.100.1:9", true},
      {"named direct row without host", row("Studio B", " ", ""), "Studio B", "10.0.0.5:32102", false},
      {"unnamed row, its address and default port", row("", "10.0.0.5", ""), "x", "10.0.0.5:32102", true},
      {"unnamed row, another port", row("", "10.0.0.5", ""), "x", "10.0.0.5:32103", false},
      {"unnamed row, no endpoint", row("", "10.0.0.5", ""), "x", std::nullopt, false},
      {"unnamed IPv6 row", row("", "fe80::1", "5000"), "x", "[fe80::1]:5000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(state.connectionMatchesControlMessage(c.row, message(c.streamName), c.endpoint), c.matches);
  }
  // A row bound to the stream matches whatever it is called now.
  auto renamed = row("Renamed", "10.0.0.5", "");
  // Neither the name nor an endpoint could match below, so the result rests on this binding.
  state.runtimeTables().connectionStreamIDs[42] = renamed.id;
  EXPECT_TRUE(state.connectionMatchesControlMessage(renamed, message("Studio B", 42), std::nullopt));

  // A host name: the first message finds no answer yet and starts the
  // lookup; the answer then stands for 30 s, however many messages come.
  auto named = row("", "studio.example", "40000");
  EXPECT_FALSE(state.connectionMatchesControlMessage(named, message("x"), "10.0.0.8:40000"));
  // Waits for the background lookup; without this the loop could run before the answer is there.
  state.hostAddressResolver().waitIdle();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(state.connectionMatchesControlMessage(named, message("x"), "10.0.0.8:40000"));
  }
  EXPECT_EQ(lookups.load(), 1);
  // The answer has now reached its 30 s age. The next call still matches on it and starts a new
  // lookup instead of waiting for one, which is why the count becomes 2 only after waitIdle().
  m.scheduler->advance(30000ms);
  EXPECT_TRUE(state.connectionMatchesControlMessage(named, message("x"), "10.0.0.8:40000")) << "the old answer serves";
  state.hostAddressResolver().waitIdle();
  EXPECT_EQ(lookups.load(), 2);
}

// A nullopt reason means the endpoint is acceptable. A direct row is held to its port and not to
// its host, while a UDP Match row is held to a known host and not to its port. Candidates are
// consulted first, then the learned endpoint.
TEST(ControlRulesTest, EndpointMismatchReasons) {
  IdleHarness h;
  auto direct = h.direct("Studio B", "10.0.0.5", "32102");
  auto blank = h.direct("Studio B", "", "");
  auto badPort = h.direct("Studio B", "10.0.0.5", "x");
  ArdvexConnection match;
  match.udpMatchEnabled = true;
  auto& tables = h.state->runtimeTables();
  // The unsplittable key is not counted, so the reason below speaks of 2 candidates and not 3.
  tables.udpMatchCandidateKeysByConnectionID[match.id] = {"203.0.113.9:600", "192.168.1.20:600", "garbage"};
  ArdvexConnection learnedOnly;
  learnedOnly.udpMatchEnabled = true;
  tables.dynamicConnectionEndpointKeys[learnedOnly.id] = "203.0.113.5:9";
  ArdvexConnection nothing;
  nothing.udpMatchEnabled = true;
  struct Case {
    const char* what;
    // A reference, so the rows above must outlive the table.
    const ArdvexConnection& row;
    const char* endpoint;
    std::optional<std::string> reason;
  } cases[] = {
      {"another port", direct, "10.0.0.5:600", "expected port 32102, received 600"},
      {"the port, any host", direct, "10.0.0.9:32102", std::nullopt},
      {"no host", blank, "10.0.0.5:600", std::nullopt},
      {"invalid configured port", badPort, "10.0.0.5:600", "invalid configured UDP port"},
      {"unsplittable", direct, "nonsense", "invalid endpoint"},
      {"a candidate's host, any port", match, "192.168.1.20:700", std::nullopt},
      {"no candidate", match, "198.51.100.1:600", "expected one of 2 UDP Match candidate(s), received 198.51.100.1:600"},
      {"the learned host", learnedOnly, "203.0.113.5:1", std::nullopt},
      {"not the learned host", learnedOnly, "198.51.100.1:9", "expected 203.0.113.5:9, received 198.51.100.1:9"},
      {"nothing known", nothing, "198.51.100.1:9", "expected a resolved UDP Match endpoint, received 198.51.100.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h.state->controlEndpointMismatchReason(c.endpoint, c.row), c.reason);
  }
  // A confirmation is fresh for less than 6 s: it holds at 5.9 and has ended at exactly 6.0. A row
  // without an entry is not fresh.
  tables.lastPrivateMediaEndpointConfirmedAt[direct.id] = h.state->monotonicSeconds();
  EXPECT_TRUE(h.state->isPrivateMediaEndpointFresh(direct.id, h.state->monotonicSeconds() + 5.9));
  EXPECT_FALSE(h.state->isPrivateMediaEndpointFresh(direct.id, h.state->monotonicSeconds() + 6.0));
  EXPECT_FALSE(h.state->isPrivateMediaEndpointFresh(blank.id, h.state->monotonicSeconds()));

  // The row configured for an endpoint: enabled rows only, keys as the
  // transport writes them.
  auto v6 = h.direct("V6", "fe80::1", "5000");
  // Has the same endpoint as the direct row, because its blank port means 32102. Placed first in
  // the list, it would be found at index 0 if disabled rows counted. The expected 1 also shows
  // that the index refers to the full list, disabled rows included.
  auto off = h.direct("Off", "10.0.0.5", "");
  off.enabled = false;
  h.state->setConnections({off, direct, v6});
  EXPECT_EQ(h.state->indexOfConnectionAtEndpoint("10.0.0.5:32102"), 1u);
  // The row stores its host without brackets, while the key has them.
  EXPECT_EQ(h.state->indexOfConnectionAtEndpoint("[fe80::1]:5000"), 2u);
  EXPECT_EQ(h.state->indexOfConnectionAtEndpoint("10.0.0.6:32102"), std::nullopt);
}

TEST(ControlRulesTest, RefusingARowTwiceActsOnce) {
  IdleHarness h;
  auto row = h.direct("Studio B", "10.0.0.5", "");
  row.txMbps = 3;
  h.state->setConnections({row});
  h.state->runtimeTables().connectionStreamIDs[9] = row.id;
  // The first refusal sets the warning, zeroes the rate, drops the stream binding and updates the
  // audio routes once.
  h.state->refuseConnection(0, "Endpoint mismatch", "Connection endpoint mismatch");
  EXPECT_EQ(h.state->connections()[0].status, Status::warning);
  EXPECT_EQ(h.state->connections()[0].txMbps, 0);
  EXPECT_FALSE(h.state->connectionIDForStreamID(9));
  EXPECT_EQ(h.state->audioEngine().audioRouteUpdateCount(), 1) << "the routes follow the purge";
  // From here the traces of the first refusal are undone, so that a second round of the same work
  // would be visible: the text would change, the binding would vanish and the route count would
  // rise. The row's warning status is left in place.
  h.state->setStatusText("other");
  h.state->runtimeTables().connectionStreamIDs[9] = row.id;
  h.state->resetLastAppliedRouteCaches();
  h.state->refuseConnection(0, "Endpoint mismatch", "Connection endpoint mismatch");
  EXPECT_EQ(h.state->statusText(), "other");
  EXPECT_EQ(h.state->connectionIDForStreamID(9), row.id) << "no second purge";
  EXPECT_EQ(h.state->audioEngine().audioRouteUpdateCount(), 1);
  EXPECT_TRUE(h.calls.empty());
}

// The call takes the peer's timestamp, the echo of ours and the peer's two latencies, and returns
// whether two-way control was confirmed within the last 5 s. An echo confirms only if it is still
// outstanding and at most 5 s old.
TEST(ControlRulesTest, ControlTimestampsAndConfirmation) {
  IdleHarness h;
  const Uuid id = Uuid::random();
  auto& tables = h.state->runtimeTables();
  const double t0 = h.state->monotonicSeconds();
  tables.outstandingControlTimestampsByConnectionID[id] = {t0, t0 + 0.2};
  // The two outstanding timestamps are now 5.1 s and 4.9 s old, one on each side of the limit.
  h.m.scheduler->advance(5100ms);  // t0 came back too late
  EXPECT_FALSE(h.state->recordPeerControlTimestamps(id, 7, t0, 0, 0));
  EXPECT_EQ(tables.outstandingControlTimestampsByConnectionID.at(id), std::set<double>{t0 + 0.2}) << "removed anyway";
  h.state->setSelectedConnectionID(id);
  tables.connectionStats[id].latencyMs = 9;
  tables.connectionStats[id].latencyInitialized = true;
  // Confirms the peer, but a round trip this long leaves the latency at 9. It was also the last
  // outstanding timestamp, so the row's entry goes away instead of staying as an empty set.
  EXPECT_TRUE(h.state->recordPeerControlTimestamps(id, 8, t0 + 0.2, 3, 4));  // 4.9 s
  EXPECT_FALSE(tables.outstandingControlTimestampsByConnectionID.contains(id));
  EXPECT_EQ(h.state->latencyMs(), 9);
  const double confirmedAt = tables.connectionStats.at(id).twoWayControlConfirmedAt;
  EXPECT_EQ(tables.lastReceivedControlTimestampByConnectionID.at(id), 8);
  h.m.scheduler->advance(1000ms);
  // The echo is no longer outstanding, so it cannot renew the confirmation; the result is true
  // because that is only 1 s old. The 0 for the timestamp and the 0 and -1 for the latencies leave
  // the stored 8, 3 and 4 alone.
  EXPECT_TRUE(h.state->recordPeerControlTimestamps(id, 0, t0 + 0.2, 0, -1)) << "the same echo again changes nothing";
  EXPECT_EQ(tables.connectionStats.at(id).twoWayControlConfirmedAt, confirmedAt);
  EXPECT_EQ(tables.lastReceivedControlTimestampByConnectionID.at(id), 8);
  EXPECT_EQ(tables.connectionStats.at(id).remotePacketLatencyMs, 3);
  EXPECT_EQ(tables.connectionStats.at(id).remoteCaptureLatencyMs, 4);
  h.m.scheduler->advance(4000ms);  // 5.0 s after the confirmation
  EXPECT_TRUE(h.state->recordPeerControlTimestamps(id, 0, 0, 0, 0));
  // The limit includes 5.0 s itself, so one more millisecond ends the confirmation.
  h.m.scheduler->advance(1ms);
  EXPECT_FALSE(h.state->recordPeerControlTimestamps(id, 0, 0, 0, 0));
}

TEST(ControlRulesTest, PeerChannelCount) {
  IdleHarness h;
  ArdvexConnection row;
  row.lastKnownReceiveChannelCount = 16;
  h.state->setConnections({row});
  h.state->setSelectedConnectionID(row.id);
  auto& tables = h.state->runtimeTables();
  // False means that nothing changed for the row, yet the current receive count is still entered,
  // as the next line shows.
  EXPECT_FALSE(h.state->applyPeerTransmitChannelCount(16, row.id)) << "already the row's count";
  EXPECT_EQ(h.state->receiveChannelCounts().at(row.id), 16);
  // Counts are capped at 128, so 200 is stored as 128.
  EXPECT_TRUE(h.state->applyPeerTransmitChannelCount(200, row.id));
  EXPECT_EQ(h.state->connections()[0].lastKnownReceiveChannelCount, 128);
  h.state->applyPeerTransmitChannelCount(16, row.id);
  // Gives the row live receive values, so that the drop to 0 below has something to clear.
  tables.receiveMetersByConnectionID[row.id] = LevelArray(16, 0.5f);
  tables.connectionStats[row.id].measuredReceiveAudioLatencyMs = 20;
  h.state->setConnectionSampleRate(48000);
  EXPECT_TRUE(h.state->applyPeerTransmitChannelCount(0, row.id));
  EXPECT_FALSE(h.state->receiveChannelCounts().contains(row.id));
  EXPECT_FALSE(tables.receiveMetersByConnectionID.contains(row.id));
  EXPECT_EQ(tables.connectionStats.at(row.id).measuredReceiveAudioLatencyMs, 0);
  EXPECT_EQ(h.state->connectionSampleRate(), std::nullopt);
  // The row remembers its last nonzero count even though the live count is gone.
  EXPECT_EQ(h.state->connections()[0].lastKnownReceiveChannelCount, 16);
  EXPECT_FALSE(h.state->applyPeerTransmitChannelCount(0, row.id)) << "nothing was received before";
}

// Each installation makes its receive ID the newest accepted one and keeps the one before it, so
// that packets under the previous session still pass. The installations build on each other and
// must stay in this order.
TEST(ControlRulesTest, SecureSessionInstallation) {
  ControlHarness h;
  // Both directions use the same key bytes; the tests tell sessions apart by their IDs.
  auto pair = [](uint8_t seed, uint64_t sendID, uint64_t receiveID) {
    std::vector<uint8_t> raw(32, seed);
    return wire::NativeSecureSessionPair({*platform::SymmetricKey::fromBytes(raw), sendID},
                                         {*platform::SymmetricKey::fromBytes(raw), receiveID});
  };
  const std::string key = "127.0.0.3:40000";
  auto row = h.row();
  // The second endpoint text cannot be split and must not keep the valid one from being installed.
  h.state->installAuthenticatedSecureSession(pair(1, 10, 11), {1}, row, {key, "not a key"});
  h.state->installAuthenticatedSecureSession(pair(2, 20, 21), {2}, row, {key});
  // The transport takes the change through its queue, so drain it before reading the endpoint's
  // security.
  h.state->transport().drainQueue();
  EXPECT_EQ(h.state->transport().endpointSecurity(key).acceptSessionIDs, (std::vector<uint64_t>{21, 11}));
  // Receive ID 21 is already the newest, so it is listed once and not twice, and 11 drops out as
  // the older one. The send ID still moves on to 30.
  h.state->installAuthenticatedSecureSession(pair(3, 30, 21), {3}, row, {key});
  h.state->transport().drainQueue();
  EXPECT_EQ(h.state->transport().endpointSecurity(key).acceptSessionIDs, (std::vector<uint64_t>{21}));
  EXPECT_EQ(h.state->transport().endpointSecurity(key).sendSessionID, 30u);
  // Without a name the audit line falls back to the row's ID, and a password made only of blanks
  // is reported as blank.
  row.name = "";
  row.password = " \t";
  h.state->installAuthenticatedSecureSession(pair(4, 40, 41), {4}, row, {});
  h.state->installAuthenticatedSecureSession(pair(5, 50, 51), {5}, row, {});
  // The key state is recorded when it changes, not at every re-installation
  // (a live row re-installs with each accepted handshake).
  std::vector<std::string> keyStates;
  for (const auto& line : h.m.lines("RuntimeAudit")) {
    if (line.starts_with("event=encryption-key-state ")) keyStates.push_back(line);
  }
  // Five installations leave two lines: one for the first three, and one for the two made after
  // the row was changed.
  EXPECT_EQ(keyStates, (std::vector<std::string>{
                           "event=encryption-key-state connection=" + h.row().name +
                               " state=v2-session-authenticated password=" + (h.row().password.empty() ? "blank" : "set"),
                           "event=encryption-key-state connection=" + row.id.uuidString() +
                               " state=v2-session-authenticated password=blank"}));
}

}  // namespace
}  // namespace ardvex::app::test

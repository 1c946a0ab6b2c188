/*
 * Checks the rules that turn scanned interfaces and configured rows into decisions: which networks
 * are local, when a row points back at this computer, which addresses are advertised first, and
 * which endpoint and rates a row gets. The tests feed made-up interface records to an idle state
 * and query the rules directly; only the interface choice goes on to enable the engine. Rules
 * about advertised or own addresses are preceded by refreshNetworkInterfaces, while local networks
 * are enumerated on demand and cached against the test's clock.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Status = ArdvexConnectionStatus;

// Replaces the flags rather than adding to them, so passing 0 yields an interface that is not up.
// The record is taken by value and the caller's stays as it was.
platform::InterfaceAddressRecord flagged(platform::InterfaceAddressRecord r, uint32_t flags) {
  r.flags = flags;
  return r;
}

TEST(NetworkRulesTest, LocalNetworksAreCachedASecond) {
  IdleHarness h;
  // Built as an IPv4 record and then given the other family, which is what must exclude it.
  auto v6 = ipv4Record("en0", "fe80::1");
  v6.family = AF_INET6;
  // Each extra record has its own reason to be left out: lo0 is up but loopback, en1 is not up,
  // and the last is IPv6.
  h.m.interfaces->records = std::vector{ipv4Record("en0", "192.168.1.20"), flagged(ipv4Record("lo0", "127.0.0.1", "255.0.0.0"), IFF_UP | IFF_LOOPBACK),
                                         flagged(ipv4Record("en1", "10.0.0.2"), 0), v6};
  // Counted from here, since setting up the state may already have enumerated.
  const size_t before = h.state->localNetworkEnumerationsForTesting();
  auto networks = h.state->localIPv4Networks();
  ASSERT_EQ(networks.size(), 1u) << "no loopback, down or IPv6 entry";
  EXPECT_EQ(networks[0], (LocalIPv4Network{"en0", "192.168.1.20", 0xC0A80114, 0xFFFFFF00}));
  // After 999 ms the cached list still answers; at exactly 1000 ms it is enumerated again.
  h.m.scheduler->advance(999ms);
  h.state->localIPv4Networks();
  EXPECT_EQ(h.state->localNetworkEnumerationsForTesting(), before + 1);
  h.m.scheduler->advance(1ms);
  h.state->localIPv4Networks();
  EXPECT_EQ(h.state->localNetworkEnumerationsForTesting(), before + 2);

  const std::tuple<const char*, const char*, bool> pairs[] = {
      {"192.168.1.7", "192.168.1.200", true}, {"192.168.1.7", "192.168.2.7", false},
      {"192.168.1.7", "fe80::1", false},      {"studio.local", "192.168.1.7", false},
  };
  for (const auto& [a, b, same] : pairs) {
    SCOPED_TRACE(std::string(a) + " " + b);
    EXPECT_EQ(h.state->isSameLocalIPv4Network(a, b), same);
  }
}

TEST(NetworkRulesTest, SelfConnection) {
  IdleHarness h;
  h.m.interfaces->records = std::vector{ipv4Record("en0", "192.168.1.20")};
  h.state->refreshNetworkInterfaces();
  // A UDP Match row without a host, so that only its name can raise an issue.
  auto matched = [](const std::string& name) {
    ArdvexConnection r;
    r.name = name;
    r.udpMatchEnabled = true;
    return r;
  };
  const std::pair<ArdvexConnection, std::optional<std::string>> cases[] = {
      {h.direct("a", " LOCALHOST ", ""), "Ardvex IP points at this computer (loopback)"},
      {h.direct("a", "127.0.0.1", ""), "Ardvex IP points at this computer (loopback)"},
      {h.direct("a", "::1", ""), "Ardvex IP points at this computer (loopback)"},
      {h.direct("a", "localhost:32102", ""), "Ardvex IP points at this computer (loopback)"},
      {h.direct("a", "192.168.1.20", ""), "Ardvex IP is this computer's own address"},
      {h.direct("a", "192.168.1.21", ""), std::nullopt},
      {h.direct("a", " ", ""), std::nullopt},
      {matched(" studio A "), "This row's Ardvex Name matches your Local Ardvex Name \u2014 UDP Match would route to this computer"},
      {matched("Studio B"), std::nullopt},
  };
  for (const auto& [row, issue] : cases) {
    SCOPED_TRACE(row.host + "|" + row.name);
    EXPECT_EQ(h.state->selfConnectionIssue(row), issue);
  }
  // Both names are empty now and would compare equal, so this needs a rule of its own.
  h.state->setLocalName("");
  EXPECT_EQ(h.state->selfConnectionIssue(matched("")), std::nullopt) << "an empty name never matches";
}

TEST(NetworkRulesTest, AdvertisingOrderAndLocalName) {
  IdleHarness h;
  // Listed out of order on purpose. Numbers within names count as numbers, so en2 precedes en10,
  // although plain text order would reverse them.
  h.m.interfaces->records = std::vector{ipv4Record("en10", "10.1.0.2"), ipv4Record("en2", "10.2.0.2"),
                                         ipv4Record("wlan0", "10.0.0.9")};
  h.state->refreshNetworkInterfaces();
  auto names = [&] {
    std::vector<std::string> result;
    for (const auto& info : h.state->advertisedNetworkInterfaces()) result.push_back(info.name);
    return result;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"en2", "en10", "wlan0"}));
  // A peer on wlan0's subnet puts it first; a row named by host name does not count.
  h.state->setConnections({h.direct("Peer", "10.0.0.7", ""), h.direct("Named", "studio.local", "")});
  EXPECT_EQ(h.state->peerSubnetInterfaceNames(), std::set<std::string>{"wlan0"});
  EXPECT_EQ(names(), (std::vector<std::string>{"wlan0", "en2", "en10"}));
  // A pinned interface is advertised alone, even though the peer's subnet is on another one.
  h.state->setSelectedNetworkInterfaceID(std::string("en10"));
  EXPECT_EQ(names(), std::vector<std::string>{"en10"});
  EXPECT_EQ(h.state->advertisedLocalAddresses(), std::vector<std::string>{"10.1.0.2"});

  // A blank name falls back to the first advertised address, here that of the pinned en10.
  h.state->setLocalName("  ");
  EXPECT_EQ(h.state->effectiveLocalName(), "10.1.0.2");
  h.state->setLocalName(" Studio A\n");
  EXPECT_EQ(h.state->effectiveLocalName(), "Studio A");
}

TEST(NetworkRulesTest, ChoosingAnInterface) {
  IdleHarness h;
  h.m.interfaces->records = std::vector{ipv4Record("en0", "192.168.1.20")};
  h.state->refreshNetworkInterfaces();
  const std::string label = h.state->networkInterfaces()[0].displayName();
  h.state->selectNetworkInterface(std::string("en0"));
  EXPECT_EQ(h.state->selectedNetworkInterfaceID(), "en0");
  EXPECT_EQ(h.state->statusText(), "Network interface set to " + label);
  EXPECT_TRUE(h.m.logged("Bridge", "Network interface set to " + label));
  h.m.newLines("Bridge");
  h.state->selectNetworkInterface(std::string("en0"));
  EXPECT_TRUE(h.m.newLines("Bridge").empty()) << "the same choice does nothing";
  h.state->selectNetworkInterface(std::string("gone0"));
  EXPECT_EQ(h.state->selectedNetworkInterfaceID(), std::nullopt) << "an unknown name is Any";
  EXPECT_EQ(h.state->statusText(), "Network interface set to Any");
  // With the UI locked, a choice only beeps; the selection stays at Any from the step before.
  h.state->setIsUILocked(true);
  h.state->selectNetworkInterface(std::string("en0"));
  EXPECT_EQ(h.m.ui->beeps, 1);
  EXPECT_EQ(h.state->selectedNetworkInterfaceID(), std::nullopt);

  // While the engine is meant to run: the connections restart on the new choice.
  h.state->setIsUILocked(false);
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  h.state->setEngineEnabled(true);
  h.state->selectNetworkInterface(std::string("en0"));
  EXPECT_TRUE(h.m.logged("Bridge", "Network interface changed to " + label + "; restarting UDP socket"));
  const auto audit = h.m.lines("RuntimeAudit");
  // The restart must leave the audio engine alone. Only the start and end of the audit line are
  // compared, so the fields between them are free to vary.
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(), [](const std::string& line) {
    return line.starts_with("event=engine-disconnect ") && line.ends_with(" preserveAudio=true");
  }));
  // Reads the configuration asked for, not a bound socket, because the address comes from a
  // made-up record.
  EXPECT_EQ(h.state->transport().configuration().bindHost, "192.168.1.20");
}

TEST(NetworkRulesTest, DirectEndpointProblems) {
  IdleHarness h;
  ArdvexConnection matched;
  matched.udpMatchEnabled = true;
  // Blank host and out-of-range port together: either would be an issue on a direct row, but a UDP
  // Match row is exempt from both checks.
  matched.host = "  ";
  matched.port = "70000";
  const std::pair<ArdvexConnection, std::optional<std::string>> cases[] = {
      {h.direct("a", "  ", ""), "Ardvex IP is required"},
      {h.direct("a", "10.0.0.5", "70000"), "Invalid UDP Port"},
      {h.direct("a", "10.0.0.5", ""), std::nullopt},
      {matched, std::nullopt},
  };
  for (const auto& [row, issue] : cases) {
    SCOPED_TRACE(row.host + "|" + row.port);
    EXPECT_EQ(h.state->directEndpointConfigIssue(row), issue);
  }
}

TEST(NetworkRulesTest, EndpointKeysAndRates) {
  IdleHarness h;
  h.m.interfaces->records = std::vector{ipv4Record("en0", "192.168.1.20")};
  auto& tables = h.state->runtimeTables();
  auto sameNet = h.direct("Same", "192.168.1.7", "4000");
  tables.dynamicConnectionEndpointKeys[sameNet.id] = "192.168.1.9:5000";
  auto elsewhere = h.direct("Else", "192.168.1.7", "4000");
  tables.dynamicConnectionEndpointKeys[elsewhere.id] = "203.0.113.9:5000";
  ArdvexConnection matched = h.direct("M", "192.168.1.7", "4000");
  matched.udpMatchEnabled = true;
  // An empty port becomes 32102, an IPv6 host gets brackets, and an unreadable port gives no key.
  // A UDP Match row with nothing learnt has no key either, despite its host and port.
  const std::pair<ArdvexConnection, std::optional<std::string>> keys[] = {
      {h.direct("a", "192.0.2.7", ""), "192.0.2.7:32102"},
      {h.direct("a", "fe80::1", "5000"), "[fe80::1]:5000"},
      {h.direct("a", "192.0.2.7", "x"), std::nullopt},
      {matched, std::nullopt},
      {sameNet, "192.168.1.7:4000"},
      {elsewhere, "203.0.113.9:5000"},
  };
  for (const auto& [row, key] : keys) {
    SCOPED_TRACE(row.name + " " + row.host);
    EXPECT_EQ(h.state->endpointKeyForConnection(row), key);
  }

  // Rates: live rows show their endpoint's audio rates (or the totals when
  // they are the only enabled row).
  auto live = [&](ArdvexConnection row, Status status, const std::string& reason) {
    row.status = status;
    row.statusReason = reason;
    // Rates need recent activity and a confirmed two-way exchange. Both are stamped with the
    // current time, and the clock is not advanced afterwards.
    tables.connectionStats[row.id].lastActivityAt = h.state->monotonicSeconds();
    tables.connectionStats[row.id].twoWayControlConfirmedAt = h.state->monotonicSeconds();
    return row;
  };
  transport::NativeTransportMetrics metrics;
  // Totals (9 and 8) differ from the endpoint's rates (2 and 3), so the figure shown reveals its
  // source.
  metrics.audioTxMbps = 9;
  metrics.audioRxMbps = 8;
  metrics.endpoints["192.0.2.1:32102"].audioTxMbps = 2;
  metrics.endpoints["192.0.2.1:32102"].audioRxMbps = 3;
  auto one = live(h.direct("One", "192.0.2.1", ""), Status::subscribed, "Connected");
  h.state->setConnections({one});
  h.state->applyTransportMetrics(metrics);
  EXPECT_EQ(h.state->connections()[0].txMbps, 2);
  metrics.endpoints.clear();
  h.state->applyTransportMetrics(metrics);
  EXPECT_EQ(h.state->connections()[0].txMbps, 9) << "the only enabled row shows the totals";
  auto two = live(h.direct("Two", "192.0.2.2", ""), Status::subscribed, "Connected");
  auto off = h.direct("Off", "192.0.2.3", "");
  off.enabled = false;
  // Stale figures on a disabled row, which the next metrics must clear.
  off.txMbps = off.lossPercent = off.jitterMs = 5;
  h.state->setConnections({one, two, off});
  h.state->applyTransportMetrics(metrics);
  EXPECT_EQ(h.state->connections()[0].txMbps, 0) << "two enabled rows: no totals";
  EXPECT_EQ(h.state->connections()[2].lossPercent, 0);
  struct Health {
    Status status;
    const char* reason;
    bool shows;
  } health[] = {{Status::validating, "Waiting for endpoint validation", false},
                {Status::warning, "Password/decrypt mismatch", false},
                {Status::warning, "Playback loss 3%", true},
                {Status::subscribed, "Connected", true}};
  // The endpoint map is still empty and the row is alone, so a row that shows rates gets the total
  // of 8. Status alone does not decide: one warning hides the rates, the other keeps them.
  for (const auto& c : health) {
    SCOPED_TRACE(c.reason);
    h.state->setConnections({live(h.direct("One", "192.0.2.1", ""), c.status, c.reason)});
    h.state->applyTransportMetrics(metrics);
    EXPECT_EQ(h.state->connections()[0].rxMbps, c.shows ? 8 : 0);
  }
  // A disabled row's activity is never stamped; a local stream ID is no peer's.
  h.state->setConnections({off});
  h.state->touchConnectionActivity(off.id);
  EXPECT_FALSE(tables.connectionStats.contains(off.id));
  // Stream 77 is this machine's own for that row, so looking it up must not name the row as a
  // sender.
  tables.localConnectionStreamIDs[off.id] = 77;
  EXPECT_EQ(h.state->connectionIDForStreamID(77), std::nullopt);
}

}  // namespace
}  // namespace ardvex::app::test

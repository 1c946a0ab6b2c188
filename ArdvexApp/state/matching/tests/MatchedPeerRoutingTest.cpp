/*
 * Hands matched peers to routeUDPMatchPeer on a full app state and checks which endpoints it
 * accepts, which one carries media and what security they get. The call fills tables keyed by
 * connection ID, which can be read at once; the transport is looked at only after drainQueue has
 * run its queued work. The interfaces given to MatchingHarness decide what counts as LAN and
 * whether loopback is usable, so many tests vary them. Sessions must be stored before routing, as
 * routing is what puts them on the endpoints.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/matching/tests/MatchingTestSupport.h"

namespace ardvex::app::test {
namespace {

// Documentation and private addresses: the transport is never started, so
// nothing leaves the machine.
UDPMatchPeer peerAt(const std::string& host, int64_t port, std::vector<UDPMatchCandidate> candidates = {}) {
  UDPMatchPeer peer;
  peer.name = "Studio B";
  peer.publicEndpoint = {host, port};
  // The optional is set even for the default argument, so a peer without candidates carries an
  // empty list and not nullopt.
  peer.candidates = std::move(candidates);
  return peer;
}

// A session pair under the row's credential ("pw", encrypted) or another.
void storeSession(MatchingHarness& h, const std::string& password, uint64_t sendID) {
  std::array<uint8_t, platform::kSymmetricKeyBytes> bytes{};
  bytes.fill(0x5A);
  const platform::SymmetricKey key{std::span<const uint8_t, platform::kSymmetricKeyBytes>(bytes)};
  // The tag ties the stored session to a password. Routing uses the session only if the tag fits
  // the row's own credential, so " PW " works for a row with "pw" and "other" does not.
  const auto tag = wire::NativeHandshakeV2::credential(password, true);
  // The first session is the sending one and the second the receiving one, so a sendID of 10 means
  // sending under 10 and accepting 11.
  wire::NativeSecureSessionPair pair{wire::NativeSecureSession(key, sendID), wire::NativeSecureSession(key, sendID + 1)};
  h.state->runtimeTables().secureSessionByConnectionID.insert_or_assign(
      h.id, AuthenticatedSecureSession{std::vector<uint8_t>(tag.begin(), tag.end()), std::move(pair), {}});
}

// A row without an entry reads as an empty list, so tests can't tell "no entry" from "entry with
// no keys" through this.
std::vector<std::string> candidateKeys(MatchingHarness& h) {
  const auto& keys = h.state->runtimeTables().udpMatchCandidateKeysByConnectionID;
  auto it = keys.find(h.id);
  return it == keys.end() ? std::vector<std::string>{} : it->second;
}

TEST(MatchedPeerRoutingTest, HostileCandidatesAreDroppedAndTheLANEndpointCarriesMedia) {
  MatchingHarness h({}, {ipv4Record("eth0", "192.168.1.10")});
  std::vector<UDPMatchCandidate> candidates{
      {"127.0.0.1", 40000, "host"},   {"0.0.0.0", 40000, "host"},       {"224.0.0.1", 40000, "host"},
      {"255.255.255.255", 40000, {}}, {"fe80::1", 40000, "host"},       {"peer.example", 40000, "host"},
      {"::", 40000, {}},              {"203.0.113.7", 40000, "srflx"},  {" ::ffff:192.168.1.20\t", 40000, "host"},
      {"192.168.1.30", 0, "host"},    {"192.168.1.31", 70000, "host"},  {"   ", 40000, "host"},
      // Reserved, site-local, and NAT64 addresses wrapping loopback or
      // another class no peer is reached at.
      {"240.0.0.1", 40000, "host"},   {"fec0::1", 40000, "host"},       {"64:ff9b::7f00:1", 40000, "host"},
      {"64:ff9b::a9fe:1", 40000, {}}, {"64:ff9b::e000:1", 40000, {}},   {"64:ff9b::f000:1", 40000, {}},
      {"64:ff9b::203.0.113.8", 40000, "srflx"},  // a public host behind NAT64 stays
  };
  // Ten more good candidates than needed, to run into the cap: three keys are already taken, so
  // only the first five of these fit into eight.
  for (int i = 1; i <= 10; ++i) candidates.push_back({"198.51.100." + std::to_string(i), 5000, "srflx"});
  h.state->routeUDPMatchPeer(peerAt("203.0.113.7", 40000, candidates), h.id);

  const std::vector<std::string> expected{"203.0.113.7:40000", "192.168.1.20:40000", "[64:ff9b::cb00:7108]:40000",
                                          "198.51.100.1:5000", "198.51.100.2:5000",  "198.51.100.3:5000",
                                          "198.51.100.4:5000", "198.51.100.5:5000"};
  EXPECT_EQ(candidateKeys(h), expected);
  // Media goes to the second key, not the first: an endpoint on the selected interface's own
  // network is preferred over the public one.
  EXPECT_EQ(h.state->runtimeTables().dynamicConnectionEndpointKeys.at(h.id), "192.168.1.20:40000");
  EXPECT_TRUE(h.state->runtimeTables().lastPrivateMediaEndpointConfirmedAt.contains(h.id));
  EXPECT_EQ(h.row().statusReason, "Waiting for handshake");
  EXPECT_TRUE(h.m.logged("Bridge", "UDP Match: routing Studio B → 8 candidate(s), media 192.168.1.20:40000 (direct-LAN)"));
  h.state->transport().drainQueue();
  auto inTransport = h.state->transport().endpointKeys();
  // Only membership is checked, as the transport's key order is not part of what is tested.
  for (const auto& key : expected) EXPECT_NE(std::find(inTransport.begin(), inTransport.end(), key), inTransport.end()) << key;
}

TEST(MatchedPeerRoutingTest, OnlyTheSelectedInterfacesNetworkCountsAsLAN) {
  MatchingHarness h({}, {ipv4Record("eth1", "10.0.0.5", "255.0.0.0"), ipv4Record("eth0", "192.168.1.10")});
  h.state->routeUDPMatchPeer(
      peerAt("203.0.113.7", 40000, {{"192.168.1.20", 40000, "host"}, {"203.0.113.7", 40000, "srflx"}}), h.id);
  EXPECT_EQ(candidateKeys(h), (std::vector<std::string>{"203.0.113.7:40000", "192.168.1.20:40000"}));
  EXPECT_EQ(h.state->runtimeTables().dynamicConnectionEndpointKeys.at(h.id), "203.0.113.7:40000");
  // No LAN endpoint was chosen, so the private-endpoint mark set in the previous test must be
  // missing here.
  EXPECT_FALSE(h.state->runtimeTables().lastPrivateMediaEndpointConfirmedAt.contains(h.id));
  EXPECT_TRUE(h.m.logged("Bridge",
                         "UDP Match: routing Studio B → 2 candidate(s), media 203.0.113.7:40000, primary 203.0.113.7:40000"));
}

TEST(MatchedPeerRoutingTest, LoopbackIsUsableOnlyWhenThisSideAdvertisesNothingElse) {
  MatchingHarness loopbackOnly;  // 127.0.0.2
  loopbackOnly.state->routeUDPMatchPeer(peerAt("127.0.0.3", 40000), loopbackOnly.id);
  EXPECT_EQ(candidateKeys(loopbackOnly), (std::vector<std::string>{"127.0.0.3:40000"}));

  MatchingHarness lan({}, {ipv4Record("eth0", "192.168.1.10")});
  // Both addresses are refused, loopback because this side has a LAN address and fe80::1 as
  // link-local. With no candidate left, the row's status tells the user why.
  lan.state->routeUDPMatchPeer(peerAt("127.0.0.3", 40000, {{"fe80::1", 40000, "host"}}), lan.id);
  EXPECT_TRUE(candidateKeys(lan).empty());
  EXPECT_EQ(lan.row().statusReason, "UDP Match invalid endpoint");
}

TEST(MatchedPeerRoutingTest, PruningAndStoppingTakeTheCandidatesOutOfTheTransport) {
  MatchingHarness h({}, {ipv4Record("eth0", "192.168.1.10")});
  h.state->routeUDPMatchPeer(peerAt("203.0.113.7", 40000, {{"198.51.100.1", 1000, {}}, {"198.51.100.2", 2000, {}}}),
                             h.id);
  // Keeps the named key and drops the other two, from the table at once and from the transport
  // when its queue runs.
  h.state->pruneUDPMatchCandidates(h.id, "198.51.100.1:1000");
  EXPECT_EQ(candidateKeys(h), (std::vector<std::string>{"198.51.100.1:1000"}));
  h.state->transport().drainQueue();
  EXPECT_EQ(h.state->transport().endpointKeys(), (std::vector<std::string>{"198.51.100.1:1000"}));
  h.state->pruneUDPMatchCandidates(h.id, "198.51.100.1:1000");  // a second pruning changes nothing
  EXPECT_EQ(candidateKeys(h), (std::vector<std::string>{"198.51.100.1:1000"}));

  // Stopping clears what pruning left: the last candidate and the row's media endpoint.
  h.state->stopUDPMatch(h.id, true);
  h.state->transport().drainQueue();
  EXPECT_TRUE(h.state->transport().endpointKeys().empty());
  EXPECT_TRUE(candidateKeys(h).empty());
  EXPECT_FALSE(h.state->runtimeTables().dynamicConnectionEndpointKeys.contains(h.id));
}

const std::vector<UDPMatchCandidate> kTwoMore{{"198.51.100.1", 1000, {}}, {"198.51.100.2", 2000, {}}};
// The public endpoint that the tests pass to peerAt, followed by the two above in the same order;
// the comparison is order-sensitive.
const std::vector<std::string> kThreeKeys{"203.0.113.7:40000", "198.51.100.1:1000", "198.51.100.2:2000"};

TEST(MatchedPeerRoutingTest, AnEncryptedRowsCandidatesCarryNoPlainAudio) {
  struct Case {
    const char* name;
    bool encryption;
    std::optional<std::string> sessionPassword;  // a stored session made under it
    bool sessionInstalled;
  };
  // The encryption requirement follows the row alone, while a session is installed only if the row
  // is encrypted and the passwords match. The plain row shows the reverse guard: its stored
  // session is left unused although the password is the same.
  const Case cases[] = {
      {"encrypted, no session yet", true, std::nullopt, false},
      {"encrypted, a session under the same password", true, " PW ", true},
      {"encrypted, a session under another password", true, "other", false},
      {"plain, even with a stored session", false, "pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchingHarness h({}, {ipv4Record("eth0", "192.168.1.10")});
    // The copy keeps its ID, so h.id still names the row after it is set again.
    auto row = h.row();
    row.encryption = c.encryption;
    h.state->setConnections({row});
    if (c.sessionPassword) storeSession(h, *c.sessionPassword, 10);
    h.state->routeUDPMatchPeer(peerAt("203.0.113.7", 40000, kTwoMore), h.id);
    ASSERT_EQ(candidateKeys(h), kThreeKeys);
    h.state->transport().drainQueue();
    for (const auto& key : kThreeKeys) {
      // Holds without a session too: until the handshake provides one, the endpoint is marked as
      // needing encryption.
      EXPECT_EQ(h.state->transport().requiresEncryption(key), c.encryption) << key;
      const auto security = h.state->transport().endpointSecurity(key);
      EXPECT_EQ(security.sendSessionID, c.sessionInstalled ? std::optional<uint64_t>(10) : std::nullopt) << key;
      EXPECT_EQ(security.acceptSessionIDs, c.sessionInstalled ? std::vector<uint64_t>{11} : std::vector<uint64_t>{})
          << key;
    }
  }
}

// One send session on every candidate: the sequence is the session's, so
// no number (and no nonce under its key) is ever used twice, whichever
// endpoint the frame goes to.
TEST(MatchedPeerRoutingTest, OneSessionOnThreeEndpointsNumbersUpward) {
  MatchingHarness h({}, {ipv4Record("eth0", "192.168.1.10")});
  storeSession(h, "pw", 10);
  h.state->routeUDPMatchPeer(peerAt("203.0.113.7", 40000, kTwoMore), h.id);
  h.state->transport().drainQueue();
  std::vector<uint64_t> sequences;
  // Two rounds over three endpoints give six numbers. A counter kept per endpoint would repeat in
  // the first round, at the second key.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& key : kThreeKeys) {
      const auto next = h.state->transport().nextSendSession(key);
      ASSERT_TRUE(next) << key;
      EXPECT_EQ(next->first.id(), 10u) << key;
      sequences.push_back(next->second);
    }
  }
  for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], sequences[i - 1] + 1) << i;
  // The session's counter already stands at the next number to be used, one past the last one
  // handed out.
  EXPECT_EQ(h.state->transport().sendSequence(10), sequences.back() + 1);
}

TEST(MatchedPeerRoutingTest, AMatchForARowNoLongerMatchingIsDropped) {
  MatchingHarness h({}, {ipv4Record("eth0", "192.168.1.10")});
  auto row = h.row();
  // Stands for a match that arrives after the user has turned matching off: the row still exists,
  // but nothing may be routed for it.
  row.udpMatchEnabled = false;
  h.state->setConnections({row});
  h.state->routeUDPMatchPeer(peerAt("203.0.113.7", 40000), h.id);
  EXPECT_TRUE(candidateKeys(h).empty());
  h.state->transport().drainQueue();
  EXPECT_TRUE(h.state->transport().endpointKeys().empty());
}

// The service names the peer at a loopback or multicast address in another
// spelling. Judged on the address, it is refused wherever loopback is (this
// side advertises a LAN address too) and never a multicast candidate; this
// side's handshake never reaches a socket of this machine through it. The
// control rows: loopback from a side that advertises only loopback is
// usable, in any spelling, and is reached.
TEST(MatchedPeerRoutingTest, OtherSpellingsOfLoopbackAndMulticastAreJudgedAsTheAddress) {
  // Port 0 lets the system pick a free one, and the peers below are placed at that port so that a
  // stray handshake would be seen here.
  Ipv4Socket listener("127.0.0.1", 0);  // where a handshake must not arrive
  struct Case {
    const char* host;
    bool lanToo;  // this side also advertises 192.168.1.10
    bool reaches;
  } cases[] = {
      {"127.0.0.1", false, true},
      {"0::ffff:127.0.0.1", false, true},
      {"127.0.0.1", true, false},
      {"0::ffff:127.0.0.1", true, false},
      {"0:0:0:0:0:ffff:7f00:1", true, false},
      {"::127.0.0.1", true, false},
      {"[::ffff:127.0.0.1]", true, false},
      {"::0:ffff:224.0.0.1", false, false},
      {"::ffff:255.255.255.255", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.lanToo ? ", this side on a LAN" : ", this side on loopback only"));
    std::vector<platform::InterfaceAddressRecord> interfaces{ipv4Record("lo", "127.0.0.2", "255.0.0.0")};
    if (c.lanToo) interfaces.push_back(ipv4Record("eth0", "192.168.1.10"));
    MatchingHarness h({}, interfaces);
    // Bound on the wildcard, as "Any" is: the address decides what is
    // reached, not the socket.
    h.state->setSelectedNetworkInterfaceID(std::nullopt);
    // The engine has to run for this test, since the handshake must really be sent for its
    // arrival, or absence, to mean anything.
    h.state->beginConnect(false);
    ASSERT_TRUE(h.state->isRunning()) << h.state->statusText();
    // The listener is shared by all cases, so leftovers of an earlier one are read away before
    // this case routes.
    while (listener.receiveNow()) {
    }
    h.state->routeUDPMatchPeer(peerAt(c.host, listener.port()), h.id);
    h.state->transport().drainQueue();
    const auto keys = candidateKeys(h);
    if (c.reaches) {
      EXPECT_EQ(keys, (std::vector<std::string>{"127.0.0.1:" + std::to_string(listener.port())}));
      EXPECT_TRUE(listener.receiveNow()) << "the handshake reaches the peer";
    } else {
      EXPECT_TRUE(keys.empty());
      EXPECT_EQ(h.row().statusReason, "UDP Match invalid endpoint");
      // Checked after the queue has been drained, so a handshake sent by mistake would already
      // have left.
      EXPECT_FALSE(listener.receiveNow()) << "nothing reaches 127.0.0.1";
    }
  }
}

}  // namespace
}  // namespace ardvex::app::test

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexApp/state/matching/ReflexiveEndpointDiscovery.h"
#include "ArdvexApp/state/matching/tests/MatchingTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The name-matching service both sides share, over one scripted client: it
// pairs two open registrations whose names cross and whose password hashes
// agree, and hands each side the other's endpoints behind `extra`
// candidates of its own (what a hostile or confused service might add).
class MatchingServiceStandIn {
 public:
  explicit MatchingServiceStandIn(json extra) : extra_(std::move(extra)) {}

  // Answers every waiting request, oldest first (an answer may send more).
  void pump() {
    for (;;) {
      const auto& sent = http->sent();
      auto waiting = std::find_if(sent.begin(), sent.end(), [](const auto& s) { return !s.answered; });
      if (waiting == sent.end()) return;
      const platform::HttpRequest request = waiting->request;
      const std::string answer = handle(request);
      http->answer(answer.empty() ? 404 : 200, answer.empty() ? "not found" : answer);
    }
  }
  // The clients the service registered, and how often each was closed.
  std::vector<std::string> registered() const {
    std::vector<std::string> out;
    for (const auto& [id, r] : registrations_) out.push_back(id);
    return out;
  }
  int closes(const std::string& id) const { return closes_.contains(id) ? closes_.at(id) : 0; }
  int unknownCloses() const { return unknownCloses_; }

  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();

 private:
  struct Registration {
    json body;
    bool open = true;
  };

  std::string handle(const platform::HttpRequest& request) {
    const std::string& url = request.url;
    if (url.ends_with("/udp-match/register")) {
      const std::string id = "client-" + std::to_string(registrations_.size() + 1);
      registrations_[id] = {json::parse(*request.body)};
      return json{{"ok", true}, {"clientID", id}}.dump();
    }
    if (url.ends_with("/udp-match/close")) {
      const std::string id = json::parse(*request.body).at("clientID");
      auto it = registrations_.find(id);
      if (it == registrations_.end()) {
        ++unknownCloses_;
      } else {
        ++closes_[id];
        it->second.open = false;
      }
      return json{{"ok", true}}.dump();
    }
    const auto query = url.find("/udp-match/poll?clientID=");
    if (query == std::string::npos) return {};
    auto self = registrations_.find(url.substr(url.find('=', query) + 1));
    if (self == registrations_.end() || !self->second.open) return json{{"ok", false}, {"error", "unknown"}}.dump();
    const json& mine = self->second.body;
    for (const auto& [id, other] : registrations_) {
      const json& theirs = other.body;
      if (id == self->first || !other.open || theirs.at("localName") != mine.at("peerName") ||
          theirs.at("peerName") != mine.at("localName") ||
          theirs.value("passwordHash", "") != mine.value("passwordHash", "")) {
        continue;
      }
      json candidates = extra_;
      for (const auto& c : theirs.at("candidates")) candidates.push_back(c);
      json peer{{"name", theirs.at("localName")}, {"publicEndpoint", theirs.at("publicEndpoint")},
                {"candidates", candidates}};
      return json{{"ok", true}, {"matched", true}, {"peer", peer}}.dump();
    }
    return json{{"ok", true}, {"matched", false}}.dump();
  }

  json extra_;
  std::map<std::string, Registration> registrations_;
  std::map<std::string, int> closes_;
  int unknownCloses_ = 0;
};

TEST(NameMatchingMilestoneTest, PeersFindEachOtherByNameAndConnect) {
  // A sink on loopback that takes datagrams and never answers, and a
  // loopback port where nothing listens.
  STUNStandIn silentSink(false);
  const uint16_t nobody = freeUDPPort();
  const json extra = json::array({
      {{"host", "0.0.0.0"}, {"port", 4000}, {"kind", "host"}},
      {{"host", "224.0.0.1"}, {"port", 4000}},
      {{"host", "255.255.255.255"}, {"port", 4000}, {"kind", "host"}},
      {{"host", "fe80::1"}, {"port", 4000}, {"kind", "host"}},
      {{"host", "peer.example"}, {"port", 4000}, {"kind", "srflx"}},
      {{"host", "127.0.0.1"}, {"port", silentSink.port()}, {"kind", "host"}},
      {{"host", "127.0.0.4"}, {"port", nobody}, {"kind", "srflx"}},
  });
  MatchingServiceStandIn service(extra);
  std::vector<std::unique_ptr<STUNStandIn>> stun;
  for (bool answers : {false, true, true}) stun.push_back(std::make_unique<STUNStandIn>(answers));

  TwoStateHarness::Options o;
  o.matchByName = true;
  o.configurePlatform = [&](StudioSide&, BridgeAppStatePlatform& p) { useMatchingStandIns(p, service.http, stun); };
  TwoStateHarness h(o);
  for (auto* side : {&h.a, &h.b}) ASSERT_TRUE(side->row().host.empty() && side->row().udpMatchEnabled);

  // The clock moves only while a side is still finding its peer: by a
  // request's timeout once every waiting STUN request is one the silent
  // server holds, else (nothing waiting) by the resolver's step, which
  // also carries the polls' one-second cadence. Answers are waited for
  // however slow the machine; the handshake needs no clock.
  auto matching = [&](StudioSide& side) {
    const auto& keys = side.state->runtimeTables().udpMatchCandidateKeysByConnectionID;
    return !keys.contains(side.rowID());
  };
  auto heldBySilentServer = [&] {
    size_t held = 0;
    for (const auto& request : stun[0]->received()) {
      PendingSTUNRequests::TransactionID id{};
      std::copy_n(request.begin() + PendingSTUNRequests::kTransactionOffset, id.size(), id.begin());
      for (auto* side : {&h.a, &h.b}) held += side->state->pendingSTUNRequests().contains(id) ? 1 : 0;
    }
    return held;
  };
  auto run = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 30000; ++i) {
      h.deliver();
      service.pump();
      if (done()) return true;
      if (matching(h.a) || matching(h.b)) {
        for (auto* side : {&h.a, &h.b}) side->state->hostAddressResolver().waitIdle();
        const size_t waiting = h.a.state->pendingSTUNRequests().size() + h.b.state->pendingSTUNRequests().size();
        if (waiting == 0) {
          h.a.m.scheduler->advance(ReflexiveEndpointDiscovery::kResolveCheckInterval);
        } else if (waiting == heldBySilentServer()) {
          h.a.m.scheduler->advance(BridgeAppState::kSTUNRequestTimeout);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  // Connected once each side has routed its own match too (a side may
  // first be reached by the other's handshake).
  auto settled = [&] { return h.bothConnected() && !matching(h.a) && !matching(h.b); };

  h.a.state->startConnection(false, false);
  h.b.state->startConnection(false, false);
  ASSERT_TRUE(run(settled)) << h.a.row().statusReason << " / " << h.b.row().statusReason;
  EXPECT_EQ(h.a.row().statusReason, "Connected");
  EXPECT_EQ(h.b.row().statusReason, "Connected");
  EXPECT_GE(stun[0]->requestCount(), 2u);  // each side asked the silent server, then moved on

  // The hostile names and addresses never reached the transport; the
  // silent loopback candidates were tried (and stay: loopback counts as
  // private, and a private endpoint's answer prunes nothing), and all
  // traffic goes to the peer itself.
  const std::string sink = "127.0.0.1:" + std::to_string(silentSink.port());
  const std::string unheard = "127.0.0.4:" + std::to_string(nobody);
  ASSERT_TRUE(h.runUntil([&] { return silentSink.requestCount() > 0; }));
  for (auto* side : {&h.a, &h.b}) {
    SCOPED_TRACE(side->name);
    const auto& peer = side == &h.a ? h.b : h.a;
    const auto& tables = side->state->runtimeTables();
    EXPECT_EQ(tables.dynamicConnectionEndpointKeys.at(side->rowID()), h.endpointOf(peer));
    EXPECT_EQ(tables.udpMatchCandidateKeysByConnectionID.at(side->rowID()),
              (std::vector<std::string>{h.endpointOf(peer), sink, unheard}));
    EXPECT_TRUE(side->m.logged("Bridge", "UDP Match: routing " + peer.name + " \u2192 3 candidate(s), media " +
                                             h.endpointOf(peer) + " (direct-LAN)"));
    side->state->transport().drainQueue();
    const auto keys = side->state->transport().endpointKeys();
    for (const auto& dropped : {"0.0.0.0:4000", "224.0.0.1:4000", "255.255.255.255:4000", "[fe80::1]:4000"}) {
      EXPECT_EQ(std::count(keys.begin(), keys.end(), dropped), 0) << dropped;
    }
    for (const auto& tried : {h.endpointOf(peer), sink, unheard}) {
      EXPECT_EQ(std::count(keys.begin(), keys.end(), tried), 1) << tried;
      // An encrypted row's candidates never carry plain audio.
      EXPECT_TRUE(side->state->transport().requiresEncryption(tried)) << tried;
    }
    EXPECT_TRUE(tables.secureSessionByConnectionID.contains(side->rowID()));
    // The STUN servers' answers are no strangers' audio.
    for (const auto& line : side->m.lines("Bridge")) {
      EXPECT_FALSE(line.starts_with("Audio packets from unconfigured source")) << line;
    }
  }

  // Disconnecting closes each side's registration, once.
  const auto registered = service.registered();
  ASSERT_GE(registered.size(), 2u);
  h.a.state->disconnectEngine(false);
  h.b.state->disconnectEngine(false);
  h.a.state->disconnectEngine(false);
  service.pump();
  for (const auto& id : registered) EXPECT_EQ(service.closes(id), 1) << id;
  EXPECT_EQ(service.unknownCloses(), 0);
}

}  // namespace
}  // namespace ardvex::app::test

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

constexpr uint32_t kStream = 7;

// One receiving row "Studio B" bound to stream 7, on a state whose
// resolver knows "studio.example".
struct MoveHarness : ResolvingHarness {
  explicit MoveHarness(const std::string& host, bool match = false) {
    ArdvexConnection row;
    row.name = "Studio B";
    row.host = host;
    row.udpMatchEnabled = match;
    id = row.id;
    state->setConnections({row});
    state->runtimeTables().connectionStreamIDs[kStream] = id;
    state->refreshAudioFilter();
    m.newLines("Bridge");
  }
  const ArdvexConnection& row() const { return state->connections()[0]; }
  bool refuses(const std::string& key) { return state->audioFilterPublisher().current()->refuses(kStream, key); }

  Uuid id;
};

TEST(AudioEndpointMovesTest, TheMoveCheck) {
  struct Case {
    const char* what;
    std::string host;
    bool match;
    std::string key;
    std::optional<std::string> problem;
  } cases[] = {
      {"same host, another port", "10.0.0.5", false, "10.0.0.5:40000", std::nullopt},
      {"another host", "10.0.0.5", false, "10.0.0.6:32102", "expected Ardvex IP 10.0.0.5, received 10.0.0.6"},
      {"an IPv6 peer", "fe80::1", false, "[fe80::1]:5000", std::nullopt},
      {"another IPv6 host", "fe80::1", false, "[fe80::2]:5000", "expected Ardvex IP fe80::1, received fe80::2"},
      {"one of the name's addresses", "studio.example", false, "10.0.0.8:5000", std::nullopt},
      {"not one of them", "studio.example", false, "10.0.0.9:5000",
       "expected Ardvex host studio.example, received 10.0.0.9"},
      {"no host: any endpoint", "", false, "198.51.100.1:9", std::nullopt},
      {"not an endpoint", "", false, "garbage", "invalid endpoint"},
      {"UDP Match without candidates", "", true, "198.51.100.1:9",
       "expected a resolved UDP Match endpoint, received 198.51.100.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MoveHarness h(c.host, c.match);
    EXPECT_EQ(h.state->audioEndpointMoveProblem(c.key, h.row()), c.problem);
  }
}

// Audio proves nothing about its sender: it never moves a row, not even to
// another port of the row's host. A sender the row's peer has not proved
// is cut off; one it proved (a NAT's new mapping, before the row moved
// there) is its peer's and left alone.
TEST(AudioEndpointMovesTest, AudioAloneNeverMovesARow) {
  const struct Case {
    const char* what;
    std::string host;
    std::string key;
    bool proved;
  } cases[] = {
      {"another port of the row's host", "10.0.0.5", "10.0.0.5:40000", false},
      {"one of the name's addresses", "studio.example", "10.0.0.8:5000", false},
      {"a row without a host", "", "[fe80::1]:5000", false},
      {"an endpoint the peer proved", "10.0.0.5", "10.0.0.5:40000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MoveHarness h(c.host);
    if (c.proved) h.state->runtimeTables().validatedEndpointsByConnectionID[h.id][c.key] = h.state->monotonicSeconds();
    const auto before = h.state->endpointKeyForConnection(h.row());
    h.state->handleAudioEndpointMove(kStream, c.key);
    EXPECT_EQ(h.state->endpointKeyForConnection(h.row()), before);
    EXPECT_FALSE(h.state->runtimeTables().dynamicConnectionEndpointKeys.contains(h.id));
    EXPECT_EQ(h.refuses(c.key), !c.proved);
    const auto lines = h.m.newLines("Bridge");
    EXPECT_EQ(lines.size(), c.proved ? 0u : 1u);
    if (!c.proved) {
      EXPECT_EQ(lines.back(), "Refused audio endpoint move for stream 7 from " + before.value_or("none") + " to " + c.key +
                                  ": the endpoint has not answered a challenge");
    }
  }
  // The configured endpoint is no move at all.
  MoveHarness h("10.0.0.5");
  h.state->handleAudioEndpointMove(kStream, "10.0.0.5:32102");
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{});
  EXPECT_FALSE(h.refuses("10.0.0.5:32102"));
}

TEST(AudioEndpointMovesTest, MovesOfStreamsNoReceivingRowOwnsAreIgnored) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "not receiving" : "disabled");
    MoveHarness h("10.0.0.5");
    auto rows = h.state->connections();
    rows[0].enabled = enabled;
    rows[0].receiveEnabled = false;
    h.state->setConnections(rows);
    h.state->handleAudioEndpointMove(kStream, "10.0.0.6:32102");
    h.state->handleAudioEndpointMove(kStream + 1, "10.0.0.6:32102");
    EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{});
    EXPECT_EQ(h.row().status, ArdvexConnectionStatus::unknown);
  }
}

// A refused sender of the stream is cut off on the receive thread: its
// audio and levels reach neither the engine nor the coalescers, and its
// later packets report no move. The real peer's go on.
TEST(AudioEndpointMovesTest, ARefusedEndpointIsDroppedOnTheReceiveThread) {
  MoveHarness h("10.0.0.5");
  auto& t = h.state->transport();
  h.state->handleAudioEndpointMove(kStream, "10.0.0.6:32102");
  EXPECT_EQ(h.m.newLines("Bridge"),
            std::vector<std::string>{"Refused audio endpoint move for stream 7 from 10.0.0.5:32102 to 10.0.0.6:32102: "
                                     "expected Ardvex IP 10.0.0.5, received 10.0.0.6"});
  EXPECT_EQ(h.row().status, ArdvexConnectionStatus::warning);
  EXPECT_EQ(h.row().statusReason, "Endpoint mismatch");
  EXPECT_EQ(h.state->statusText(), "Connection endpoint mismatch");
  EXPECT_TRUE(h.refuses("10.0.0.6:32102"));
  EXPECT_FALSE(h.state->runtimeTables().dynamicConnectionEndpointKeys.contains(h.id));

  const std::optional<std::string_view> stranger("10.0.0.6:32102");
  const std::optional<std::string_view> peer("10.0.0.5:32102");
  t.onAudioEndpointChangedForStream(kStream, std::string(*stranger));
  t.onPacketWithEndpoint(pcmPacket(kStream, 1), stranger);
  t.onLevelMessageWithEndpoint(wire::NativeLevelMessage(kStream, 1, 48000, std::vector<float>(128, 0.5f)), stranger);
  h.state->deliverThreadEvents();
  h.state->applyCoalescedMetrics();
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{}) << "no second report of the same pair";
  EXPECT_FALSE(h.state->receiveChannelCounts().contains(h.id));
  EXPECT_FALSE(h.state->runtimeTables().receiveMetersByConnectionID.contains(h.id));

  t.onPacketWithEndpoint(pcmPacket(kStream, 2), peer);
  t.onLevelMessageWithEndpoint(wire::NativeLevelMessage(kStream, 2, 48000, std::vector<float>(128, 0.5f)), peer);
  h.state->applyCoalescedMetrics();
  EXPECT_EQ(h.state->receiveChannelCounts().at(h.id), 2);
  EXPECT_TRUE(h.state->runtimeTables().receiveMetersByConnectionID.contains(h.id));

  // Another stranger is refused and reported in its turn; the row's state
  // is reset only once.
  h.state->setStatusText("");
  h.state->handleAudioEndpointMove(kStream, "10.0.0.7:1");
  EXPECT_EQ(h.m.newLines("Bridge").size(), 1u);
  EXPECT_EQ(h.state->statusText(), "");
  EXPECT_EQ(h.state->receiveChannelCounts().at(h.id), 2) << "statistics kept";

  // Forgotten with the row's state.
  h.state->purgeConnectionState(h.id);
  h.state->refreshAudioFilter();
  EXPECT_FALSE(h.refuses("10.0.0.6:32102"));
}


// On real transports: a started state with a row for 127.0.0.1:<first
// sender>. A second sender on the same host and one on 127.0.0.2 both send
// the row's stream: each is refused, and what it sends afterwards reaches
// nothing, while the row's own sender's audio still arrives and the row
// stays with it. (The transport lets a stream move only between endpoints
// this side added: all three are, as another row's peer or a matching
// candidate would be.)
TEST(AudioEndpointMovesTest, MovesBetweenRealTransports) {
  IdleHarness h;
  transport::ListenConfiguration listen;
  listen.bindHost = "127.0.0.1";
  listen.interfaceName = "lo";
  h.state->transport().start(listen);
  const uint16_t statePort = *h.state->transport().boundPort();
  struct Sender {
    Sender(const char* host, uint16_t statePort, uint32_t destination) {
      transport::NativeDirectTransportOptions options;
      options.metricsInterval = std::chrono::nanoseconds::zero();
      options.handshakeRetryInterval = std::chrono::nanoseconds::zero();
      t = std::make_unique<transport::NativeDirectTransport>(options);
      transport::ListenConfiguration l;
      l.bindHost = host;
      l.interfaceName = "lo";
      t->start(l);
      key = std::string(host) + ":" + std::to_string(*t->boundPort());
      t->addRemoteCandidate("127.0.0.1", statePort);
      t->setDestinationStreamID("127.0.0.1", statePort, destination);
      t->drainQueue();
      keys = {"127.0.0.1:" + std::to_string(statePort)};
    }
    ~Sender() { t->stop(); }
    void send(uint32_t sequence) { t->sendAudioPacket(pcmPacket(kStream, sequence), keys); }
    std::unique_ptr<transport::NativeDirectTransport> t;
    std::string key;
    transport::NativeDirectTransport::EndpointKeys keys;
  };
  ArdvexConnection row = h.direct("Studio B", "127.0.0.1", "1");
  h.state->setConnections({row});
  const uint32_t destination = h.state->localStreamID(row.id);
  Sender first("127.0.0.1", statePort, destination);
  Sender second("127.0.0.1", statePort, destination);
  Sender stranger("127.0.0.2", statePort, destination);
  for (const Sender* sender : {&first, &second, &stranger}) {
    const auto split = splitEndpointKey(sender->key);
    h.state->transport().addRemoteCandidate(split->host, split->port);
  }
  h.state->transport().drainQueue();
  auto rows = h.state->connections();
  rows[0].port = first.key.substr(first.key.find(':') + 1);
  h.state->setConnections(rows);
  h.state->runtimeTables().connectionStreamIDs[kStream] = row.id;
  h.state->refreshAudioFilter();
  h.m.newLines("Bridge");

  // Bounded: until a session-log line starting with `prefix` came.
  auto awaitLine = [&](const std::string& prefix, Sender& sender, uint32_t& sequence) -> std::string {
    for (int round = 0; round < 2000; ++round) {
      sender.send(sequence++);
      std::this_thread::yield();
      h.state->deliverThreadEvents();
      for (const auto& line : h.m.newLines("Bridge")) {
        if (line.starts_with(prefix)) return line;
      }
    }
    return "";
  };
  // Until a packet of `sender` came through to the coalescer (bounded).
  auto arrives = [&](Sender& sender, uint32_t& sequence) {
    for (int round = 0; round < 2000; ++round) {
      sender.send(sequence++);
      std::this_thread::yield();
      for (const auto& m : h.state->packetMetricCoalescer().drain()) {
        if (m.streamID == kStream) return true;
      }
    }
    return false;
  };
  uint32_t sequence = 1;
  EXPECT_TRUE(arrives(first, sequence));
  const struct {
    Sender* sender;
    std::string reason;
  } intruders[] = {
      {&second, "the endpoint has not answered a challenge"},
      {&stranger, "expected Ardvex IP 127.0.0.1, received 127.0.0.2"},
  };
  for (const auto& intruder : intruders) {
    SCOPED_TRACE(intruder.sender->key);
    // Everything the row's sender queued is on the wire before the other
    // one speaks.
    first.t->drainQueue();
    EXPECT_EQ(awaitLine("Refused", *intruder.sender, sequence),
              "Refused audio endpoint move for stream 7 from " + first.key + " to " + intruder.sender->key + ": " +
                  intruder.reason);
    // Until its packets no longer come through (the filter in force), then
    // none does.
    for (int round = 0; round < 2000 && arrives(*intruder.sender, sequence); ++round) {
    }
    for (int i = 0; i < 50; ++i) intruder.sender->send(sequence++);
    EXPECT_TRUE(arrives(first, sequence)) << "the row's own sender's audio still arrives";
  }
  h.state->deliverThreadEvents();
  for (const auto& line : h.m.newLines("Bridge")) EXPECT_FALSE(line.starts_with("Refused")) << line;
  EXPECT_EQ(h.state->endpointKeyForConnection(h.state->connections()[0]), first.key);
}

}  // namespace
}  // namespace ardvex::app::test

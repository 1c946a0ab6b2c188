/*
 * Calls the state's handlers for STUN answers, decrypt failures and handshake retries directly and
 * checks which request, row or socket each one reaches. A STUN answer finds its request by
 * transaction ID, while the other two are given a "host:port" key that has to lead to a row. The
 * retry tests go through real loopback sockets: what arrives is parsed and decoded to its stream
 * name, which shows both that a handshake was sent and where. The last test repeats a retry on a
 * stopped state, where it must not open the socket.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/RowStatusHarness.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::app::test {
namespace {

using Transaction = PendingSTUNRequests::TransactionID;

// A Binding success response (RFC 5389 §6, §15.2) mapping to 203.0.113.7:4242.
std::vector<uint8_t> bindingSuccess(const Transaction& id) {
  // Built in room made up front: g++ 12 at -O3 misjudges the bounds of a
  // vector that grows while inserting.
  std::vector<uint8_t> d;
  // The whole datagram: a 20-byte header (8 bytes here, 12 of transaction ID) and one 12-byte
  // attribute. The length field holds 0x0C because it does not count the header.
  d.reserve(32);
  for (const uint8_t byte : {0x01, 0x01, 0x00, 0x0C,    // type, length of the attributes
                             0x21, 0x12, 0xA4, 0x42}) {  // magic cookie
    d.push_back(byte);
  }
  d.insert(d.end(), id.begin(), id.end());
  const uint16_t port = 4242 ^ 0x2112;
  const uint8_t address[4] = {203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42};
  const std::vector<uint8_t> attribute = {0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
                                          0x00, 0x01,              // reserved, IPv4
                                          uint8_t(port >> 8), uint8_t(port), address[0], address[1], address[2],
                                          address[3]};
  d.insert(d.end(), attribute.begin(), attribute.end());
  return d;
}

TEST(EndpointEventsTest, STUNAnswersCompleteTheirRequestOnce) {
  IdleHarness h;
  const Transaction first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Transaction second{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<std::string> completed;
  // Makes a completion that notes its name and the mapped endpoint, or "-" if it is called with
  // none, so a request wrongly completed without an answer would show in the list too.
  auto record = [&](const char* name) {
    return [&completed, name](std::optional<transport::ArdvexSTUN::MappedEndpoint> mapped) {
      completed.push_back(std::string(name) + " " + (mapped ? mapped->host + ":" + std::to_string(mapped->port) : "-"));
    };
  };
  h.state->addPendingSTUNRequest(first, record("first"));
  h.state->addPendingSTUNRequest(second, record("second"));

  auto answer = bindingSuccess(first);
  // Datagrams that must leave both requests pending. 19 bytes is one short of a STUN header; 20
  // bytes is a whole header that announces 12 bytes of attributes which do not follow; the last
  // one is well formed but carries an ID neither request uses.
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
  } ignored[] = {
      {"19 bytes", std::vector<uint8_t>(answer.begin(), answer.begin() + 19)},
      {"the header alone", std::vector<uint8_t>(answer.begin(), answer.begin() + 20)},
      {"an error response", [&] {
         auto d = answer;
         // Turns the message type from 0x0101, Binding success, into 0x0111, Binding error, and
         // leaves the matching transaction ID in place.
         d[1] = 0x11;
         return d;
       }()},
      {"an unknown transaction", bindingSuccess(Transaction{})},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.what);
    h.state->handleSTUNResponse(c.datagram);
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(h.state->pendingSTUNRequests().size(), 2u) << "the request waits for its own timeout";
  }

  h.state->handleSTUNResponse(answer);
  h.state->handleSTUNResponse(answer);
  EXPECT_EQ(completed, std::vector<std::string>{"first 203.0.113.7:4242"}) << "a duplicate finds no request";
  EXPECT_FALSE(h.state->pendingSTUNRequests().contains(first));
  // The first cancel finds the request and removes it, so the second has nothing to cancel and
  // returns false.
  EXPECT_TRUE(h.state->cancelPendingSTUNRequest(second));
  EXPECT_FALSE(h.state->cancelPendingSTUNRequest(second));
}

TEST(EndpointEventsTest, DecryptFailuresMarkTheRowOnce) {
  // A row already in warning for another reason keeps that reason, and the last key differs from
  // the row's endpoint only in its port. In both cases nothing may be changed or logged.
  struct Case {
    const char* what;
    ArdvexConnectionStatus status;
    const char* reason;
    std::string key;
    bool marked;
  } cases[] = {
      {"a connected row", ArdvexConnectionStatus::subscribed, "Connected", "127.0.0.3:40000", true},
      {"a validating row", ArdvexConnectionStatus::validating, "Waiting for endpoint validation", "127.0.0.3:40000",
       true},
      {"a row in playback-loss warning", ArdvexConnectionStatus::warning, "Playback loss 3.0%", "127.0.0.3:40000",
       false},
      {"another endpoint", ArdvexConnectionStatus::subscribed, "Connected", "127.0.0.3:40001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StatusHarness h;
    h.setRow([&](ArdvexConnection& row) {
      row.status = c.status;
      row.statusReason = c.reason;
    });
    // Called twice because failures can come with every packet: the exact comparison below allows
    // one log line in total, so the second call has to be silent.
    h.state->handleDecryptFailure(c.key);
    h.state->handleDecryptFailure(c.key);
    EXPECT_EQ(h.row().status, c.marked ? ArdvexConnectionStatus::warning : c.status);
    EXPECT_EQ(h.row().statusReason, c.marked ? "Password/decrypt mismatch" : c.reason);
    EXPECT_EQ(h.m.newLines("Bridge"),
              c.marked ? std::vector<std::string>{"Encryption: Studio B decrypt failed — Password likely doesn't match "
                                                  "peer's"}
                       : std::vector<std::string>{});
    EXPECT_EQ(h.systemLogged("decrypt mismatch for Studio B at 127.0.0.3:40000"), c.marked);
  }
}

// A started state and two test sockets: one the row's configured peer, one
// a UDP Match candidate.
TEST(EndpointEventsTest, HandshakeRetriesGoWhereTheKeyPoints) {
  IdleHarness h;
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  // Started before the sockets and rows below exist, so the start itself cannot send them a
  // greeting that would be mistaken for a retry.
  h.state->startConnection(false, false);
  transport::testing::UdpTestSocket configured{"127.0.0.2"};
  transport::testing::UdpTestSocket candidate{"127.0.0.4"};
  auto direct = h.direct("Direct", "127.0.0.2", std::to_string(configured.port()));
  auto matched = h.direct("Matched", "", "");
  matched.udpMatchEnabled = true;
  auto off = h.direct("Off", "127.0.0.5", "9");
  off.enabled = false;
  h.state->setConnections({off, direct, matched});
  const std::string candidateKey = "127.0.0.4:" + std::to_string(candidate.port());
  // The wanted key is second in the list, so looking at the first candidate alone would not find
  // the row.
  h.state->runtimeTables().udpMatchCandidateKeysByConnectionID[matched.id] = {"127.0.0.9:1", candidateKey};
  // A learned endpoint one port above the configured peer's. A retry sent there instead of to the
  // candidate would never reach the candidate's socket.
  h.state->runtimeTables().dynamicConnectionEndpointKeys[matched.id] = "127.0.0.2:" + std::to_string(configured.port() + 1);

  // Waits up to two seconds for one datagram and decodes its payload part. Silence or anything
  // undecodable gives nullopt, which fails the comparison with "Studio A" instead of crashing the
  // test.
  auto streamNameAt = [](transport::testing::UdpTestSocket& socket) -> std::optional<std::string> {
    auto datagram = socket.receive(std::chrono::milliseconds(2000));
    if (!datagram) return std::nullopt;
    auto view = wire::ArdvexPacketView::parse(*datagram);
    if (!view) return std::nullopt;
    auto message = wire::NativeControlMessage::decode(*datagram, view->payloadRange.lower, view->payloadRange.upper);
    if (!message) return std::nullopt;
    return message->streamName;
  };
  h.state->handleHandshakeRetryNeeded("127.0.0.2:" + std::to_string(configured.port()));
  EXPECT_EQ(streamNameAt(configured), "Studio A");
  h.state->handleHandshakeRetryNeeded(candidateKey);
  EXPECT_EQ(streamNameAt(candidate), "Studio A") << "to the candidate, not the learned endpoint";
  h.state->handleHandshakeRetryNeeded("127.0.0.5:9");
  h.state->handleHandshakeRetryNeeded("127.0.0.8:1");
  // The retry meant for this socket was already read above, so a datagram here could only come
  // from the two calls just made.
  EXPECT_FALSE(configured.receive(std::chrono::milliseconds(100))) << "a disabled row and a stranger get nothing";
}

// Regression: a retry queued before a disconnect was handled after it, and
// its send opened the stopped transport's socket again.
TEST(EndpointEventsTest, ARetryAfterTheStopSendsNothing) {
  StartedHarness h;
  h.state->disconnectEngine(false);
  ASSERT_FALSE(h.state->transport().isSocketOpen());
  h.state->handleHandshakeRetryNeeded("127.0.0.3:40000");
  // Sends go through the transport's queue, so it is drained first; otherwise the check could pass
  // before a queued send had opened the socket.
  h.state->transport().drainQueue();
  EXPECT_FALSE(h.state->transport().isSocketOpen());
}

}  // namespace
}  // namespace ardvex::app::test

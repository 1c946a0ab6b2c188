/*
 * Checks what the state's control sends put on the wire, by sending to a real loopback socket and
 * decoding what arrives. A test builds a row aimed at that socket, sends, then reads one datagram
 * per receive, so several sends need as many reads. Routes, labels and runtime tables are set up
 * before the send because the message is filled from them. Handshake sequences are counted per
 * row, while the nonce they count under belongs to the whole state.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::app::test {
namespace {

using transport::testing::UdpTestSocket;
using Kind = devices::InternalAudioEndpoint::Kind;

// A state whose transport listens, and a test socket standing in for the
// peer of one row.
struct SendHarness : IdleHarness {
  // The peer socket is already bound when this body runs, since members are constructed before it.
  // The state then listens on a free port, which gives the tests a running transport to send from.
  SendHarness() {
    state->setUdpListenPort(std::to_string(freeUDPPort()));
    state->startConnection(false, false);
  }
  ArdvexConnection row(const std::string& name = "Peer") { return direct(name, "127.0.0.2", std::to_string(peer.port())); }
  // Takes one datagram off the peer socket and decodes the message from the packet's payload
  // range. Silence and an unparsable packet both give nullopt, so a failed ASSERT_TRUE does not
  // tell which of them happened.
  std::optional<wire::NativeControlMessage> sent() {
    auto datagram = peer.receive();
    if (!datagram) return std::nullopt;
    auto view = wire::ArdvexPacketView::parse(*datagram);
    if (!view) return std::nullopt;
    return wire::NativeControlMessage::decode(*datagram, view->payloadRange.lower, view->payloadRange.upper);
  }
  // Routes a channel of input "in" to the same channel of the row, addressed by the row's ID. This
  // is a toggle, so patch a channel once per row.
  void patch(const ArdvexConnection& r, int64_t channel) {
    state->bridgeRouting().toggleRoute({Kind::coreAudioInput, "in", "In", channel},
                                       {Kind::connectionOutput, BridgeAppState::connectionRouteID(r.id), "Peer", channel});
  }
  UdpTestSocket peer{"127.0.0.2"};
};

TEST(ControlMessageSendingTest, WhatAMessageCarries) {
  SendHarness h;
  devices::CoreAudioDeviceInfo input;
  input.id = 7;
  // Must equal the source ID used by patch(), or the routes would name another device.
  input.uid = "in";
  input.inputChannels = 2;
  h.state->setAudioDevices({input});
  h.state->setSelectedInputDeviceID(7);
  auto row = h.row(" Studio B ");
  row.password = "Secret";
  row.encryption = true;
  row.transmitLatencyMs = 5;
  h.state->setConnections({row});
  // Three routes, yet the announced count below is 64: it follows the highest patched channel, not
  // the number of routes.
  for (int64_t channel : {1, 2, 64}) h.patch(row, channel);
  auto labels = h.state->channelLabels();
  // The key joins both route kinds, the row's ID and the channel. Labels go out trimmed, and
  // channel 3 keeps its label although it is not patched.
  labels["coreAudioInput-connection-" + row.id.uuidString() + "-1"] = " Kick ";
  labels["coreAudioInput-connection-" + row.id.uuidString() + "-3"] = "Snare";
  labels["coreAudioInput-connection-" + row.id.uuidString() + "-4"] = "4";  // the bare number is no label
  h.state->setChannelLabels(labels);
  // The last timestamp heard from the peer, which the message returns as its echo.
  h.state->runtimeTables().lastReceivedControlTimestampByConnectionID[row.id] = 42.5;

  h.state->sendControlMessage(row, 12.25, false);
  auto m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->streamName, "Studio A");
  EXPECT_EQ(m->streamID, h.state->localStreamID(row.id));
  EXPECT_TRUE(m->encryptionEnabled);
  EXPECT_EQ(m->ephemeralPublicKey, h.state->sessionPublicKeyData());
  EXPECT_EQ(m->handshakeNonce, h.state->sessionHandshakeNonce());
  EXPECT_EQ(m->handshakeIssuedAtMilliseconds, uint64_t(kWallClock) * 1000);
  EXPECT_EQ(m->handshakeSequence, 0u);
  // The row holds "Secret", so verification ignores letter case.
  EXPECT_TRUE(m->verifyPassword("secret"));
  EXPECT_EQ(m->sampleRate, 48000);
  EXPECT_EQ(m->packetLatencyMs, 5);
  EXPECT_EQ(m->channelLabels, (std::map<int, std::string>{{1, "Kick"}, {3, "Snare"}}));
  EXPECT_EQ(m->controlTimestamp, 12.25);
  EXPECT_EQ(m->echoControlTimestamp, 42.5);
  EXPECT_EQ(m->transmitChannelCount, 64);
  EXPECT_EQ(m->expectedPeerName, "Studio B");
  EXPECT_FALSE(m->isDisconnect);
  // Kept as outstanding so that a later echo of 12.25 can be matched with this send.
  EXPECT_TRUE(h.state->runtimeTables().outstandingControlTimestampsByConnectionID.at(row.id).contains(12.25));
}

TEST(ControlMessageSendingTest, EdgeCasesOfTheFields) {
  SendHarness h;
  auto row = h.row("");
  row.encryption = false;
  row.transmitEnabled = false;
  h.state->setConnections({row});
  // With channel 8 patched, the count of 0 below can only come from transmitEnabled being off.
  h.patch(row, 8);
  h.state->sendControlMessage(row, 1, true);
  auto m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->ephemeralPublicKey) << "no key without encryption";
  EXPECT_TRUE(m->handshakeNonce);
  EXPECT_EQ(m->transmitChannelCount, 0) << "a row that does not transmit announces nothing";
  EXPECT_EQ(m->expectedPeerName, "127.0.0.2") << "an unnamed row expects its host";
  EXPECT_TRUE(m->isDisconnect);
  EXPECT_TRUE(m->channelLabels.empty());

  // Transmitting with nothing patched announces 0 too.
  auto other = h.row("Other");
  h.state->setConnections({other});
  h.state->sendControlMessage(other, 1, false);
  m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transmitChannelCount, 0);
  EXPECT_EQ(m->handshakeSequence, 0u) << "a second row starts at 0";
}

TEST(ControlMessageSendingTest, NothingIsSentWithoutAnEnabledRowOrAKey) {
  SendHarness h;
  auto off = h.row();
  off.enabled = false;
  h.state->sendControlMessage(off, 1, false);
  auto matched = h.row();
  matched.udpMatchEnabled = true;  // reached only through a learned endpoint
  h.state->sendControlMessage(matched, 1, false);
  // Both rows point at this socket, so one wait covers both sends.
  EXPECT_FALSE(h.peer.receive(std::chrono::milliseconds(100)));
  EXPECT_FALSE(h.state->runtimeTables().controlHandshakeSequenceByConnectionID.contains(matched.id)) << "no sequence used";
  // Only the last line is compared; it comes from the matched row, which was sent second.
  std::lock_guard lock(h.m.mutex);
  EXPECT_EQ(h.m.systemLines.back(), "sendControlMessage: no endpoint key for connection Peer");
}

TEST(ControlMessageSendingTest, SequencesRollOverUnderANewNonce) {
  SendHarness h;
  auto row = h.row();
  h.state->setConnections({row});
  auto& tables = h.state->runtimeTables();
  // A copy, so the old nonce can still be compared after the send replaces it.
  const auto nonce = h.state->sessionHandshakeNonce();
  // No higher sequence exists, so the next send has to start again at 0. Under the old nonce that
  // would repeat numbers already used, hence the new one.
  tables.controlHandshakeSequenceByConnectionID[row.id] = UINT64_MAX;
  tables.peerControlReplayByConnectionID[row.id] = PeerControlReplayState{};
  h.state->sendControlMessage(row, 1, false);
  auto m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->handshakeSequence, 0u);
  EXPECT_NE(m->handshakeNonce, nonce);
  EXPECT_EQ(m->handshakeNonce, h.state->sessionHandshakeNonce());
  EXPECT_TRUE(tables.peerControlReplayByConnectionID.contains(row.id)) << "the peer's window stays";
  h.state->sendControlMessage(row, 2, false);
  m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->handshakeSequence, 1u);
}

TEST(ControlMessageSendingTest, APurgeKeepsTheRowsSequence) {
  SendHarness h;
  auto row = h.row();
  h.state->setConnections({row});
  h.state->sendControlMessage(row, 1, false);
  h.state->sendControlMessage(row, 2, false);
  h.state->purgeConnectionState(row.id);
  h.state->sendControlMessage(row, 3, false);
  // Discards the messages with sequences 0 and 1; the third was sent after the purge.
  h.sent();
  h.sent();
  auto m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->handshakeSequence, 2u) << "the same nonce never restarts at 0";
}

TEST(ControlMessageSendingTest, BroadcastReachesEveryEnabledRow) {
  SendHarness h;
  UdpTestSocket second("127.0.0.4");
  auto one = h.row("One");
  auto two = h.direct("Two", "127.0.0.4", std::to_string(second.port()));
  // Shares the socket of "Two", so a message sent to it would show up there as a second datagram.
  // It sits between the enabled rows to show that the broadcast skips it and goes on.
  auto off = h.direct("Off", "127.0.0.4", std::to_string(second.port()));
  off.enabled = false;
  h.state->setConnections({one, off, two});
  h.state->broadcastControlMessage();
  auto a = h.sent();
  auto b = second.receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->expectedPeerName, "One");
  EXPECT_FALSE(second.receive(std::chrono::milliseconds(100))) << "the disabled row got nothing";
}

}  // namespace
}  // namespace ardvex::app::test

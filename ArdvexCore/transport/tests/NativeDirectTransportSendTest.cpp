/*
 * Drives a started transport against loopback sockets and reads the sequence in each arriving
 * frame header to see how a session's send counter moves. The fixture adds the far socket without
 * security, so a test must call installSendSession before its audio goes out sealed. The counter
 * belongs to the session, not to the endpoint or the call, and it moves on when a send fails.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/NativeDirectTransportTestPeer.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"

namespace ardvex::transport {
namespace {

using namespace testing;
namespace Frame = wire::NativeSecureFrame;
using Keys = NativeDirectTransport::EndpointKeys;

constexpr uint64_t kSessionID = 0x5E55;

class NativeDirectTransportSendTest : public ::testing::Test {
 protected:
  NativeDirectTransportSendTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
    transport.addRemoteCandidate("127.0.0.1", far.port());
    transport.drainQueue();
  }

  // The empty accept list makes this a send-only installation. Draining before returning matters:
  // audio sent earlier could still find the endpoint without a session.
  void installSendSession(const UdpTestSocket& to) {
    transport.setEndpointSessions("127.0.0.1", to.port(), session, {});
    transport.drainQueue();
  }

  // The sequence of the v2 frame that arrives next at `at`.
  std::optional<uint64_t> nextFrameSequence(const UdpTestSocket& at) {
    // Silence, a plain datagram and a frame of another session all give nullopt, so comparing the
    // result with a number fails in each case. The header is only peeked at; the payload is not
    // opened.
    const auto frame = at.receive();
    if (!frame) return std::nullopt;
    const auto header = Frame::peekSessionHeader(*frame);
    if (!header || header->sessionID != kSessionID) return std::nullopt;
    return header->sequence;
  }

  // Members are built in declaration order: the clock must stay above the transport that takes its
  // ticks from it, and the transport above the events built on it.
  FakeClock clock;
  UdpTestSocket far;
  NativeDirectTransport transport;
  TransportEvents events;
  const wire::NativeSecureSession session{keyFilledWith(0x5E), kSessionID};
};

TEST_F(NativeDirectTransportSendTest, ASequenceHandedOutIsNeverReusedEvenWhenItsSendFails) {
  installSendSession(far);
  NativeDirectTransportTestPeer::setNextSendSequence(transport, kSessionID, 5);
  transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));
  EXPECT_EQ(nextFrameSequence(far), 5u);
  EXPECT_EQ(transport.sendSequence(kSessionID), 6u);

  // Larger than any UDP datagram: both offers fail, the number is spent.
  transport.sendPreparedAudio(std::vector<uint8_t>(70000, 0));
  // The oversized datagram spent 6, so the next frame carries 7 and the receiver sees a gap
  // between 5 and 7.
  EXPECT_EQ(transport.sendSequence(kSessionID), 7u);
  transport.sendPreparedAudio(plainAudioDatagram(3, 2, 3));
  EXPECT_EQ(nextFrameSequence(far), 7u);
}

// Regression guard for the exhausted counter: the last number 2^64 − 2 is
// sealed with; after it nothing goes out for that endpoint, neither plain
// nor otherwise, except the plain control messages that carry handshakes.
// The audio path only counts the drop; the metrics tick reports it.
TEST_F(NativeDirectTransportSendTest, AnExhaustedCounterDropsAndNeverFallsBackToPlain) {
  installSendSession(far);
  NativeDirectTransportTestPeer::setNextSendSequence(transport, kSessionID, std::numeric_limits<uint64_t>::max() - 1);
  transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));
  EXPECT_EQ(nextFrameSequence(far), std::numeric_limits<uint64_t>::max() - 1);

  // Three sends that must vanish: audio to the default targets, audio to a named key, and a level
  // message. The control message goes last, so finding it first at the socket shows that nothing
  // preceded it.
  transport.sendPreparedAudio(plainAudioDatagram(3, 2, 3));
  transport.sendPreparedAudio(plainAudioDatagram(3, 3, 3), Keys{far.key()});
  transport.sendLevelMessage(wire::NativeLevelMessage(3, 1, 48000, std::vector<float>{0.5f}));
  transport.sendControlMessage(controlMessage(3));
  const auto next = far.receive();
  ASSERT_TRUE(next);
  const auto view = wire::ArdvexPacketView::parse(*next);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->packetType, wire::PacketType::control);
  EXPECT_EQ(transport.sendSequence(kSessionID), std::numeric_limits<uint64_t>::max());

  EXPECT_FALSE(events.hasStatusContaining("Encrypted audio dropped"));
  transport.runMetricsTick();
  // The 2 are the two audio datagrams; the level message is not in that figure.
  EXPECT_TRUE(events.hasStatusContaining(
      "Encrypted audio dropped: send session exhausted, a new handshake is needed (2 datagrams)"));
  EXPECT_TRUE(events.hasStatusContaining("Encrypted packet dropped: the send session for " + far.key() +
                                         " is exhausted; a new handshake is needed"));
}

TEST_F(NativeDirectTransportSendTest, TargetsAreServedInAscendingTextOrder) {
  UdpTestSocket second;
  transport.addRemoteCandidate("127.0.0.1", second.port());
  installSendSession(far);
  installSendSession(second);  // one session, one counter, shared by both
  const UdpTestSocket& first = far.key() < second.key() ? far : second;
  const UdpTestSocket& last = far.key() < second.key() ? second : far;
  transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));
  EXPECT_EQ(nextFrameSequence(first), 0u);
  EXPECT_EQ(nextFrameSequence(last), 1u);
  transport.sendPreparedAudio(plainAudioDatagram(3, 2, 3), Keys{far.key(), second.key()});
  EXPECT_EQ(nextFrameSequence(first), 2u);
  EXPECT_EQ(nextFrameSequence(last), 3u);
}

}  // namespace
}  // namespace ardvex::transport

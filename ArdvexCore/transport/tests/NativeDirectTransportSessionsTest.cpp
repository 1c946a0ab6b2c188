/*
 * Checks which security a transport holds for an endpoint as sessions and legacy keys are
 * installed, replaced, refused and removed. Setters are queued, so a test drains the queue, mostly
 * through security(), before it reads state or takes a number. Most tests never send a datagram
 * and look at the installed state directly; one sends sealed frames from a real socket to watch
 * failure counts and replay windows. The rule behind many of the checks is that a send counter and
 * a replay window belong to a session and outlast its installation.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "platform/host/AesHardwareProbe.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using wire::NativeSecureSession;

// Equal arguments give the same id and key, which lets a test install "the same" session again
// from a fresh object.
NativeSecureSession session(uint64_t id, uint8_t fill) { return NativeSecureSession(keyFilledWith(fill), id); }

class NativeDirectTransportSessionsTest : public ::testing::Test {
 protected:
  NativeDirectTransportSessionsTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
  }

  // Drains first, so the snapshot reflects every setter called before it. Some tests call it for
  // that effect alone and drop the result.
  NativeDirectTransport::EndpointSecurity security() {
    transport.drainQueue();
    return transport.endpointSecurity(kKey);
  }

  // Each call uses up a number, so the order of calls in a test is part of what it expects.
  // Without a send session it records a failure and returns the largest value, which matches no
  // expected sequence here.
  uint64_t takeSequence() {
    const auto next = transport.nextSendSession(kKey);
    EXPECT_TRUE(next);
    return next ? next->second : ~0ull;
  }

  static constexpr const char* kHost = "127.0.0.1";
  static constexpr uint16_t kPort = 7000;
  // Must stay equal to kHost and kPort joined by a colon, since setters take the pair and lookups
  // take this text.
  static constexpr const char* kKey = "127.0.0.1:7000";
  FakeClock clock;
  NativeDirectTransport transport;
  TransportEvents events;
};

TEST_F(NativeDirectTransportSessionsTest, InstalledSessionsSealInSequence) {
  transport.setEndpointSessions(kHost, kPort, session(11, 1), {session(21, 2), session(22, 3)});
  const auto installed = security();
  EXPECT_EQ(installed.sendSessionID, 11u);
  EXPECT_EQ(installed.acceptSessionIDs, (std::vector<uint64_t>{21, 22}));
  EXPECT_FALSE(installed.hasLegacySendKey);
  // sendSequence reports the next number without taking it, so the first take below still gets 0.
  EXPECT_EQ(transport.sendSequence(11), 0u);
  EXPECT_EQ(takeSequence(), 0u);
  EXPECT_EQ(takeSequence(), 1u);
  const auto next = transport.nextSendSession(kKey);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.id(), 11u);
  EXPECT_EQ(next->second, 2u);
  EXPECT_FALSE(transport.nextSendSession("127.0.0.1:7001"));

  // The same installation again touches nothing.
  transport.setEndpointSessions(kHost, kPort, session(11, 1), {session(21, 2), session(22, 3)});
  EXPECT_EQ(security().acceptSessionIDs, (std::vector<uint64_t>{21, 22}));
  // Numbers 0, 1 and 2 were taken above; a reinstallation that reset the counter would give 0
  // here.
  EXPECT_EQ(takeSequence(), 3u);
}

// Regression: AES-GCM under one key must never see a nonce twice. The nonce
// is the session's id and the frame's sequence, so a session installed again
// after removal or a restart continues where it stopped instead of at 0.
TEST_F(NativeDirectTransportSessionsTest, ReinstalledSessionNeverReusesASequence) {
  transport.setEndpointSessions(kHost, kPort, session(11, 1), {});
  security();
  for (uint64_t expected = 0; expected < 3; ++expected) EXPECT_EQ(takeSequence(), expected);

  transport.removeEndpoint(kHost, kPort);
  EXPECT_FALSE(security().sendSessionID);
  // With no endpoint using the session its counter is no longer reported, yet the position is
  // remembered: 0 to 2 were used, and the reinstalled session goes on at 3.
  EXPECT_FALSE(transport.sendSequence(11));
  transport.setEndpointSessions(kHost, kPort, session(11, 1), {});
  security();
  EXPECT_EQ(takeSequence(), 3u);

  transport.setEndpointSessions(kHost, kPort, std::nullopt, {});  // removed and pruned
  transport.setEndpointSessions(kHost, kPort, session(11, 1), {});
  security();
  EXPECT_EQ(takeSequence(), 4u);

  transport.stop();
  transport.start(loopbackListen());
  transport.setEndpointSessions(kHost, kPort, session(11, 1), {});
  security();
  EXPECT_EQ(takeSequence(), 5u);

  // Another session starts at 0.
  transport.setEndpointSessions(kHost, kPort, session(12, 9), {});
  security();
  EXPECT_EQ(takeSequence(), 0u);
}

TEST_F(NativeDirectTransportSessionsTest, SessionsAndLegacyKeysReplaceEachOther) {
  transport.setEndpointEncryptionKey(kHost, kPort, keyFilledWith(5));
  auto legacy = security();
  EXPECT_TRUE(legacy.hasLegacySendKey);
  // The single key given serves both directions: it becomes the send key and the one accepted key.
  EXPECT_EQ(legacy.legacyAcceptKeyCount, 1u);

  transport.setEndpointSessions(kHost, kPort, session(11, 1), {session(21, 2)});
  auto sessions = security();
  EXPECT_FALSE(sessions.hasLegacySendKey);
  EXPECT_EQ(sessions.legacyAcceptKeyCount, 0u);
  EXPECT_EQ(sessions.sendSessionID, 11u);

  // Legacy keys push out the sessions in both directions, even though no send key is given here.
  transport.setEndpointKeys(kHost, kPort, std::nullopt, {keyFilledWith(6), keyFilledWith(7)});
  legacy = security();
  EXPECT_FALSE(legacy.sendSessionID);
  EXPECT_TRUE(legacy.acceptSessionIDs.empty());
  EXPECT_EQ(legacy.legacyAcceptKeyCount, 2u);
  EXPECT_FALSE(transport.sendSequence(11));  // pruned with its session

  // Clearing the key also empties the accept list, including the two keys that came from
  // setEndpointKeys.
  transport.setEndpointEncryptionKey(kHost, kPort, std::nullopt);
  legacy = security();
  EXPECT_FALSE(legacy.hasLegacySendKey);
  EXPECT_EQ(legacy.legacyAcceptKeyCount, 0u);
}

TEST_F(NativeDirectTransportSessionsTest, ReceiveOnlySessionsAndSharedSessionCounters) {
  transport.setEndpointSessions(kHost, kPort, std::nullopt, {session(21, 2)});
  const auto receiveOnly = security();
  EXPECT_FALSE(receiveOnly.sendSessionID);
  EXPECT_EQ(receiveOnly.acceptSessionIDs, std::vector<uint64_t>{21});
  // Accepting a session never makes it usable for sending; the two directions are installed
  // separately.
  EXPECT_FALSE(transport.nextSendSession(kKey));

  // One session sealing for two endpoints keeps one counter while either
  // still uses it.
  transport.setEndpointSessions(kHost, kPort, session(30, 4), {});
  transport.setEndpointSessions(kHost, 7001, session(30, 4), {});
  security();
  // Port 7000 takes 0, port 7001 takes 1 from the same counter, and after 7001 is removed port
  // 7000 goes on at 2. Separate counters would seal two frames with one nonce.
  EXPECT_EQ(takeSequence(), 0u);
  EXPECT_EQ(transport.nextSendSession("127.0.0.1:7001")->second, 1u);
  transport.removeEndpoint(kHost, 7001);
  security();
  EXPECT_EQ(takeSequence(), 2u);
}

// What the receive side keeps per endpoint and per session: the run of
// frames that failed to open, reset by a real change only, and each
// accepted session's replay window, kept even while nobody accepts it.
TEST_F(NativeDirectTransportSessionsTest, OnlyARealChangeResetsFailuresAndWindowsOutliveTheirSessions) {
  namespace Frame = wire::NativeSecureFrame;
  acceptTestStreams(transport);
  UdpTestSocket peer;
  const uint16_t port = *transport.boundPort();
  const NativeSecureSession a = session(21, 2);
  const NativeSecureSession b = session(22, 3);
  const NativeSecureSession unknown = session(99, 9);
  const auto plaintext = plainAudioDatagram(2, 1, 2);
  // A plain control message passes every filter: once it is delivered,
  // everything the peer sent before it has been handled.
  auto barrier = [&] {
    const size_t before = events.read([&] { return events.controls.size(); });
    ASSERT_TRUE(peer.sendTo(port, framedDatagram(wire::PacketType::control, 1, 1, controlMessage(1).encode())));
    ASSERT_TRUE(events.waitFor([&] { return events.controls.size() > before; }));
  };
  // Past the grace a change gives the peer: failures count again.
  auto install = [&](std::vector<NativeSecureSession> accept) {
    transport.setEndpointSessions("127.0.0.1", peer.port(), std::nullopt, std::move(accept));
    transport.drainQueue();
    // The clock moves on every call, even when the list is unchanged, so failures sent afterwards
    // are counted whichever case applied.
    clock.set(clock.now() + NativeDirectTransport::kDecryptFailureGraceSeconds);
  };
  auto failures = [&] { return transport.endpointSecurity(peer.key()).decryptFailures; };
  auto packets = [&] { return events.read([&] { return events.packets.size(); }); };

  install({a, b});
  // Session 99 is not in the accept list, so neither frame can be opened and the run of failures
  // reaches 2.
  for (uint64_t sequence = 0; sequence < 2; ++sequence) {
    ASSERT_TRUE(peer.sendTo(port, *Frame::sealSessionFrame(plaintext, unknown, sequence)));
  }
  barrier();
  ASSERT_EQ(failures(), 2);

  install({a, b});  // the same list: nothing changes
  EXPECT_EQ(failures(), 2);
  install({b, a});  // the same sessions in another order: a change
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(transport.endpointSecurity(peer.key()).acceptSessionIDs, (std::vector<uint64_t>{22, 21}));

  // Sequence 40 is used once and the identical bytes are sent again later, so the replay window is
  // what must tell the copies apart.
  const auto frame = *Frame::sealSessionFrame(plaintext, a, 40);
  ASSERT_TRUE(peer.sendTo(port, frame));
  ASSERT_TRUE(peer.sendTo(port, frame));  // a replay
  barrier();
  EXPECT_EQ(packets(), 1u);
  install({b, a});  // unchanged: the window stays, the replay is still one
  ASSERT_TRUE(peer.sendTo(port, frame));
  barrier();
  EXPECT_EQ(packets(), 1u);
  install({b});  // nobody accepts a now, yet its window stays
  install({a});
  ASSERT_TRUE(peer.sendTo(port, frame));
  // Carries the same plaintext under the unused number 41. Its delivery shows that session a is
  // accepted again, so the copy of 40 was dropped for its number and not for want of a session or
  // for its content.
  ASSERT_TRUE(peer.sendTo(port, *Frame::sealSessionFrame(plaintext, a, 41)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
  // The wait above ends at the second packet; this lets a wrongly accepted late one show up before
  // the count is read again.
  barrier();
  EXPECT_EQ(packets(), 2u);
}

class NoAesHardware final : public platform::AesHardwareProbe {
 public:
  bool hasAesHardware() const override { return false; }
};

TEST_F(NativeDirectTransportSessionsTest, WithoutAESHardwareSecurityIsRefusedNotWeakened) {
  // Both endpoints get security while the probe still allows it, so the refusals below have
  // something to remove. Draining here keeps these installations from running under the replaced
  // probe.
  transport.setEndpointSessions(kHost, kPort, std::nullopt, {session(21, 2)});
  transport.setEndpointKeys(kHost, 7001, keyFilledWith(2), {keyFilledWith(2)});
  security();
  // Static, because the frame code keeps using the pointer until it is reset.
  static const NoAesHardware noAes;
  wire::NativeSecureFrame::setHardwareProbeForTesting(&noAes);
  transport.setEndpointSessions(kHost, kPort, session(11, 1), {session(21, 2)});
  const auto refused = security();
  transport.setEndpointKeys(kHost, 7001, keyFilledWith(1), {keyFilledWith(1)});
  transport.drainQueue();
  transport.setEndpointKeys(kHost, 7001, keyFilledWith(1), {keyFilledWith(1)});
  transport.drainQueue();
  const auto refusedLegacy = transport.endpointSecurity("127.0.0.1:7001");
  // The probe is shared by the whole process. It is reset before the checks, with no fatal
  // assertion in between, so a failing check cannot leave it in place for other tests.
  wire::NativeSecureFrame::setHardwareProbeForTesting(nullptr);

  // A refused installation leaves neither the new security nor the old: the earlier accepted
  // session 21 is gone as well.
  EXPECT_FALSE(refused.sendSessionID);
  EXPECT_TRUE(refused.acceptSessionIDs.empty());
  EXPECT_FALSE(refusedLegacy.hasLegacySendKey);
  EXPECT_EQ(refusedLegacy.legacyAcceptKeyCount, 0u);
  // The second refusal changed nothing and said nothing.
  events.read([&] {
    // Three refusals, two lines: one for the sessions on port 7000, one for the first legacy
    // attempt on 7001, none for its repeat.
    EXPECT_EQ(std::count(events.statuses.begin(), events.statuses.end(),
                         "AES-256-GCM encryption unavailable: AES hardware support not detected"),
              2);
  });
}

TEST_F(NativeDirectTransportSessionsTest, StreamFiltersTreatZeroAsNone) {
  transport.setDestinationStreamID(kHost, kPort, 77);
  EXPECT_EQ(security().destinationStreamID, 77u);
  transport.setDestinationStreamID(kHost, kPort, 0);
  EXPECT_FALSE(security().destinationStreamID);
  transport.setDestinationStreamID(kHost, kPort, 78);
  transport.setDestinationStreamID(kHost, kPort, std::nullopt);
  EXPECT_FALSE(security().destinationStreamID);

  transport.setAcceptedDestinationStreamIDs({0, 5, 9});
  transport.drainQueue();
  // Zero is dropped from the list and the rest is kept; a list holding nothing but zero ends up
  // empty.
  EXPECT_EQ(transport.acceptedDestinationStreamIDs(), (std::set<uint32_t>{5, 9}));
  transport.setAcceptedDestinationStreamIDs({0});
  transport.drainQueue();
  EXPECT_TRUE(transport.acceptedDestinationStreamIDs().empty());

  transport.setAcceptedDestinationStreamIDs({3});
  transport.setDestinationStreamID(kHost, kPort, 44);
  // Stopping clears both the accepted streams and the endpoint's destination stream, so a
  // restarted transport needs them set again.
  transport.stop();
  EXPECT_TRUE(transport.acceptedDestinationStreamIDs().empty());
  EXPECT_FALSE(transport.endpointSecurity(kKey).destinationStreamID);
}

}  // namespace
}  // namespace ardvex::transport

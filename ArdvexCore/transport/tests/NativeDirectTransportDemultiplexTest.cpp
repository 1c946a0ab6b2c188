#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using wire::NativeSecureSession;
namespace Frame = wire::NativeSecureFrame;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

class NativeDirectTransportDemultiplexTest : public ::testing::Test {
 protected:
  NativeDirectTransportDemultiplexTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
    acceptTestStreams(transport);
    port = *transport.boundPort();
  }

  void send(std::span<const uint8_t> bytes) { ASSERT_TRUE(peer.sendTo(port, bytes)); }
  std::string received() {
    const auto bytes = peer.receive();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nothing>");
  }
  // Sends a plain control message (which passes even an encrypted
  // endpoint's filter) and waits for it: everything sent before it has been
  // handled by then.
  void barrier() {
    const size_t before = events.read([&] { return events.controls.size(); });
    send(framedDatagram(wire::PacketType::control, 1, 1, controlMessage(1).encode()));
    ASSERT_TRUE(events.waitFor([&] { return events.controls.size() > before; }));
  }
  // Installed, and the peer's grace for frames under what it replaced
  // over: frames that fail to open count from now on.
  void installAcceptSession(const NativeSecureSession& session) {
    transport.setEndpointSessions("127.0.0.1", peer.port(), std::nullopt, {session});
    transport.drainQueue();
    clock.set(clock.now() + NativeDirectTransport::kDecryptFailureGraceSeconds);
  }
  int64_t failures() { return transport.endpointSecurity(peer.key()).decryptFailures; }
  size_t packetCount() {
    return events.read([&] { return events.packets.size(); });
  }

  FakeClock clock;
  NativeDirectTransport transport;
  TransportEvents events;
  UdpTestSocket peer;
  uint16_t port = 0;
};

TEST_F(NativeDirectTransportDemultiplexTest, ProbeIsEchoedUnsealedEvenToAnEncryptedEndpoint) {
  installAcceptSession(NativeSecureSession(keyFilledWith(1), 21));
  send(bytesOf("ARDVEX-PROBE-00c0ffee"));
  const auto echo = peer.receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->size(), 20u);
  EXPECT_EQ(std::string(echo->begin(), echo->end()), "ARDVEX-ECHO-00c0ffee");
}

TEST_F(NativeDirectTransportDemultiplexTest, OnlyEightToSixtyFourHexDigitsMakeAToken) {
  const std::string max(64, 'A');
  const struct {
    std::string datagram;
    bool echoed;
  } cases[] = {
      {"ARDVEX-PROBE-0123abc", false},  // seven digits
      {"ARDVEX-PROBE-", false},
      {"ARDVEX-PROBE-0123abcg", false},
      {"ARDVEX-PROBE-" + max + "0", false},  // 65 digits: never reflected
      {"ARDVEX-PROBE-" + max, true},
      {"ARDVEX-PROBE-DeadBeef", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    EXPECT_EQ(NativeDirectTransport::probeToken(bytesOf(c.datagram)).has_value(), c.echoed);
  }
  // Over the socket: the refused ones are dropped, the first echo is the
  // first valid token's.
  send(bytesOf("ARDVEX-PROBE-0123abc"));
  send(bytesOf("ARDVEX-PROBE-" + max + "0"));
  send(bytesOf("ARDVEX-PROBE-" + max));
  EXPECT_EQ(received(), "ARDVEX-ECHO-" + max);
}

TEST_F(NativeDirectTransportDemultiplexTest, EchoesAreRateLimitedPerSource) {
  for (int i = 0; i < 10; ++i) send(bytesOf("ARDVEX-PROBE-1111111" + std::to_string(i)));
  barrier();
  clock.set(clock.now() + 1.0);
  send(bytesOf("ARDVEX-PROBE-22222222"));
  for (int i = 0; i < NativeDirectTransport::kProbeEchoesPerSecond; ++i) {
    EXPECT_EQ(received(), "ARDVEX-ECHO-1111111" + std::to_string(i));
  }
  EXPECT_EQ(received(), "ARDVEX-ECHO-22222222");
}

TEST_F(NativeDirectTransportDemultiplexTest, STUNShapedDatagramsGoToTheOwner) {
  std::vector<uint8_t> stun(20, 0);
  stun[4] = 0x21;
  stun[5] = 0x12;
  stun[6] = 0xA4;
  stun[7] = 0x42;
  std::vector<uint8_t> notStun = stun;
  notStun[0] = 0x40;
  send(notStun);
  send(stun);
  ASSERT_TRUE(events.waitFor([&] { return !events.stun.empty(); }));
  barrier();
  events.read([&] {
    ASSERT_EQ(events.stun.size(), 1u);
    EXPECT_EQ(events.stun[0], stun);
  });
}

TEST_F(NativeDirectTransportDemultiplexTest, FifthConsecutiveOpenFailureIsReportedOnce) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  const NativeSecureSession unknown(keyFilledWith(2), 99);
  installAcceptSession(accepted);
  const auto plaintext = plainAudioDatagram(2, 1, 2);
  auto sendFailures = [&](int count, uint64_t firstSequence) {
    for (int i = 0; i < count; ++i) send(*Frame::sealSessionFrame(plaintext, unknown, firstSequence + i));
  };
  auto decryptReports = [&] { return events.read([&] { return events.decryptFailures.size(); }); };

  sendFailures(4, 0);
  barrier();
  EXPECT_EQ(failures(), 4);
  EXPECT_EQ(decryptReports(), 0u);
  sendFailures(3, 4);
  barrier();
  EXPECT_EQ(failures(), 7);
  EXPECT_EQ(decryptReports(), 1u);

  send(*Frame::sealSessionFrame(plaintext, accepted, 0));  // opens: the run ends
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
  EXPECT_EQ(failures(), 0);
  clock.set(clock.now() + NativeDirectTransport::kDecryptFailureGraceSeconds);
  sendFailures(5, 7);
  ASSERT_TRUE(events.waitFor([&] { return events.decryptFailures.size() == 2; }));
  events.read([&] { EXPECT_EQ(events.decryptFailures, (std::vector<std::string>{peer.key(), peer.key()})); });
}

// Forged frames from a peer's address (0xE6 and arbitrary bytes) must not
// turn a working link into a mismatch, nor may a peer's first frames sealed
// under a session this side installs a moment later: frames that fail to
// open count only once this side accepts sealed frames from the endpoint,
// and only while none from it opened in the grace period.
TEST_F(NativeDirectTransportDemultiplexTest, FailuresCountOnlyWhileNoFrameOpenedLately) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  const auto plaintext = plainAudioDatagram(2, 1, 2);
  std::vector<uint8_t> forged(64, 0x5A);
  forged[0] = Frame::kSessionFrameType;
  uint64_t sequence = 0;
  auto openOne = [&] {
    const size_t before = packetCount();
    send(*Frame::sealSessionFrame(plaintext, accepted, sequence++));
    ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == before + 1; }));
  };
  auto forgeFive = [&] {
    for (int i = 0; i < NativeDirectTransport::kDecryptFailureReportCount; ++i) send(forged);
    barrier();
  };
  auto reports = [&] { return events.read([&] { return events.decryptFailures.size(); }); };
  const double grace = NativeDirectTransport::kDecryptFailureGraceSeconds;

  // Required, but nothing accepted yet: early frames, not wrong ones.
  transport.setEndpointEncryptionRequired(peer.key(), true);
  transport.drainQueue();
  forgeFive();
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(reports(), 0u);

  installAcceptSession(accepted);
  openOne();
  const struct {
    const char* what;
    double sinceOpened;
    int64_t counted;
  } cases[] = {
      {"right after a frame opened", 0.0, 0},
      {"just inside the grace period", grace - 0.01, 0},
      {"once it has passed", grace, 5},
  };
  const double openedAt = clock.now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock.set(openedAt + c.sinceOpened);
    const size_t before = reports();
    forgeFive();
    EXPECT_EQ(failures(), c.counted);
    EXPECT_EQ(reports(), before + (c.counted == 5 ? 1u : 0u));
  }
  // A frame that opens ends the run and starts the grace again.
  openOne();
  forgeFive();
  EXPECT_EQ(failures(), 0);

  // A new session replaces the one that opened, long after the last frame
  // did: the peer's frames under the old one, still on their way or sealed
  // before it heard the handshake, are late, not wrong, for the grace.
  clock.set(clock.now() + grace);
  const NativeSecureSession next(keyFilledWith(2), 22);
  transport.setEndpointSessions("127.0.0.1", peer.port(), std::nullopt, {next});
  transport.drainQueue();
  for (int i = 0; i < NativeDirectTransport::kDecryptFailureReportCount; ++i) {
    send(*Frame::sealSessionFrame(plaintext, accepted, sequence++));
  }
  barrier();
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(reports(), 1u);
}

// A path probe goes out with a fresh token, and only that token echoed from
// that endpoint within the probe's lifetime answers it, once.
TEST_F(NativeDirectTransportDemultiplexTest, APathProbeIsAnsweredOnlyByItsOwnEchoFromItsEndpoint) {
  UdpTestSocket other;
  auto probe = [&] {
    transport.sendPathProbe(peer.key());
    const std::string datagram = received();
    EXPECT_TRUE(datagram.starts_with("ARDVEX-PROBE-")) << datagram;
    const std::string token = datagram.substr(std::string_view("ARDVEX-PROBE-").size());
    EXPECT_EQ(token.size(), PathProbes::kTokenDigits);
    return token;
  };
  auto answers = [&] { return events.read([&] { return events.probeAnswers.size(); }); };
  auto echoFrom = [&](const UdpTestSocket& from, const std::string& token) {
    ASSERT_TRUE(from.sendTo(port, bytesOf("ARDVEX-ECHO-" + token)));
  };

  const std::string first = probe();
  EXPECT_NE(probe(), first) << "each probe has a token of its own";
  const struct {
    const char* what;
    std::function<void(const std::string& token)> echo;
    bool answered;
  } cases[] = {
      {"another token", [&](const std::string& token) { echoFrom(peer, std::string(token.size(), '0')); }, false},
      {"the token from another endpoint", [&](const std::string& token) { echoFrom(other, token); }, false},
      {"the token too late",
       [&](const std::string& token) {
         clock.set(clock.now() + PathProbes::kLifetimeSeconds);
         echoFrom(peer, token);
       },
       false},
      {"the token from the endpoint", [&](const std::string& token) { echoFrom(peer, token); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = probe();
    const size_t before = answers();
    c.echo(token);
    barrier();
    EXPECT_EQ(answers(), before + (c.answered ? 1u : 0u));
    c.echo(token);  // the same again
    barrier();
    EXPECT_EQ(answers(), before + (c.answered ? 1u : 0u)) << "a probe is answered once";
  }
  events.read([&] {
    EXPECT_EQ(events.probeAnswers, std::vector<std::string>{peer.key()});
    EXPECT_TRUE(events.packets.empty());
  });
}

TEST_F(NativeDirectTransportDemultiplexTest, ReplayedFrameIsDroppedWithoutCountingAFailure) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  installAcceptSession(accepted);
  const auto frame = *Frame::sealSessionFrame(plainAudioDatagram(3, 1, 3), accepted, 40);
  send(frame);
  send(frame);
  send(*Frame::sealSessionFrame(plainAudioDatagram(3, 2, 3), accepted, 39));  // late, but new
  barrier();
  events.read([&] {
    ASSERT_EQ(events.packets.size(), 2u);
    EXPECT_EQ(events.packets[0].packet.sequenceNumber(), 1u);
    EXPECT_EQ(events.packets[1].packet.sequenceNumber(), 2u);
  });
  EXPECT_EQ(failures(), 0);
}

// A sealed datagram meets the stream filter of the header inside it, as
// the filter stands when its frame is taken, before and after the owner
// changes it; a refused one still spends its sequence.
TEST_F(NativeDirectTransportDemultiplexTest, OpenedFramesMeetTheStreamFilterOfTheirHeader) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  installAcceptSession(accepted);
  uint64_t sequence = 1;
  auto sealedAudio = [&](uint32_t sequenceNumber, uint32_t destination) {
    send(*Frame::sealSessionFrame(plainAudioDatagram(3, sequenceNumber, destination), accepted, sequence++));
  };
  auto delivered = [&] {
    barrier();
    std::vector<uint32_t> sequences;
    events.read([&] {
      for (const auto& received : events.packets) sequences.push_back(received.packet.sequenceNumber());
      events.packets.clear();
    });
    return sequences;
  };
  sealedAudio(1, 3);   // accepted
  sealedAudio(2, 17);  // no accepted stream
  sealedAudio(3, 0);   // no destination
  EXPECT_EQ(delivered(), std::vector<uint32_t>({1}));

  transport.setAcceptedDestinationStreamIDs({17});
  transport.drainQueue();
  sealedAudio(4, 3);
  sealedAudio(5, 17);
  EXPECT_EQ(delivered(), std::vector<uint32_t>({5}));
  // The refused frames' sequences were taken: sent again, they are replays.
  send(*Frame::sealSessionFrame(plainAudioDatagram(3, 6, 17), accepted, 2));
  EXPECT_EQ(delivered(), std::vector<uint32_t>());
  EXPECT_EQ(failures(), 0);
}

// A path that varies its delay reorders a dense stream by hundreds of
// datagrams; each is new and must be taken. A 64-wide window refused all but
// the last 64 of this reversed run.
TEST_F(NativeDirectTransportDemultiplexTest, FramesReorderedByHundredsAreAllTakenOnce) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  installAcceptSession(accepted);
  constexpr uint64_t kRun = 600;
  for (uint64_t i = kRun; i >= 1; --i) send(*Frame::sealSessionFrame(plainAudioDatagram(3, uint32_t(i), 3), accepted, 1000 + i));
  send(*Frame::sealSessionFrame(plainAudioDatagram(3, 1, 3), accepted, 1001));  // and one replay
  barrier();
  events.read([&] { EXPECT_EQ(events.packets.size(), kRun); });
  EXPECT_EQ(failures(), 0);
}

// The receive thread keeps where it found a source's accepted sessions
// from one frame to the next. A session the owner withdraws opens none of
// the frames that follow, however many it opened before.
TEST_F(NativeDirectTransportDemultiplexTest, AWithdrawnSessionOpensNoFurtherFrame) {
  const NativeSecureSession accepted(keyFilledWith(1), 31);
  const struct {
    const char* name;
    std::function<void()> withdraw;
  } cases[] = {
      {"its sessions emptied",
       [&] {
         transport.setEndpointSessions("127.0.0.1", peer.port(), std::nullopt, {});
         transport.drainQueue();
       }},
      {"legacy keys installed instead",
       [&] {
         transport.setEndpointKeys("127.0.0.1", peer.port(), std::nullopt, {keyFilledWith(9)});
         transport.drainQueue();
       }},
  };
  uint64_t sequence = 1;
  const auto sealed = [&] {
    const uint64_t s = sequence++;
    return *Frame::sealSessionFrame(plainAudioDatagram(3, static_cast<uint32_t>(s), 3), accepted, s);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installAcceptSession(accepted);
    const size_t before = packetCount();
    send(sealed());
    send(sealed());
    ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == before + 2; }));
    c.withdraw();
    send(sealed());
    barrier();
    EXPECT_EQ(packetCount(), before + 2);
  }
}

// Regression: the replay windows went with the accept sessions, so a frame
// captured on the wire was delivered again once the owner removed and
// reinstalled the endpoint, swapped its sessions and back, or stopped,
// started and reinstalled. A session's window lasts as long as the
// transport object.
TEST_F(NativeDirectTransportDemultiplexTest, CapturedFrameIsRefusedAfterEveryReinstall) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  const NativeSecureSession other(keyFilledWith(2), 22);
  const struct {
    const char* name;
    std::function<void()> reinstall;
  } cases[] = {
      {"removed and added again",
       [&] {
         transport.removeEndpoint("127.0.0.1", peer.port());
         installAcceptSession(accepted);
       }},
      {"swapped for another session and back",
       [&] {
         installAcceptSession(other);
         installAcceptSession(accepted);
       }},
      {"stopped, started and installed again",
       [&] {
         transport.stop();
         transport.start(loopbackListen());
         acceptTestStreams(transport);
         port = *transport.boundPort();
         installAcceptSession(accepted);
       }},
  };
  uint64_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installAcceptSession(accepted);
    const auto captured = *Frame::sealSessionFrame(plainAudioDatagram(3, static_cast<uint32_t>(sequence), 3),
                                                   accepted, sequence);
    ++sequence;
    const size_t before = packetCount();
    send(captured);
    ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == before + 1; }));
    c.reinstall();
    send(captured);
    barrier();
    EXPECT_EQ(packetCount(), before + 1);
    EXPECT_EQ(failures(), 0);  // refused by the window, not a failure to open
  }
}

// The receive thread keeps a keyed cipher per session and no longer
// compares key bytes per frame: a session replaced mid-stream by another
// key under the same id must open only its own frames from then on, and the
// old key nothing, also when it comes back and leaves again.
TEST_F(NativeDirectTransportDemultiplexTest, AKeyReplacedMidStreamOpensOnlyItsOwnFrames) {
  const NativeSecureSession first(keyFilledWith(1), 21);
  const NativeSecureSession second(keyFilledWith(2), 21);  // same id, another key
  const NativeSecureSession third(keyFilledWith(3), 23);
  uint64_t sequence = 1;
  auto sealed = [&](const NativeSecureSession& under) {
    const uint64_t s = sequence++;
    return *Frame::sealSessionFrame(plainAudioDatagram(3, static_cast<uint32_t>(s), 3), under, s);
  };
  const struct {
    const char* name;
    const NativeSecureSession* installed;
    const NativeSecureSession* refused;
  } steps[] = {
      {"the first key", &first, &second},
      {"replaced by another key under the same id", &second, &first},
      {"the first key back", &first, &second},
      {"another id and key", &third, &first},
  };
  size_t delivered = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    installAcceptSession(*step.installed);
    for (int i = 0; i < 3; ++i) send(sealed(*step.refused));
    barrier();
    EXPECT_EQ(failures(), 3);
    for (int i = 0; i < 3; ++i) send(sealed(*step.installed));
    barrier();
    delivered += 3;
    EXPECT_EQ(packetCount(), delivered);
    EXPECT_EQ(failures(), 0);
  }
}

// Frames that fail to open, whatever the reason, make one run: the fifth
// calls onDecryptFailure. A replay opens but is refused by the window, so it
// neither counts nor ends the run.
TEST_F(NativeDirectTransportDemultiplexTest, ReplayedTamperedAndUnknownSessionFramesAreRefused) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  const NativeSecureSession unknown(keyFilledWith(2), 99);
  installAcceptSession(accepted);
  const auto plaintext = plainAudioDatagram(3, 1, 3);
  const auto genuine = *Frame::sealSessionFrame(plaintext, accepted, 10);
  auto tampered = *Frame::sealSessionFrame(plaintext, accepted, 11);
  tampered.back() ^= 0x80;  // the tag
  auto wrongSession = *Frame::sealSessionFrame(plaintext, unknown, 12);
  auto relabelled = *Frame::sealSessionFrame(plaintext, unknown, 13);
  relabelled[1] = 21;  // claims the accepted session's id (little-endian, low byte first)
  for (size_t i = 2; i < 9; ++i) relabelled[i] = 0;

  send(genuine);
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
  // Failures count once no frame opened for the grace period.
  clock.set(clock.now() + NativeDirectTransport::kDecryptFailureGraceSeconds);
  const std::vector<uint8_t>* run[] = {&tampered, &wrongSession, &genuine, &relabelled, &tampered};
  for (const std::vector<uint8_t>* frame : run) {
    send(*frame);
  }
  barrier();
  EXPECT_EQ(failures(), 4);
  EXPECT_TRUE(events.read([&] { return events.decryptFailures.empty(); }));
  send(wrongSession);
  send(genuine);
  send(tampered);
  barrier();
  EXPECT_EQ(failures(), 6);
  events.read([&] {
    EXPECT_EQ(events.decryptFailures, std::vector<std::string>{peer.key()});
    EXPECT_EQ(events.packets.size(), 1u);
  });
}

TEST_F(NativeDirectTransportDemultiplexTest, TamperedFrameFailsToOpen) {
  const NativeSecureSession accepted(keyFilledWith(1), 21);
  installAcceptSession(accepted);
  auto frame = *Frame::sealSessionFrame(plainAudioDatagram(3, 1, 3), accepted, 1);
  frame[40] ^= 0x01;
  send(frame);
  std::vector<uint8_t> tooShort(32, 0);
  tooShort[0] = Frame::kSessionFrameType;
  send(tooShort);  // cannot be peeked: dropped, not counted
  barrier();
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(packetCount(), 0u);
}

TEST_F(NativeDirectTransportDemultiplexTest, EncryptedEndpointGetsOnlyPlainControlMessagesThrough) {
  transport.setEndpointKeys("127.0.0.1", peer.port(), std::nullopt, {keyFilledWith(7)});
  transport.drainQueue();
  send(plainAudioDatagram(4, 1, 4));
  send(framedDatagram(wire::PacketType::control, 4, 4, controlMessage(4).encode()));
  ASSERT_TRUE(events.waitFor([&] { return events.controls.size() == 1; }));
  EXPECT_EQ(packetCount(), 0u);

  // A legacy frame that opens is dispatched; one of exactly 28 bytes never
  // opens and counts as a failure.
  send(*Frame::sealLegacyFrame(plainAudioDatagram(4, 2, 4), keyFilledWith(7)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
  clock.set(clock.now() + NativeDirectTransport::kDecryptFailureGraceSeconds);
  std::vector<uint8_t> short28(28, 0);
  short28[0] = Frame::kLegacyFrameType;
  send(short28);
  send(*Frame::sealLegacyFrame(plainAudioDatagram(4, 3, 4), keyFilledWith(8)));  // another key
  barrier();
  EXPECT_EQ(failures(), 2);
  send(*Frame::sealLegacyFrame(plainAudioDatagram(4, 4, 4), keyFilledWith(7)));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 2; }));
  EXPECT_EQ(failures(), 0);  // the last one opened and ended the run
  events.read([&] { EXPECT_EQ(events.packets[1].packet.sequenceNumber(), 4u); });
}

TEST_F(NativeDirectTransportDemultiplexTest, RequiredEncryptionRefusesPlainAudioBeforeAnySession) {
  transport.setEndpointEncryptionRequired(peer.key(), true);
  transport.drainQueue();
  EXPECT_TRUE(transport.requiresEncryption(peer.key()));
  send(plainAudioDatagram(4, 1, 4));
  send(framedDatagram(wire::PacketType::control, 4, 4, controlMessage(4).encode()));
  ASSERT_TRUE(events.waitFor([&] { return events.controls.size() == 1; }));
  EXPECT_EQ(packetCount(), 0u);

  transport.setEndpointEncryptionRequired(peer.key(), false);
  transport.drainQueue();
  send(plainAudioDatagram(4, 2, 4));
  ASSERT_TRUE(events.waitFor([&] { return events.packets.size() == 1; }));
}

// An owner's engine may go on sending while the transport restarts: an
// endpoint marked as taking nothing in the clear stays so through stop and
// start, both ways, until the owner clears the mark. A control message still
// goes out (it carries the handshake) and shows the path is open.
TEST_F(NativeDirectTransportDemultiplexTest, RequiredEncryptionOutlivesARestart) {
  transport.setEndpointEncryptionRequired(peer.key(), true);
  transport.stop();
  transport.start(loopbackListen());
  acceptTestStreams(transport);
  port = *transport.boundPort();
  EXPECT_TRUE(transport.requiresEncryption(peer.key()));
  const NativeDirectTransport::EndpointKeys toPeer{peer.key()};
  const std::vector<float> samples(48, 0.25f);
  wire::NativeAudioPacket::Fields audio;
  audio.streamID = 4;
  audio.sequenceNumber = 1;
  audio.codec = Codec::pcm16;
  audio.sampleRate = 48000;
  audio.frameCount = 48;
  audio.payloadChannelCount = 1;
  audio.samples = samples;
  transport.sendAudioPacket(wire::NativeAudioPacket(audio), toPeer);
  transport.sendControlMessage(controlMessage(4), toPeer);
  const auto first = peer.receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(NativeDirectTransport::isPlainControlDatagram(*first)) << "the audio did not go out in the clear";
  send(plainAudioDatagram(4, 1, 4));
  barrier();
  EXPECT_EQ(packetCount(), 0u);
}

TEST_F(NativeDirectTransportDemultiplexTest, SessionsStayRequiredAfterTheyAreRemoved) {
  installAcceptSession(NativeSecureSession(keyFilledWith(1), 21));
  transport.setEndpointSessions("127.0.0.1", peer.port(), std::nullopt, {});
  transport.drainQueue();
  EXPECT_TRUE(transport.endpointSecurity(peer.key()).acceptSessionIDs.empty());
  EXPECT_TRUE(transport.requiresEncryption(peer.key()));
  transport.removeEndpoint("127.0.0.1", peer.port());
  transport.drainQueue();
  EXPECT_FALSE(transport.requiresEncryption(peer.key()));
}

}  // namespace
}  // namespace ardvex::transport

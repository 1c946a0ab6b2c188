/*
 * Sends messages of different kinds through a NativeDirectTransport over real loopback UDP and
 * checks the bytes that arrive, the status lines it reports and the metrics it publishes. The
 * fixture starts the transport with one remote candidate, the test socket far, so a send without
 * explicit keys has a single target. A FakeClock stands still until a test moves it, which makes
 * the report and probe intervals exact. Several sends are queued, so tests either wait for the
 * datagram at far or call drainQueue before they look at counters, probes or statuses. Two further
 * tests work outside the fixture: one looks up an unresolvable host in its own network namespace,
 * the other asks for the local address used towards a peer.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/NativeClock.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::transport {
namespace {

using namespace testing;
namespace Frame = wire::NativeSecureFrame;
using Keys = NativeDirectTransport::EndpointKeys;

class NativeDirectTransportMessagesTest : public ::testing::Test {
 protected:
  // Runs after the members declared before transport are built, so options() can already use the
  // clock and the route probe can capture this. The final drain lets the candidate take effect
  // before a test body starts.
  NativeDirectTransportMessagesTest() : transport(options()), events(transport) {
    transport.start(loopbackListen());
    transport.addRemoteCandidate("127.0.0.1", far.port());
    transport.drainQueue();
  }

  NativeDirectTransportOptions options() {
    NativeDirectTransportOptions options = manualTicks(clock);
    // Replaces the real route lookup: it counts each call in probes and returns the current
    // probeAnswer. A test must therefore set probeAnswer before the send that is to trigger the
    // probe.
    options.routeProbe = [this](const PosixUDPEndpoint&, unsigned) {
      ++probes;
      return probeAnswer;
    };
    return options;
  }

  // Receives one datagram and parses its header. A timeout or malformed datagram records a failure
  // and yields a default view, because ASSERT macros cannot be used in a function that returns a
  // value. The datagram is local, so a caller that needs the payload passes bytes to get a copy.
  wire::ArdvexPacketView receivedView(UdpTestSocket& socket, std::vector<uint8_t>* bytes = nullptr) {
    const auto datagram = socket.receive();
    EXPECT_TRUE(datagram);
    if (!datagram) return {};
    if (bytes) *bytes = *datagram;
    const auto view = wire::ArdvexPacketView::parse(*datagram);
    EXPECT_TRUE(view);
    return view.value_or(wire::ArdvexPacketView{});
  }

  // Counts matching lines inside events.read, so the list is not read while the transport is
  // adding to it. It matches substrings, so text after the given part, such as an error
  // description, does not matter.
  size_t statusesContaining(const std::string& text) {
    return events.read([&] {
      return static_cast<size_t>(std::count_if(events.statuses.begin(), events.statuses.end(), [&](const std::string& s) {
        return s.find(text) != std::string::npos;
      }));
    });
  }

  // Declaration order matters: clock, probes, probeAnswer and far are built before transport and
  // destroyed after it, so the probe lambda and the clock stay valid for the transport's whole
  // life.
  FakeClock clock;
  std::atomic<int> probes{0};
  RouteReadiness probeAnswer = RouteReadiness::ready;
  UdpTestSocket far;
  NativeDirectTransport transport;
  TransportEvents events;
};

// Installs a session for far, then shows that a control message still arrives with a readable
// header. The profile is cleared first, so the one decoded at the far end must have been filled in
// by the transport. With no destination stream set, the message's own stream 12 stands in both
// indices.
TEST_F(NativeDirectTransportMessagesTest, ControlMessagesAnnounceTheLocalFECProfileAndAreNeverSealed) {
  const wire::NativeSecureSession session(platform::SymmetricKey(std::array<uint8_t, 32>{1}), 77);
  transport.setEndpointSessions("127.0.0.1", far.port(), session, {session});
  auto message = controlMessage(12);
  message.fecProfile.reset();
  transport.sendControlMessage(message);
  std::vector<uint8_t> bytes;
  const auto view = receivedView(far, &bytes);
  EXPECT_EQ(view.packetType, wire::PacketType::control);
  EXPECT_EQ(view.sourceIndex, 12u);
  EXPECT_EQ(view.destinationIndex, 12u);
  EXPECT_EQ(view.sampleRate, 48000u);
  EXPECT_EQ(wire::NativeControlMessage::decode(view.payload(bytes))->fecProfile, NativeDirectTransport::kLocalFECProfile);
  EXPECT_EQ(transport.sendSequence(77), 0u);  // the session was not touched

  // The counterpart: a level message to the same endpoint is sealed. It carries sequence 0, so the
  // control message before it used up no number, and the next one to be used becomes 1.
  transport.sendLevelMessage(wire::NativeLevelMessage(12, 1, 48000, std::vector<float>{0.5f}));
  const auto sealed = far.receive();
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)[0], Frame::kSessionFrameType);
  EXPECT_EQ(Frame::peekSessionHeader(*sealed), (Frame::SessionHeader{77, 0}));
  EXPECT_EQ(transport.sendSequence(77), 1u);
}

// The 36 header bytes of each kind of datagram, read by hand as a peer reads
// them: what goes in channel, status, sample rate and sequence depends on the
// type, and the timestamp is this side's monotonic clock in milliseconds.
TEST_F(NativeDirectTransportMessagesTest, EveryMessageHeaderCarriesTheFieldsItsTypeNames) {
  transport.setDestinationStreamID("127.0.0.1", far.port(), 77);
  transport.drainQueue();
  // Reads a little-endian 32-bit field: the bytes 4D 00 00 00 give 77. Each byte is widened to
  // uint32_t before its shift, since a byte of 0x80 or more shifted by 24 as a signed int would
  // reach the sign bit.
  const auto le32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
  };
  const struct {
    const char* name;
    std::function<void()> send;
    uint8_t type, status;
    uint32_t sampleRate;
    size_t payloadBytes;
    uint16_t channel = 0;
    uint32_t sequence = 0;  // none outside audio and parity
  } cases[] = {
      // Two channels from channel 3, a whole 4-frame block, not silent:
      // active, partial (not all 128 channels) and its last part.
      {"audio",
       [&] {
         // Eight samples are 4 frames of 2 channels. As pcm16 they take 2 * 4 * 2 = 16 bytes,
         // which with the other 32 payload bytes and the 36-byte header makes a datagram of 84
         // bytes.
         wire::NativeAudioPacket::Fields fields;
         fields.streamID = 12;
         fields.sequenceNumber = 41;
         fields.codec = Codec::pcm16;
         fields.sampleRate = 44100;
         fields.frameCount = 4;
         fields.channelOffset = 3;
         fields.payloadChannelCount = 2;
         const std::vector<float> samples(8, 0.5f);
         fields.samples = samples;
         transport.sendAudioPacket(wire::NativeAudioPacket(fields), Keys{far.key()});
       },
       1, 0x98, 44100, 32 + 2 * 4 * 2, 3, 41},
      {"control", [&] { transport.sendControlMessage(controlMessage(12), Keys{far.key()}); }, 2, 0x00, 48000,
       105 + 4 + 2},  // the name "test" and the announced FEC profile
      {"level", [&] { transport.sendLevelMessage(wire::NativeLevelMessage(12, 5, 44100, std::vector<float>{0.5f}), Keys{far.key()}); },
       3, 0x80, 44100, 525},
      {"loss report", [&] { transport.sendNACKMessage(wire::NativeNACKMessage{12, {7, 8}}, Keys{far.key()}); }, 8, 0x00, 0,
       18},
      {"probe request", [&] { transport.sendLatencyProbe(12, Keys{far.key()}, 42.5); }, 4, 0x00, 0, 21},
      // The answer to a request from stream 77 to our 12 swaps the indices.
      {"probe response",
       [&] {
         // This case sends nothing through the public API: far writes to the bound port and the
         // transport's receive path produces the answer. The ASSERT leaves just this lambda, so
         // after a failed sendTo the loop still goes on to its own receive check.
         const wire::NativeLatencyProbeMessage request{wire::NativeLatencyProbeMessage::Kind::request, 42.5, 0};
         ASSERT_TRUE(far.sendTo(*transport.boundPort(), framedDatagram(wire::PacketType::heartbeat, 77, 12, request.encode())));
       },
       4, 0x00, 0, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header timestamp comes from the real monotonic clock, not from FakeClock, so it can only
    // be bracketed. Both bounds are truncated to milliseconds, which is why equality is allowed at
    // either end.
    const uint64_t before = static_cast<uint64_t>(wire::NativeClock::monotonicSeconds() * 1000);
    c.send();
    const auto datagram = far.receive();
    ASSERT_TRUE(datagram);
    const uint64_t after = static_cast<uint64_t>(wire::NativeClock::monotonicSeconds() * 1000);
    const std::vector<uint8_t>& d = *datagram;
    // Must stay an ASSERT: it guarantees the 36 header bytes that the fixed offsets below index
    // without a check.
    ASSERT_EQ(d.size(), 36 + c.payloadBytes);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "ARX1");
    EXPECT_EQ(d[4], c.type);
    EXPECT_EQ(d[5], c.status);
    EXPECT_EQ(d[6] | d[7] << 8, c.channel);
    // The timestamp is 64 bits wide, low word at offset 8 and high word at offset 12.
    const uint64_t millis = uint64_t{le32(d, 8)} | uint64_t{le32(d, 12)} << 32;
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
    EXPECT_EQ(le32(d, 16), 12u);  // the message's stream
    EXPECT_EQ(le32(d, 20), 77u);  // the one target's peer index
    EXPECT_EQ(le32(d, 24), c.sampleRate);
    EXPECT_EQ(le32(d, 28), c.sequence);
    EXPECT_EQ(le32(d, 32), c.payloadBytes);
  }
}

TEST_F(NativeDirectTransportMessagesTest, OldProtocolControlMessageCarriesNoPayload) {
  auto message = controlMessage(12);
  message.protocolVersion = 1;
  transport.sendControlMessage(message);
  const auto datagram = far.receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->size(), 36u);
}

// The peer's index 77 is used while far is the sole target. With two targets both datagrams carry
// the message's own stream 12, even the one to far, whose index is known.
TEST_F(NativeDirectTransportMessagesTest, DestinationIndexIsThePeersOnlyForASingleTarget) {
  UdpTestSocket other;
  transport.addRemoteCandidate("127.0.0.1", other.port());
  transport.setDestinationStreamID("127.0.0.1", far.port(), 77);
  transport.sendControlMessage(controlMessage(12), Keys{far.key()});
  EXPECT_EQ(receivedView(far).destinationIndex, 77u);
  transport.sendControlMessage(controlMessage(12), Keys{far.key(), other.key()});
  EXPECT_EQ(receivedView(far).destinationIndex, 12u);
  EXPECT_EQ(receivedView(other).destinationIndex, 12u);
}

// The limit itself does not count: two channels at 0.0001 leave the status 0, while a single
// channel at 0.00011 is enough to set 0x80.
TEST_F(NativeDirectTransportMessagesTest, LevelStatusIsActiveAboveTheThreshold) {
  transport.sendLevelMessage(wire::NativeLevelMessage(3, 1, 48000, std::vector<float>{0.0001f, 0.0001f}));
  transport.sendLevelMessage(wire::NativeLevelMessage(3, 2, 48000, std::vector<float>{0.0f, 0.00011f}));
  EXPECT_EQ(receivedView(far).status.rawValue, 0);
  EXPECT_EQ(receivedView(far).status.rawValue, 0x80);
}

// The synchronous level send: the same datagram as the queued one, sealed on
// the caller's thread, with the peer's index for a single target, counted as
// sent but not as audio, and, once warm, without allocating.
TEST_F(NativeDirectTransportMessagesTest, LevelsSentAtOnceMatchTheQueuedFormSealedAndAllocationFree) {
  const wire::NativeLevelMessage message(12, 5, 48000, std::vector<float>{0.5f, 0.25f});
  transport.sendLevelMessage(message);
  std::vector<uint8_t> queued;
  receivedView(far, &queued);
  transport.setDestinationStreamID("127.0.0.1", far.port(), 77);
  transport.drainQueue();
  // Built before the counted block, because creating the optional string from far.key() there
  // could itself allocate.
  const std::optional<std::string> key = far.key();
  transport.sendLevelMessageNow(message, key);
  std::vector<uint8_t> now;
  const auto view = receivedView(far, &now);
  EXPECT_EQ(view.packetType, wire::PacketType::level);
  EXPECT_EQ(view.destinationIndex, 77u);
  EXPECT_EQ(view.status.rawValue, 0x80);
  EXPECT_EQ(*wire::NativeLevelMessage::decode(std::span<const uint8_t>(now).subspan(36)), message);
  ASSERT_EQ(now.size(), queued.size());
  // Compares from byte 36 on, since the headers differ: the queued message went out before
  // destination stream 77 was set, and the timestamps may differ too.
  EXPECT_TRUE(std::equal(now.begin() + 36, now.end(), queued.begin() + 36));
  transport.runMetricsTick();
  events.read([&] {
    EXPECT_DOUBLE_EQ(events.metrics.back().audioTxMbps, 0.0);
    EXPECT_GT(events.metrics.back().endpoints.at(far.key()).txMbps, 0.0);
  });

  const wire::NativeSecureSession session(platform::SymmetricKey(std::array<uint8_t, 32>{1}), 78);
  transport.setEndpointSessions("127.0.0.1", far.port(), session, {session});
  transport.drainQueue();
  // Warms up the sealed path and takes sequence 0, so that one-time allocations fall outside the
  // counter below.
  transport.sendLevelMessageNow(message, key);
  ASSERT_TRUE(far.receive());
  {
    test::AllocationCounter counter;
    // Covers both ways to address far: by key, and with nullopt, which here reaches the same lone
    // candidate. Receiving waits until the counter's scope has closed, as each received datagram
    // is returned in a vector of its own.
    transport.sendLevelMessageNow(message, key);
    transport.sendLevelMessageNow(message, std::nullopt);
    EXPECT_EQ(counter.count(), 0u);
  }
  for (int i = 0; i < 2; ++i) {
    const auto sealed = far.receive();
    ASSERT_TRUE(sealed);
    EXPECT_EQ((*sealed)[0], Frame::kSessionFrameType);
  }
  // One warm-up send and two counted ones used sequences 0, 1 and 2.
  EXPECT_EQ(transport.sendSequence(78), 3u);
}

TEST_F(NativeDirectTransportMessagesTest, AudioPacketsAreFramedOnTheQueueAndCountedAsAudio) {
  std::vector<float> samples(2 * 48, 0.25f);
  wire::NativeAudioPacket::Fields fields;
  fields.streamID = 6;
  fields.sequenceNumber = 41;
  fields.codec = Codec::pcm16;
  fields.sampleRate = 48000;
  fields.frameCount = 48;
  fields.channelOffset = 2;
  fields.payloadChannelCount = 2;
  fields.samples = samples;
  fields.voiceMode = true;
  const wire::NativeAudioPacket packet(fields);
  transport.sendAudioPacket(packet);
  std::vector<uint8_t> bytes;
  const auto view = receivedView(far, &bytes);
  EXPECT_EQ(view.packetType, wire::PacketType::audio);
  EXPECT_EQ(view.channel, 2);
  EXPECT_EQ(view.sequenceNumber, 41u);
  EXPECT_EQ(view.status, packet.headerStatus());
  // Both sides are decoded from wire form, so the conversion to 16-bit samples affects them
  // equally; the original float samples need not survive it exactly.
  EXPECT_EQ(*wire::NativeAudioPacket::decode(std::span<const uint8_t>(bytes).subspan(36)),
            *wire::NativeAudioPacket::decode(packet.encode()));
  transport.runMetricsTick();
  events.read([&] {
    // The whole datagram counts, its 36 header bytes included, and the endpoint's total matches
    // because nothing else was sent to it.
    EXPECT_DOUBLE_EQ(events.metrics.back().audioTxMbps, NativeTrafficCounters::megabits(bytes.size()));
    EXPECT_DOUBLE_EQ(events.metrics.back().endpoints.at(far.key()).txMbps, NativeTrafficCounters::megabits(bytes.size()));
  });
}

TEST_F(NativeDirectTransportMessagesTest, FailedSendsAreReportedOncePerKeyAndErrorAndInterval) {
  // Larger than any UDP datagram: sendto fails with EMSGSIZE, locally.
  const std::vector<uint8_t> tooLarge(70000, 0);
  // The clock stands still during the loop, so all twenty failures fall into one interval and
  // leave a single line. Moving it by 2.0 seconds is enough for the next failure to be reported
  // again.
  for (int i = 0; i < 20; ++i) transport.sendPreparedAudio(tooLarge, Keys{far.key()});
  const std::string line = "Native UDP send failed to " + far.key() + ": errno " + std::to_string(EMSGSIZE);
  EXPECT_EQ(statusesContaining(line), 1u);
  clock.set(clock.now() + 2.0);
  transport.sendPreparedAudio(tooLarge, Keys{far.key()});
  EXPECT_EQ(statusesContaining(line), 2u);

  // Raw sends report under their own text and are limited apart from the audio failures above.
  // They run on the queue, hence the drain before counting.
  for (int i = 0; i < 20; ++i) transport.sendRawDatagram(tooLarge, "127.0.0.1", far.port());
  transport.drainQueue();
  EXPECT_EQ(statusesContaining("Raw UDP send failed to " + far.key() + ": errno " + std::to_string(EMSGSIZE)), 1u);
}

TEST_F(NativeDirectTransportMessagesTest, RawDatagramsGoOutAsTheyAreAndNamesAreLookedUpOffTheQueue) {
  transport.sendRawDatagram({1, 2, 3}, "127.0.0.1", far.port());
  EXPECT_EQ(far.receive(), (std::vector<uint8_t>{1, 2, 3}));
  UdpTestSocket anyLoopback("::");  // localhost may resolve to ::1 or 127.0.0.1
  transport.sendRawDatagram({4, 5}, "localhost", anyLoopback.port());
  EXPECT_EQ(anyLoopback.receive(), (std::vector<uint8_t>{4, 5}));
}

TEST_F(NativeDirectTransportMessagesTest, SendAfterStopReopensOnTheLastPort) {
  uint16_t port = 0;
  {
    const UdpTestSocket borrowed;  // a port that is free once it closes
    port = borrowed.port();
  }
  ListenConfiguration fixed = loopbackListen();
  // The port is named explicitly so that the reopened socket can be recognised by it at the end.
  fixed.listenPort = port;
  transport.start(fixed);
  transport.stop();
  ASSERT_FALSE(transport.isSocketOpen());
  // No second start: sending on the closed socket is what opens it again, with the settings of the
  // last start.
  transport.sendRawDatagram({9}, "127.0.0.1", far.port());
  EXPECT_EQ(far.receive(), std::vector<uint8_t>{9});
  EXPECT_EQ(transport.boundPort(), port);
}

TEST_F(NativeDirectTransportMessagesTest, NothingToSendToAnEmptyKeySetAndNothingWithoutAStart) {
  transport.sendControlMessage(controlMessage(1), Keys{});
  transport.sendPreparedAudio(plainAudioDatagram(1, 1, 1), Keys{});
  // Leaving out the keys means every candidate, while an empty set means none. This message also
  // serves as a marker: had either send above gone out, far would have read that one first.
  transport.sendControlMessage(controlMessage(2));
  EXPECT_EQ(receivedView(far).sourceIndex, 2u);
  const size_t statuses = events.read([&] { return events.statuses.size(); });
  EXPECT_EQ(statuses, 2u);  // the listening line and the candidate line only

  // Never started, so there is no configuration to open a socket from, and the send ends in a
  // status line.
  NativeDirectTransport never(manualTicks(clock));
  TransportEvents neverEvents(never);
  never.sendPreparedAudio(plainAudioDatagram(1, 1, 1), Keys{far.key()});
  EXPECT_TRUE(neverEvents.hasStatusContaining("POSIX UDP socket unavailable: transport is not started"));
}

TEST_F(NativeDirectTransportMessagesTest, NoRouteThroughThePinnedInterfaceBlocksUnconfirmedPeers) {
  ListenConfiguration pinned = loopbackListen();
  pinned.boundInterfaceBSDName = "lo";
  transport.start(pinned);
  transport.addRemoteCandidate("127.0.0.1", far.port());
  probeAnswer = RouteReadiness::noRoute;

  transport.sendControlMessage(controlMessage(1));
  transport.drainQueue();
  // Probes fall at 0 and 1.2 seconds; the send at 0.5 is within a second of the first and reuses
  // its result. Each drain makes the queued send run at the intended time, before the clock moves
  // on.
  clock.set(clock.now() + 0.5);
  transport.sendControlMessage(controlMessage(2));
  transport.drainQueue();
  EXPECT_EQ(probes.load(), 1);  // one probe per endpoint per second
  clock.set(clock.now() + 0.7);
  transport.sendControlMessage(controlMessage(3));
  transport.drainQueue();
  EXPECT_EQ(probes.load(), 2);
  EXPECT_EQ(statusesContaining("No route to " + far.key() + " via 'lo': "), 1u);  // once per 5 s

  // The audio path never probes; a confirmed peer is never probed either.
  transport.sendPreparedAudio(plainAudioDatagram(1, 7, 1));
  // The first datagram far sees is this audio packet, which proves that the three control messages
  // were held back and not just reported.
  EXPECT_EQ(receivedView(far).sequenceNumber, 7u);
  transport.markHandshakeConfirmed("127.0.0.1", far.port());
  transport.sendControlMessage(controlMessage(4));
  EXPECT_EQ(receivedView(far).sourceIndex, 4u);
  EXPECT_EQ(probes.load(), 2);
}

// An empty name pins nothing and the other name matches no interface. probeAnswer is noRoute, so a
// probe would block the send; the arrival of message 5 and the count of 0 both show that none was
// made.
TEST_F(NativeDirectTransportMessagesTest, WithoutALivePinnedInterfaceNothingIsProbed) {
  for (const char* name : {"", "nosuchif0"}) {
    SCOPED_TRACE(name);
    ListenConfiguration configuration = loopbackListen();
    configuration.boundInterfaceBSDName = name;
    transport.start(configuration);
    transport.addRemoteCandidate("127.0.0.1", far.port());
    probeAnswer = RouteReadiness::noRoute;
    transport.sendControlMessage(controlMessage(5));
    EXPECT_EQ(receivedView(far).sourceIndex, 5u);
    EXPECT_EQ(probes.load(), 0);
  }
}

// Runs in a thread of its own moved into a fresh network namespace (its
// threads, the transport's included, inherit it), so the lookup can reach no
// name server; the name's 70-letter label is one the resolver refuses before
// asking any.
void unresolvableRawHostInFreshNamespace(bool& skipped) {
  // Must come before the transport is built, because threads take over the namespace of the thread
  // that creates them. Where the call is refused, the flag tells the test body, since GTEST_SKIP
  // has to run there to end the test.
  if (::unshare(CLONE_NEWNET) != 0) {
    skipped = true;
    return;
  }
  FakeClock clock;
  NativeDirectTransport transport(manualTicks(clock));
  TransportEvents events(transport);
  ListenConfiguration wildcard;  // loopback is down in a new namespace; the wildcard binds all the same
  transport.start(wildcard);
  const std::string host = std::string(70, 'a') + ".invalid";
  // Takes no lock itself, so call it inside events.read or a waitFor condition. It compares whole
  // lines, which keeps the host's reports apart from the markers'.
  auto lines = [&](const std::string& name) {
    const std::string line = "Raw UDP endpoint parse failed for " + name + ":3478";
    return std::count(events.statuses.begin(), events.statuses.end(), line);
  };
  // Each attempt is followed by one to a name of its own, whose line shows
  // that the attempt before it is done (lookups and their reports keep
  // their order).
  int attempts = 0;
  // The marker's name is new each time because reports are limited per name: a repeated marker
  // would be suppressed and the wait would time out.
  auto attempt = [&] {
    const std::string marker = std::string(70, 'b') + std::to_string(attempts++) + ".invalid";
    transport.sendRawDatagram({1}, host, 3478);
    transport.sendRawDatagram({1}, marker, 3478);
    ASSERT_TRUE(events.waitFor([&] { return lines(marker) == 1; }));
  };
  // Three attempts at the same instant give one line. At 4.9 seconds the count is still 1; at
  // exactly 5.0 it becomes 2, so the end of the interval already allows a new report.
  const double firstAt = clock.now();
  for (int i = 0; i < 3; ++i) attempt();
  clock.set(firstAt + 4.9);
  attempt();
  EXPECT_EQ(events.read([&] { return lines(host); }), 1);
  clock.set(firstAt + 5.0);
  attempt();
  EXPECT_EQ(events.read([&] { return lines(host); }), 2);
}

TEST(NativeDirectTransportRawSendTest, UnresolvableHostIsReportedOncePerFiveSeconds) {
  bool skipped = false;
  // unshare moves just the calling thread, so the test runner keeps its own network. The join also
  // makes it valid to read skipped afterwards.
  std::thread scenario([&skipped] { unresolvableRawHostInFreshNamespace(skipped); });
  scenario.join();
  if (skipped) GTEST_SKIP() << "cannot create a network namespace here";
}

TEST(NativeDirectTransportLocalAddressTest, IsTheSystemsChoiceWithoutTheMappedPrefix) {
  EXPECT_EQ(NativeDirectTransport::localAddressForPeer("127.0.0.1", 9), "127.0.0.1");
  EXPECT_EQ(NativeDirectTransport::localAddressForPeer("::1", 9), "::1");
  EXPECT_FALSE(NativeDirectTransport::localAddressForPeer("localhost", 9));
}

}  // namespace
}  // namespace ardvex::transport

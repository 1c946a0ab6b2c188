#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using wire::PacketType;

constexpr uint8_t kReserved = 0x20;

// One transport and a plain loopback socket that plays the peer, added as
// an endpoint.
class NativeDirectTransportDispatchTest : public ::testing::Test {
 protected:
  NativeDirectTransportDispatchTest() { addEndpoint(b, peer.port()); }

  void send(const std::vector<uint8_t>& datagram) { ASSERT_TRUE(peer.sendTo(b.port, datagram)); }

  // A control message through the same socket: everything sent before it has
  // been dispatched once it arrives. Then its profile settles whether FEC is
  // used, as the owner settles it with an authenticated message's.
  void controlBarrier(std::optional<wire::ArdvexFECProfile> profile) {
    auto message = controlMessage(1);
    message.fecProfile = profile;
    const size_t before = b.events.read([&] { return b.events.controls.size(); });
    send(framedDatagram(PacketType::control, 1, 1, message.encode()));
    ASSERT_TRUE(b.events.waitFor([&] { return b.events.controls.size() > before; }));
    b.transport.settleFECProfile(profile);
  }

  size_t reservedLines() {
    return b.events.read([&] {
      return static_cast<size_t>(std::count_if(b.events.statuses.begin(), b.events.statuses.end(), [](const auto& s) {
        return s.find("status bit 0x20") != std::string::npos;
      }));
    });
  }

  Peer b;
  UdpTestSocket peer;
};

TEST_F(NativeDirectTransportDispatchTest, OnlyTheEndpointAwareAudioCallbackFiresWhenBothAreSet) {
  std::atomic<int> plainCalls{0};
  b.transport.onPacket = [&plainCalls](const wire::NativeAudioPacket&) { plainCalls.fetch_add(1); };
  send(plainAudioDatagram(3, 1, 3));
  ASSERT_TRUE(b.events.waitFor([&] { return b.events.packets.size() == 1; }));
  EXPECT_EQ(plainCalls.load(), 0);

  b.transport.onPacketWithEndpoint.clear();
  send(plainAudioDatagram(3, 2, 3));
  controlBarrier(std::nullopt);
  EXPECT_EQ(plainCalls.load(), 1);
}

TEST_F(NativeDirectTransportDispatchTest, ReservedStatusIsReportedOncePerStreamAndTypeAndNeverDelivered) {
  const std::vector<uint8_t> parityBody(24, 0);  // never decoded: the check comes first
  // Parity while FEC is off is dropped before the check: nothing reported.
  send(framedDatagram(PacketType::fecParity, 6, 6, parityBody, kReserved));
  controlBarrier(wire::ArdvexFECProfile{8, 3});
  EXPECT_EQ(reservedLines(), 0u);

  for (uint32_t sequence = 0; sequence < 3; ++sequence) {
    auto audio = plainAudioDatagram(5, sequence, 5);
    audio[5] = kReserved;  // the header's status byte
    send(audio);
  }
  send(framedDatagram(PacketType::fecParity, 5, 5, parityBody, kReserved));
  send(framedDatagram(PacketType::fecParity, 6, 6, parityBody, kReserved));  // FEC on now: reported
  send(framedDatagram(PacketType::presence, 5, 5, {}));                      // without the bit: nothing
  send(framedDatagram(PacketType::presence, 5, 5, {}, kReserved));
  send(framedDatagram(PacketType::presence, 5, 5, {}, kReserved));
  controlBarrier(wire::ArdvexFECProfile{8, 3});
  EXPECT_EQ(reservedLines(), 4u);  // audio 5, parity 5, parity 6, presence 5
  b.events.read([&] {
    EXPECT_TRUE(b.events.packets.empty());
    const std::vector<std::string> expected = {"Native UDP dropped audio packets from stream 5",
                                               "Native UDP dropped FEC parity packets from stream 5",
                                               "Native UDP dropped FEC parity packets from stream 6",
                                               "Native UDP dropped presence packets from stream 5"};
    for (const std::string& start : expected) {
      EXPECT_EQ(std::count_if(b.events.statuses.begin(), b.events.statuses.end(),
                              [&](const std::string& s) { return s.starts_with(start); }),
                1)
          << start;
    }
  });
}

// Regression: every new source index with the reserved bit added an entry
// and a status line, without bound, so a peer cycling through indices grew
// the set for as long as it liked. The reports stop at a bound; the
// teardown starts them over.
TEST_F(NativeDirectTransportDispatchTest, ReservedStatusReportsAreBounded) {
  constexpr uint32_t kStreams = 300;
  for (uint32_t source = 1000; source < 1000 + kStreams; ++source) {
    send(framedDatagram(PacketType::presence, source, 1, {}, kReserved));
    if (source % 50 == 0) controlBarrier(std::nullopt);  // keeps the socket buffer from overflowing
  }
  controlBarrier(std::nullopt);
  EXPECT_EQ(reservedLines(), 256u);

  b.transport.stop();
  b.transport.start(loopbackListen());
  b.port = *b.transport.boundPort();
  send(framedDatagram(PacketType::presence, 1299, 1, {}, kReserved));
  controlBarrier(std::nullopt);
  EXPECT_EQ(reservedLines(), 257u);
}

TEST(NativeDirectTransportPlainControlTest, OnlyControlMessagesOfFormatTwoOrThreePass) {
  const struct {
    const char* name;
    std::vector<uint8_t> datagram;
    bool plainControl;
  } cases[] = {
      {"format 3", framedDatagram(PacketType::control, 1, 1, std::vector<uint8_t>{3, 0, 0}), true},
      {"format 2", framedDatagram(PacketType::control, 1, 1, std::vector<uint8_t>{2, '{', '}'}), true},
      {"another format", framedDatagram(PacketType::control, 1, 1, std::vector<uint8_t>{4, 0}), false},
      {"empty payload", framedDatagram(PacketType::control, 1, 1, {}), false},
      {"not a control message", framedDatagram(PacketType::level, 1, 1, std::vector<uint8_t>{3, 0}), false},
      {"header only, 35 bytes", std::vector<uint8_t>(35, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeDirectTransport::isPlainControlDatagram(c.datagram), c.plainControl);
  }
  // A valid control datagram cut short anywhere is no control datagram.
  const auto whole = framedDatagram(PacketType::control, 1, 1, std::vector<uint8_t>{3, 0, 0});
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(NativeDirectTransport::isPlainControlDatagram(std::span(whole).first(n)));
  }
}

}  // namespace
}  // namespace ardvex::transport

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::engine {
namespace {

using transport::testing::UdpTestSocket;

// The owner wires the engine's batch straight to the transport's batch
// form: what one flush releases reaches the peer whole, byte for byte and
// in the order the engine handed it over.
struct PreparedAudioBatchTest : EngineTransmitFixture {
  PreparedAudioBatchTest() {
    link.start(transport::testing::loopbackListen());
    link.addRemoteCandidate("127.0.0.1", far.port());
    link.drainQueue();
    bridge->sendPreparedAudio = [](std::span<const uint8_t>, const std::optional<std::string>&) {
      ADD_FAILURE() << "the batch form is installed";
    };
    bridge->sendPreparedAudioBatch = [this](std::span<const PreparedAudioSend> batch) {
      ++batches;
      for (const PreparedAudioSend& d : batch) handed.emplace_back(d.datagram.begin(), d.datagram.end());
      link.sendPreparedAudioBatch(batch);
    };
  }
  ~PreparedAudioBatchTest() override { link.stop(); }

  UdpTestSocket far;
  transport::NativeDirectTransport link;
  std::vector<std::vector<uint8_t>> handed;
  int batches = 0;
};

TEST_F(PreparedAudioBatchTest, TheEnginesBatchReachesTheWireInOrder) {
  auto config = session("a", Codec::pcm24, 120, 48000, 2);
  config.endpointKey = far.key();
  peer->installSessions({config});
  capture(2, 480, [](uint32_t c, uint32_t f) { return 0.001f * static_cast<float>(f) - 0.1f * static_cast<float>(c); });
  pumpAndRelease();
  ASSERT_GE(handed.size(), 4u);
  EXPECT_LT(batches, static_cast<int>(handed.size()));  // several datagrams per call

  std::vector<std::vector<uint8_t>> arrived;
  while (const auto datagram = far.receive(std::chrono::milliseconds(arrived.size() < handed.size() ? 2000 : 0))) {
    arrived.push_back(*datagram);
  }
  EXPECT_EQ(arrived, handed);
}

// Installed as the application installs it, the combined form takes each
// flush's audio and its level messages in one call, audio first (one level
// per packet time, as one datagram per packet time here), and the transport
// puts both on the wire in that order; the separate forms go unused.
TEST_F(PreparedAudioBatchTest, AFlushsLevelsTravelInTheCallOfItsAudio) {
  bridge->sendPreparedAudioBatch = [](std::span<const PreparedAudioSend>) {
    ADD_FAILURE() << "the combined form is installed";
  };
  bridge->sendLevels = [](const wire::NativeLevelMessage&, const std::optional<std::string>&) {
    ADD_FAILURE() << "the combined form is installed";
  };
  std::vector<wire::PacketType> handedTypes;
  size_t levels = 0;
  bridge->sendPreparedAudioAndLevels = [&](std::span<const PreparedAudioSend> batch,
                                           std::span<const PreparedLevelSend> levelBatch) {
    ++batches;
    for (const PreparedAudioSend& d : batch) {
      handed.emplace_back(d.datagram.begin(), d.datagram.end());
      handedTypes.push_back(wire::PacketType::audio);
    }
    for (const PreparedLevelSend& l : levelBatch) {
      ASSERT_NE(l.message, nullptr);
      EXPECT_EQ(l.message->streamID, 7u);
      handedTypes.push_back(wire::PacketType::level);
      ++levels;
    }
    link.sendPreparedAudioBatch(batch, levelBatch);
  };
  auto config = session("a", Codec::pcm24, 120, 48000, 2);
  config.streamID = 7;
  config.endpointKey = far.key();
  peer->installSessions({config});
  capture(2, 480, [](uint32_t c, uint32_t f) { return 0.001f * static_cast<float>(f) - 0.1f * static_cast<float>(c); });
  pumpAndRelease();
  ASSERT_GE(handed.size(), 4u);
  EXPECT_EQ(levels, handed.size());

  std::vector<wire::PacketType> arrivedTypes;
  std::vector<std::vector<uint8_t>> arrivedAudio;
  while (const auto datagram =
             far.receive(std::chrono::milliseconds(arrivedTypes.size() < handedTypes.size() ? 2000 : 0))) {
    const auto view = wire::ArdvexPacketView::parse(*datagram);
    ASSERT_TRUE(view);
    arrivedTypes.push_back(view->packetType);
    if (view->packetType == wire::PacketType::audio) arrivedAudio.push_back(*datagram);
  }
  EXPECT_EQ(arrivedTypes, handedTypes);
  EXPECT_EQ(arrivedAudio, handed);
}

}  // namespace
}  // namespace ardvex::engine

#include <gtest/gtest.h>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

// Datagrams handed in process from the sender's send callback to the
// receiver's receivePacket, parsed in place as the transport does (the
// samples land in pooled buffers, nothing else is copied).
struct InProcessRoad : TwoEngineRoad {
  explicit InProcessRoad(Options o) : TwoEngineRoad(o) {
    sender->sendPreparedAudio = [this](std::span<const uint8_t> bytes, const std::optional<std::string>&) {
      const auto view = wire::ArdvexPacketView::parse(bytes);
      if (!view) return;
      auto audio = wire::NativeAudioPacket::decode(bytes, view->payloadRange.lower, view->payloadRange.upper);
      if (audio) receiver->receivePacket(std::move(*audio));
    };
    start();
  }
};

TEST(EngineEndToEndTest, EqualRatesArriveDelayedByAConstantWithinTheLatencyBound) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    bool sync;
    double minimumDb;
    // Unsynchronised routes leave prebuffering only with up to four blocks
    // beyond the target in every channel ring, and keep them.
    int64_t extraBlocks;
  };
  for (const Case& c : {Case{"2.5 ms unsynchronised", 120, false, 90, 4}, Case{"10 ms unsynchronised", 480, false, 90, 4},
                        Case{"2.5 ms synchronised", 120, true, 85, 0}}) {
    SCOPED_TRACE(c.name);
    InProcessRoad road({.packetFrames = c.packetFrames, .periodFrames = 120, .sync = c.sync});
    road.run(1200);  // 3 s
    const int64_t d = road.delayAt(24000);
    EXPECT_EQ(road.delayAt(120000), d);  // constant
    const double latency = road.latencyFramesAt(24000, d);
    const double bound =
        static_cast<double>(c.packetFrames + road.receiveBufferFrames() + 120 + c.extraBlocks * c.packetFrames);
    EXPECT_GT(latency, 0);
    EXPECT_LE(latency, bound);
    for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(road.snrDb(ch, d, 48000), c.minimumDb);
    }
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
  }
}

// Device cycles (capture, render), the outbound pump, the in-place parse,
// receivePacket with its drain: nothing allocates once warm.
TEST(EngineEndToEndTest, TheWholeRoadAllocatesNothingInSteadyState) {
  InProcessRoad road({.packetFrames = 120, .periodFrames = 120, .sync = true});
  road.run(400);
  test::AllocationCounter counter;
  road.run(200);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace ardvex::engine

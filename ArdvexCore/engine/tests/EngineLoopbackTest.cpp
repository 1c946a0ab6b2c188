#include <gtest/gtest.h>

#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

TEST(EngineLoopbackTest, EqualRatesArriveDelayedByAConstant) {
  struct Case {
    const char* name;
    int64_t packetFrames;
    bool sync;
    double minimumDb;
  };
  for (const Case& c : {Case{"2.5 ms unsynchronised", 120, false, 90}, Case{"10 ms unsynchronised", 480, false, 90},
                        Case{"2.5 ms synchronised", 120, true, 85}, Case{"10 ms synchronised", 480, true, 85}}) {
    SCOPED_TRACE(c.name);
    LoopbackEngineRoad road({.packetFrames = c.packetFrames, .periodFrames = 120, .sync = c.sync});
    road.run(1200);
    const int64_t d = road.delayAt(24000);
    EXPECT_EQ(road.delayAt(120000), d);
    for (uint32_t ch = 0; ch < TwoEngineRoad::kChannels; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_GE(road.snrDb(ch, d, 48000), c.minimumDb);
    }
    EXPECT_EQ(road.receiver->playoutCounters().jitterConceals, 0u);
    EXPECT_GT(road.receiverGlue.deliveredPackets(), 0u);
  }
}

}  // namespace
}  // namespace ardvex::engine

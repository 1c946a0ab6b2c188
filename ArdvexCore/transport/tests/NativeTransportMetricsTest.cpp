#include "ArdvexCore/transport/NativeTransportMetrics.h"

#include <gtest/gtest.h>

namespace ardvex::transport {
namespace {

TEST(NativeTrafficCountersTest, ConvertsOneIntervalOfBytesToMegabits) {
  NativeTrafficCounters counters;
  counters.addReceived("10.0.0.2:5000", 100000);
  counters.addReceived("10.0.0.2:5000", 25000);  // 125000 bytes = 1.0 Mbit
  const std::string sender = "10.0.0.3:5000";
  counters.addAudioReceived(&sender, 62500);
  counters.addAudioReceived(nullptr, 62500);  // no endpoint: totals only
  counters.addSent("10.0.0.3:5000", 250000);
  counters.addAudioSent("10.0.0.3:5000", 250000);

  const NativeTransportMetrics metrics = counters.metrics();
  EXPECT_DOUBLE_EQ(metrics.rxMbps, 1.0);
  EXPECT_DOUBLE_EQ(metrics.audioRxMbps, 1.0);
  EXPECT_DOUBLE_EQ(metrics.txMbps, 2.0);
  EXPECT_DOUBLE_EQ(metrics.audioTxMbps, 2.0);
  ASSERT_EQ(metrics.endpoints.size(), 2u);
  const NativeEndpointMetrics& receiver = metrics.endpoints.at("10.0.0.2:5000");
  EXPECT_DOUBLE_EQ(receiver.rxMbps, 1.0);
  EXPECT_DOUBLE_EQ(receiver.txMbps, 0.0);  // only received
  EXPECT_DOUBLE_EQ(receiver.audioTxMbps, 0.0);
  const NativeEndpointMetrics& other = metrics.endpoints.at("10.0.0.3:5000");
  EXPECT_DOUBLE_EQ(other.audioRxMbps, 0.5);
  EXPECT_DOUBLE_EQ(other.txMbps, 2.0);
}

TEST(NativeTrafficCountersTest, MoveIntoLeavesTheLiveCountersEmptyAndLosesNothing) {
  NativeTrafficCounters live;
  NativeTrafficCounters drained;
  live.addReceived("a:1", 10);
  live.addSent("b:2", 20);
  live.moveInto(drained);
  EXPECT_EQ(drained.rxBytes, 10);
  EXPECT_EQ(drained.rxBytesByEndpoint.at("a:1"), 10);
  EXPECT_EQ(drained.txBytesByEndpoint.at("b:2"), 20);
  EXPECT_EQ(live.rxBytes, 0);
  EXPECT_TRUE(live.rxBytesByEndpoint.empty());
  EXPECT_TRUE(live.txBytesByEndpoint.empty());
  drained.clear();
  live.addReceived("a:1", 5);
  live.moveInto(drained);
  EXPECT_EQ(drained.metrics().endpoints.size(), 1u);
  EXPECT_EQ(drained.rxBytes, 5);
}

}  // namespace
}  // namespace ardvex::transport

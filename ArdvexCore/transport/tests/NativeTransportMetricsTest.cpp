#include "ArdvexCore/transport/NativeTransportMetrics.h"

#include <gtest/gtest.h>

#include "testsupport/AllocationCounter.h"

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

// A drain leaves the live counters at zero and loses nothing; their entries
// stay (so counting again inserts nothing) until a key the owner no longer
// knows goes a whole interval without bytes. The scratch ends with the live
// keys, so a warm drain allocates nothing either.
TEST(NativeTrafficCountersTest, DrainingKeepsKnownEntriesAndLosesNothing) {
  NativeTrafficCounters live;
  NativeTrafficCounters drained;
  const std::string known = "a:1";
  const std::string gone = "b:2";
  auto isKnown = [&](const std::string& key) { return key == known; };
  auto drain = [&] {
    drained.beginDrain();
    live.drainInto(drained, isKnown);
    drained.endDrain();
  };
  live.addReceived(known, 10);
  live.addSent(gone, 20);
  drain();
  EXPECT_EQ(drained.rxBytes, 10);
  EXPECT_EQ(drained.rxBytesByEndpoint.at(known), 10);
  EXPECT_EQ(drained.txBytesByEndpoint.at(gone), 20);
  EXPECT_EQ(live.rxBytes, 0);
  EXPECT_EQ(live.rxBytesByEndpoint.at(known), 0);
  EXPECT_EQ(live.txBytesByEndpoint.at(gone), 0);

  drain();  // an idle interval: the unknown key's entry goes
  EXPECT_TRUE(drained.metrics().endpoints.empty());
  EXPECT_EQ(live.rxBytesByEndpoint.size(), 1u);
  EXPECT_TRUE(live.txBytesByEndpoint.empty());
  EXPECT_EQ(drained.rxBytesByEndpoint.size(), 1u);
  EXPECT_TRUE(drained.txBytesByEndpoint.empty());

  {
    test::AllocationCounter allocations;
    live.addReceived(known, 5);
    drain();
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(allocations.freeCount(), 0u);
  }
  EXPECT_EQ(drained.rxBytes, 5);
  EXPECT_EQ(drained.metrics().endpoints.size(), 1u);
}

}  // namespace
}  // namespace ardvex::transport

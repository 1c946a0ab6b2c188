#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/ReceiveThreadAllocations.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::transport {
namespace {

using namespace testing;

class NativeDirectTransportMetricsTest : public ::testing::Test {
 protected:
  NativeDirectTransportMetricsTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
    port = *transport.boundPort();
  }


  FakeClock clock;
  NativeDirectTransport transport;
  TransportEvents events;
  uint16_t port = 0;
};

TEST_F(NativeDirectTransportMetricsTest, TicksWithoutAClosureStillDrainTheCounters) {
  transport.onMetrics.clear();
  UdpTestSocket peer;
  ASSERT_TRUE(peer.sendTo(port, stunShaped(1000)));
  ASSERT_TRUE(events.waitFor([&] { return events.stun.size() == 1; }));
  transport.runMetricsTick();

  transport.onMetrics = [&](const NativeTransportMetrics& metrics) {
    std::lock_guard guard(events.mutex);
    events.metrics.push_back(metrics);
  };
  transport.runMetricsTick();  // an idle interval
  events.read([&] {
    ASSERT_EQ(events.metrics.size(), 1u);
    const NativeTransportMetrics& idle = events.metrics[0];
    EXPECT_EQ(idle.txMbps, 0.0);
    EXPECT_EQ(idle.rxMbps, 0.0);
    EXPECT_EQ(idle.audioTxMbps, 0.0);
    EXPECT_EQ(idle.audioRxMbps, 0.0);
    EXPECT_TRUE(idle.endpoints.empty());
  });
}

// Regression: totals and per-endpoint maps left the counters in two locked
// sections, so bytes the receive thread counted in between showed in the
// totals and in no endpoint. With one peer, each report's total must equal
// its one endpoint's figure exactly, and no byte may go missing overall.
TEST_F(NativeDirectTransportMetricsTest, TotalsAndEndpointFiguresAreDrainedTogether) {
  constexpr size_t kDatagrams = 2000;
  constexpr size_t kBytes = 500;
  UdpTestSocket peer;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  auto received = [&] { return events.read([&] { return events.stun.size(); }); };
  std::thread sender([&] {
    const std::vector<uint8_t> datagram = stunShaped(kBytes);
    for (size_t i = 0; i < kDatagrams; ++i) {
      // Paced by what the transport has read, so the socket never overflows.
      while (i >= received() + 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      peer.sendTo(port, datagram);
    }
  });
  while (received() < kDatagrams && std::chrono::steady_clock::now() < deadline) transport.runMetricsTick();
  sender.join();
  ASSERT_EQ(received(), kDatagrams);
  transport.runMetricsTick();

  int64_t totalBytes = 0;
  events.read([&] {
    for (const NativeTransportMetrics& metrics : events.metrics) {
      const auto endpoint = metrics.endpoints.find(peer.key());
      const double endpointMegabits = endpoint == metrics.endpoints.end() ? 0.0 : endpoint->second.rxMbps;
      ASSERT_EQ(metrics.rxMbps, endpointMegabits);
      totalBytes += std::llround(metrics.rxMbps * 1000000 / 8);
    }
  });
  EXPECT_EQ(totalBytes, static_cast<int64_t>(kDatagrams * kBytes));
}

// Regression: each tick emptied the per-endpoint maps, so the first
// datagram sent or received after every report inserted its entry again,
// allocating on the sending and the receive thread once an interval. With a
// tick before every round, a warm link now allocates on neither, and the
// reports still carry the endpoint's figures.
TEST(NativeDirectTransportMetricsAllocationTest, TicksLeaveTheSendingAndReceiveThreadsWarm) {
  constexpr uint32_t kRounds = 4;
  constexpr uint32_t kPerRound = 8;
  Peer b;
  UdpTestSocket far;
  addEndpoint(b, far.port());
  // Built up front: building takes sample buffers from the process-wide
  // pool that the receive thread decodes into.
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < kRounds * kPerRound; ++sequence) {
    datagrams.push_back(plainAudioDatagram(5, sequence, 5));
  }
  // The first round warms up; the receive thread is counted from the
  // second round's first datagram to the last.
  ReceiveThreadAllocations received(b.transport, kPerRound, kRounds * kPerRound - 1);
  uint64_t sendingAllocations = 0;
  for (uint32_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    b.transport.runMetricsTick();
    const uint32_t first = round * kPerRound;
    for (uint32_t sequence = first; sequence < first + kPerRound; ++sequence) {
      ASSERT_TRUE(far.sendTo(b.port, datagrams[sequence]));
    }
    ASSERT_TRUE(received.waitForDelivered(static_cast<int>(first + kPerRound)));
    {
      test::AllocationCounter sending;
      for (uint32_t sequence = first; sequence < first + kPerRound; ++sequence) {
        b.transport.sendPreparedAudio(datagrams[sequence]);
      }
      if (round > 0) sendingAllocations += sending.count();
    }
    for (uint32_t sent = 0; sent < kPerRound; ++sent) ASSERT_TRUE(far.receive(kWaitLimit));
  }
  b.transport.runMetricsTick();
  EXPECT_EQ(received.counted(), 0);
  EXPECT_EQ(sendingAllocations, 0u);
  b.events.read([&] {
    ASSERT_EQ(b.events.metrics.size(), kRounds + 1);
    const NativeTransportMetrics& last = b.events.metrics.back();
    const NativeEndpointMetrics& endpoint = last.endpoints.at(far.key());
    EXPECT_GT(endpoint.rxMbps, 0.0);
    EXPECT_EQ(endpoint.rxMbps, last.rxMbps);
    EXPECT_EQ(endpoint.audioTxMbps, last.audioTxMbps);
    EXPECT_GT(endpoint.audioTxMbps, 0.0);
  });
}

}  // namespace
}  // namespace ardvex::transport

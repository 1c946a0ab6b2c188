#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/SendInterposer.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using Keys = NativeDirectTransport::EndpointKeys;

class NativeDirectTransportSendFailureTest : public ::testing::Test {
 protected:
  NativeDirectTransportSendFailureTest() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
    transport.addRemoteCandidate("127.0.0.1", far.port());
    transport.drainQueue();
  }
  ~NativeDirectTransportSendFailureTest() override { stopFailingSends(); }

  void failNextSends(int count, int error, int skip = 0) { failSendsTo(far.port(), count, error, skip); }

  size_t linesContaining(const std::string& text) {
    return events.read([&] {
      return static_cast<size_t>(std::count_if(events.statuses.begin(), events.statuses.end(), [&](const auto& s) {
        return s.find(text) != std::string::npos;
      }));
    });
  }

  FakeClock clock;
  UdpTestSocket far;
  NativeDirectTransport transport;
  TransportEvents events;
};

// The first offer of an audio datagram fails, the second goes out: the
// datagram arrives once and is counted once as sent and once as audio. A
// plain datagram's first failure is not reported; a v2 frame's is, since
// both its offers go through the reporting send.
TEST_F(NativeDirectTransportSendFailureTest, ASecondOfferThatSucceedsCountsTheDatagramOnce) {
  const auto datagram = plainAudioDatagram(3, 1, 3);
  failNextSends(1, ENOBUFS);
  transport.sendPreparedAudio(datagram);
  EXPECT_EQ(far.receive(), datagram);
  EXPECT_FALSE(far.receive(std::chrono::milliseconds(0)));
  transport.runMetricsTick();
  events.read([&] {
    const NativeTransportMetrics& metrics = events.metrics.back();
    EXPECT_DOUBLE_EQ(metrics.txMbps, NativeTrafficCounters::megabits(static_cast<int64_t>(datagram.size())));
    EXPECT_DOUBLE_EQ(metrics.audioTxMbps, NativeTrafficCounters::megabits(static_cast<int64_t>(datagram.size())));
  });
  EXPECT_EQ(linesContaining("Native UDP send failed"), 0u);

  transport.setEndpointSessions("127.0.0.1", far.port(), wire::NativeSecureSession(keyFilledWith(3), 3), {});
  transport.drainQueue();
  failNextSends(1, ENOBUFS);
  transport.sendPreparedAudio(datagram);
  const auto frame = far.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), datagram.size() + 33);
  EXPECT_FALSE(far.receive(std::chrono::milliseconds(0)));
  EXPECT_EQ(transport.sendSequence(3), 1u);  // one frame, one number, offered twice
  transport.runMetricsTick();
  events.read([&] {
    EXPECT_DOUBLE_EQ(events.metrics.back().audioTxMbps, NativeTrafficCounters::megabits(static_cast<int64_t>(frame->size())));
  });
  EXPECT_EQ(linesContaining("Native UDP send failed to " + far.key() + ": errno " + std::to_string(ENOBUFS)), 1u);
}

TEST_F(NativeDirectTransportSendFailureTest, EachErrnoOfAnEndpointIsThrottledOnItsOwn) {
  failNextSends(40, ENETUNREACH);
  for (int i = 0; i < 20; ++i) transport.sendPreparedAudio(plainAudioDatagram(3, 1, 3));
  const std::string prefix = "Native UDP send failed to " + far.key() + ": errno ";
  EXPECT_EQ(linesContaining(prefix + std::to_string(ENETUNREACH)), 1u);
  failNextSends(2, EHOSTUNREACH);
  transport.sendPreparedAudio(plainAudioDatagram(3, 2, 3));
  EXPECT_EQ(linesContaining(prefix + std::to_string(EHOSTUNREACH)), 1u);
  EXPECT_EQ(linesContaining(prefix), 2u);
}

// sendmmsg stops at the first datagram the kernel refuses, and the errno of
// a refusal after the first is lost. The refused datagram gets its second
// offer at once and the rest of the batch follows it: a datagram refused
// once still arrives in its place, one refused twice is reported and not
// counted, and those behind it go all the same.
TEST_F(NativeDirectTransportSendFailureTest, ABatchResumesAfterTheDatagramTheKernelRefused) {
  struct Case {
    const char* name;
    int skip;
    int failures;
    int error;
    std::vector<uint32_t> arriving;
    size_t reports;
  };
  const Case cases[] = {
      {"first refused once", 0, 1, ENOBUFS, {0, 1, 2, 3, 4}, 0},
      {"middle refused once", 2, 1, EHOSTUNREACH, {0, 1, 2, 3, 4}, 0},
      {"middle refused twice", 2, 2, ENETUNREACH, {0, 1, 3, 4}, 1},
      {"last refused twice", 4, 2, EACCES, {0, 1, 2, 3}, 1},
      {"two refused twice, one line", 1, 4, ECONNREFUSED, {0, 3, 4}, 1},
  };
  const std::optional<std::string> key = far.key();
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 5; ++sequence) datagrams.push_back(plainAudioDatagram(3, sequence, 3));
  std::vector<PreparedAudioDatagram> batch;
  for (const auto& datagram : datagrams) batch.push_back({datagram, &key});
  const std::string prefix = "Native UDP send failed to " + far.key() + ": errno ";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.runMetricsTick();  // starts the traffic figures from nothing
    failNextSends(c.failures, c.error, c.skip);
    transport.sendPreparedAudioBatch(batch);
    std::vector<uint32_t> arrived;
    while (const auto datagram = far.receive(std::chrono::milliseconds(arrived.size() < c.arriving.size() ? 2000 : 0))) {
      arrived.push_back(wire::ArdvexPacket::readUInt32(28, *datagram));
    }
    EXPECT_EQ(arrived, c.arriving);
    EXPECT_EQ(linesContaining(prefix + std::to_string(c.error)), c.reports);
    transport.runMetricsTick();
    events.read([&] {
      const auto bytes = static_cast<int64_t>(c.arriving.size() * datagrams[0].size());
      EXPECT_DOUBLE_EQ(events.metrics.back().txMbps, NativeTrafficCounters::megabits(bytes));
      EXPECT_DOUBLE_EQ(events.metrics.back().audioTxMbps, NativeTrafficCounters::megabits(bytes));
    });
  }
}

}  // namespace
}  // namespace ardvex::transport

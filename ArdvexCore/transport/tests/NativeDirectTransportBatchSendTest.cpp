#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/SendInterposer.h"
#include "ArdvexCore/transport/tests/TransportLinkFixture.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::transport {
namespace {

using namespace testing;
using Keys = NativeDirectTransport::EndpointKeys;

constexpr uint32_t kStream = 3;
constexpr size_t kTimestampOffset = 8;  // the header's sender-only time stamp

// A transport with two far sockets as endpoints, FEC (8, 3) in use with two
// transmitted channels: the eighth audio datagram of a stream releases
// three parity datagrams.
struct Rig {
  explicit Rig(NativeDirectTransportOptions options = {}) : transport(std::move(options)), events(transport) {
    transport.start(loopbackListen());
    for (const UdpTestSocket* far : {&a, &b}) transport.addRemoteCandidate("127.0.0.1", far->port());
    transport.drainQueue();
    transport.sendControlMessage(controlMessage(1, 2));  // the transmitted channel count
    transport.settleFECProfile(NativeDirectTransport::kLocalFECProfile);
    transport.drainQueue();
    while (a.receive(std::chrono::milliseconds(0)) || b.receive(std::chrono::milliseconds(0))) {
    }
  }

  // What reached `far`, with the sender-only time stamps blanked.
  static std::vector<std::vector<uint8_t>> drain(const UdpTestSocket& far) {
    std::vector<std::vector<uint8_t>> arrived;
    while (auto datagram = far.receive(std::chrono::milliseconds(0))) {
      std::fill_n(datagram->begin() + kTimestampOffset, 8, 0);
      arrived.push_back(std::move(*datagram));
    }
    return arrived;
  }

  UdpTestSocket a;
  UdpTestSocket b;
  NativeDirectTransport transport;
  TransportEvents events;
};

// The batch form puts on the wire what one call per datagram would: the
// same bytes, datagram by datagram, each to its targets in key order, the
// parity of a group right after the member that completed it, through one
// held descriptor per full send array (64 datagrams). Three groups to two
// targets overflow the array once. To one target, the runs of equal
// datagrams leave segmented and still arrive one by one.
TEST(NativeDirectTransportBatchSendTest, ABatchIsSentAsOneCallPerDatagramWouldSendIt) {
  struct Case {
    const char* name;
    bool toBoth;  // the default targets; else the second socket alone
  };
  for (const Case c : {Case{"every endpoint", true}, Case{"one key", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t sequence = 0; sequence < 24; ++sequence) datagrams.push_back(plainAudioDatagram(kStream, sequence, 3));

    Rig single;
    const std::optional<Keys> keys = c.toBoth ? std::nullopt : std::optional<Keys>(Keys{single.b.key()});
    startRecordingSends();
    for (const auto& datagram : datagrams) single.transport.sendPreparedAudio(datagram, keys);
    const std::vector<uint16_t> singleOrder = stopRecordingSends();

    std::atomic<int> descriptorsHeld{0};
    NativeDirectTransportOptions options;
    options.sendDescriptorHeld = [&](int) { descriptorsHeld.fetch_add(1); };
    Rig batched(std::move(options));
    const std::optional<std::string> key = c.toBoth ? std::nullopt : std::optional<std::string>(batched.b.key());
    std::vector<PreparedAudioDatagram> batch;
    for (const auto& datagram : datagrams) batch.push_back({datagram, &key});
    descriptorsHeld.store(0);
    startRecordingSends();
    batched.transport.sendPreparedAudioBatch(batch);
    const size_t segmented = segmentedSendsRecorded();
    const std::vector<uint16_t> batchedOrder = stopRecordingSends();
    if (c.toBoth) {
      EXPECT_EQ(segmented, 0u);  // targets alternate: no two neighbours share one
    } else {
      EXPECT_GT(segmented, 0u);
    }
    // 24 audio datagrams and three groups' parity per target.
    const size_t perTarget = 33;
    EXPECT_EQ(descriptorsHeld.load(), c.toBoth ? 2 : 1);

    // Every endpoint: '1' for the target whose key sorts first, '2' for the
    // other. One key: '1' for the socket given.
    auto asTargets = [&c](const std::vector<uint16_t>& ports, const Rig& rig) {
      const bool aFirst = c.toBoth && rig.a.key() < rig.b.key();
      std::string order;
      for (const uint16_t port : ports) {
        order += port == rig.a.port() ? (aFirst ? '1' : '2') : port == rig.b.port() ? (aFirst ? '2' : '1') : '?';
      }
      return order;
    };
    EXPECT_EQ(asTargets(batchedOrder, batched), asTargets(singleOrder, single));
    // Datagram by datagram, each to its targets in key order.
    std::string expected;
    for (size_t i = 0; i < perTarget; ++i) expected += c.toBoth ? "12" : "1";
    EXPECT_EQ(asTargets(singleOrder, single), expected);

    for (const bool second : {false, true}) {
      const auto fromSingle = Rig::drain(second ? single.b : single.a);
      const auto fromBatch = Rig::drain(second ? batched.b : batched.a);
      EXPECT_EQ(fromSingle.size(), c.toBoth || second ? perTarget : 0u);
      EXPECT_EQ(fromBatch, fromSingle);
      if (fromBatch.size() == perTarget) {
        // The parity follows the eighth member.
        EXPECT_EQ(wire::ArdvexPacketView::parse(fromBatch[8])->packetType, wire::PacketType::fecParity);
        EXPECT_EQ(wire::ArdvexPacketView::parse(fromBatch[11])->packetType, wire::PacketType::audio);
      }
    }
  }
}

// Levels handed over with a batch leave after its audio and parity, in the
// batch's system calls: the same bytes to the same targets in the same order
// as the batch followed by sendLevelMessageNow for each, one to a key and
// one to every endpoint, with one held descriptor for the whole flush
// rather than one more per level.
TEST(NativeDirectTransportBatchSendTest, LevelsGivenWithABatchLeaveInItsCalls) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 8; ++sequence) datagrams.push_back(plainAudioDatagram(kStream, sequence, 3));
  std::vector<float> quiet(128, 0.0f), loud(128, 0.5f);
  const wire::NativeLevelMessage toOne(kStream, 5, 48000, quiet);
  const wire::NativeLevelMessage toEvery(kStream, 6, 48000, loud);
  const std::optional<std::string> everyEndpoint;

  Rig apart;
  const std::optional<std::string> apartKey = apart.b.key();
  std::vector<PreparedAudioDatagram> apartBatch;
  for (const auto& datagram : datagrams) apartBatch.push_back({datagram, &everyEndpoint});
  startRecordingSends();
  apart.transport.sendPreparedAudioBatch(apartBatch);
  apart.transport.sendLevelMessageNow(toOne, apartKey);
  apart.transport.sendLevelMessageNow(toEvery, everyEndpoint);
  const std::vector<uint16_t> apartOrder = stopRecordingSends();

  std::atomic<int> descriptorsHeld{0};
  NativeDirectTransportOptions options;
  options.sendDescriptorHeld = [&](int) { descriptorsHeld.fetch_add(1); };
  Rig together(std::move(options));
  const std::optional<std::string> togetherKey = together.b.key();
  std::vector<PreparedAudioDatagram> batch;
  for (const auto& datagram : datagrams) batch.push_back({datagram, &everyEndpoint});
  const std::vector<PreparedLevelMessage> levels = {{&toOne, &togetherKey}, {&toEvery, &everyEndpoint}};
  descriptorsHeld.store(0);
  startRecordingSends();
  together.transport.sendPreparedAudioBatch(batch, levels);
  const std::vector<uint16_t> togetherOrder = stopRecordingSends();
  EXPECT_EQ(descriptorsHeld.load(), 1);
  EXPECT_EQ(togetherOrder.size(), apartOrder.size());

  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "the keyed socket" : "the other socket");
    const auto fromApart = Rig::drain(second ? apart.b : apart.a);
    const auto fromTogether = Rig::drain(second ? together.b : together.a);
    // Eight members and their three parity datagrams, then the levels.
    ASSERT_EQ(fromTogether.size(), second ? 13u : 12u);
    EXPECT_EQ(fromTogether, fromApart);
    EXPECT_EQ(wire::ArdvexPacketView::parse(fromTogether[10])->packetType, wire::PacketType::fecParity);
    for (size_t i = 11; i < fromTogether.size(); ++i) {
      EXPECT_EQ(wire::ArdvexPacketView::parse(fromTogether[i])->packetType, wire::PacketType::level);
    }
  }
}

// Sealed and with parity, a warm sending thread allocates nothing, sending
// one datagram per call or eight at once.
TEST(NativeDirectTransportBatchSendTest, AWarmSendingThreadAllocatesNothing) {
  Rig rig;
  rig.transport.setEndpointSessions("127.0.0.1", rig.a.port(), wire::NativeSecureSession(keyFilledWith(1), 1), {});
  rig.transport.setEndpointSessions("127.0.0.1", rig.b.port(), wire::NativeSecureSession(keyFilledWith(2), 2), {});
  rig.transport.drainQueue();
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 8; ++sequence) datagrams.push_back(plainAudioDatagram(kStream, sequence, 3));
  const std::optional<std::string> everyEndpoint;
  std::vector<PreparedAudioDatagram> batch;
  for (const auto& datagram : datagrams) batch.push_back({datagram, &everyEndpoint});

  auto sendOneByOne = [&] {
    for (const auto& datagram : datagrams) rig.transport.sendPreparedAudio(datagram);
  };
  auto sendBatch = [&] { rig.transport.sendPreparedAudioBatch(batch); };
  const wire::NativeLevelMessage level(kStream, 1, 48000, std::vector<float>(128, 0.25f));
  const std::vector<PreparedLevelMessage> levels = {{&level, &everyEndpoint}};
  auto sendBatchWithLevels = [&] { rig.transport.sendPreparedAudioBatch(batch, levels); };
  for (int round = 0; round < 3; ++round) {  // warm: groups, buffers, cipher contexts
    sendOneByOne();
    sendBatch();
    sendBatchWithLevels();
  }
  Rig::drain(rig.a);
  Rig::drain(rig.b);
  struct Form {
    const char* name;
    std::function<void()> send;
    size_t perRound;  // datagrams per round at each endpoint
  };
  for (const Form& form : {Form{"one by one", sendOneByOne, 11}, Form{"batch", sendBatch, 11},
                           Form{"batch with a level", sendBatchWithLevels, 12}}) {
    SCOPED_TRACE(form.name);
    test::AllocationCounter counter;
    for (int round = 0; round < 4; ++round) form.send();
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(Rig::drain(rig.a).size(), 4u * form.perRound);
    Rig::drain(rig.b);
  }
}

// The sending thread remembers where it found a key's session for the rest
// of a batch: a session the owner replaces in the middle of one (here while
// the first full send array is on its system call, which the 65th datagram,
// sealed already, waited for) seals the rest of that batch under the new
// key, its sequence counted from 0, and the replaced one's counter, pruned
// with it, is never followed again.
TEST(NativeDirectTransportBatchSendTest, ASessionReplacedWithinABatchSealsTheRestUnderTheNewOne) {
  const wire::NativeSecureSession first(keyFilledWith(1), 1);
  const wire::NativeSecureSession second(keyFilledWith(2), 2);
  // Armed for the batch alone: the queue's own sends hold the descriptor too.
  std::function<void()> onHeld;
  NativeDirectTransportOptions options;
  options.sendDescriptorHeld = [&](int) {
    if (onHeld) onHeld();
  };
  Rig rig(std::move(options));
  rig.transport.setEndpointSessions("127.0.0.1", rig.a.port(), first, {});
  rig.transport.drainQueue();
  int held = 0;
  onHeld = [&] {
    if (++held != 1) return;
    rig.transport.setEndpointSessions("127.0.0.1", rig.a.port(), second, {});
    rig.transport.drainQueue();
  };

  // 72 members and 27 parity datagrams: 64 of them fill the send array.
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 72; ++sequence) datagrams.push_back(plainAudioDatagram(kStream, sequence, 3));
  const std::optional<std::string> key = rig.a.key();
  std::vector<PreparedAudioDatagram> batch;
  for (const auto& datagram : datagrams) batch.push_back({datagram, &key});
  rig.transport.sendPreparedAudioBatch(batch);
  onHeld = nullptr;
  EXPECT_EQ(held, 2);

  std::vector<std::pair<uint64_t, uint64_t>> seen;  // session, sequence
  while (const auto frame = rig.a.receive(std::chrono::milliseconds(0))) {
    const auto header = wire::NativeSecureFrame::peekSessionHeader(*frame);
    ASSERT_TRUE(header);
    const auto opened = wire::NativeSecureFrame::openSessionFrame(*frame, header->sessionID == 1 ? first : second);
    EXPECT_TRUE(opened) << "session " << header->sessionID << " sequence " << header->sequence;
    seen.emplace_back(header->sessionID, header->sequence);
  }
  std::vector<std::pair<uint64_t, uint64_t>> expected;
  for (uint64_t i = 0; i < 65; ++i) expected.emplace_back(1, i);
  for (uint64_t i = 0; i < 34; ++i) expected.emplace_back(2, i);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(rig.transport.sendSequence(2), 34u);
  EXPECT_EQ(rig.transport.sendSequence(1), std::nullopt);
}

}  // namespace
}  // namespace ardvex::transport

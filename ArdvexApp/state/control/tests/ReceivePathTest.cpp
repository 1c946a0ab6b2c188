// The received-audio and level paths through the filter on the transport's
// real receive thread: a second transport on loopback sends, the GUI thread
// only refreshes the filter and drains.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::app::test {
namespace {

// A state whose transport listens on 127.0.0.1 with one row for a peer
// transport there, which sends to it.
struct LoopbackPeer {
  LoopbackPeer() {
    transport::ListenConfiguration listen;
    listen.bindHost = "127.0.0.1";
    listen.interfaceName = "lo";
    h.state->transport().start(listen);
    const uint16_t statePort = *h.state->transport().boundPort();
    transport::NativeDirectTransportOptions options;
    options.metricsInterval = std::chrono::nanoseconds::zero();
    options.handshakeRetryInterval = std::chrono::nanoseconds::zero();
    peer = std::make_unique<transport::NativeDirectTransport>(options);
    peer->start(listen);
    row = h.direct("Studio B", "127.0.0.1", std::to_string(*peer->boundPort()));
    h.state->setConnections({row});
    h.state->transport().addRemoteCandidate("127.0.0.1", *peer->boundPort());
    peer->addRemoteCandidate("127.0.0.1", statePort);
    // The peer addresses this machine's stream of the row, as the
    // handshake tells it to; the transport drops anything else.
    peer->setDestinationStreamID("127.0.0.1", statePort, h.state->localStreamID(row.id));
    peer->drainQueue();
    h.state->transport().drainQueue();
    keys = {"127.0.0.1:" + std::to_string(statePort)};
  }
  ~LoopbackPeer() {
    peer->stop();
    h.state.reset();
  }
  void bind(uint32_t streamID) { h.state->runtimeTables().connectionStreamIDs[streamID] = row.id; }
  void sendAudio(uint32_t streamID, uint32_t sequence) { peer->sendAudioPacket(pcmPacket(streamID, sequence), keys); }
  void sendLevels(uint32_t streamID, uint32_t sequence, std::vector<float> levels) {
    peer->sendLevelMessage(wire::NativeLevelMessage(streamID, sequence, 48000, levels), keys);
  }
  // Drains the level coalescer until `streamID`'s level `sequence` came
  // (what the receive thread handled before it has been handled too); the
  // levels seen on the way by stream, newest last.
  std::map<uint32_t, std::vector<wire::NativeLevelMessage>> levelsUntil(uint32_t streamID, uint32_t sequence) {
    std::map<uint32_t, std::vector<wire::NativeLevelMessage>> seen;
    const bool came = waitUntil([&] {
      for (const auto& m : h.state->levelMessageCoalescer().drain()) seen[m.streamID].push_back(m);
      return seen.contains(streamID) && seen[streamID].back().sequenceNumber == sequence;
    });
    if (!came) ADD_FAILURE() << "level " << sequence << " of stream " << streamID << " never came";
    return seen;
  }
  std::map<uint32_t, uint32_t> drainedPackets() {
    std::map<uint32_t, uint32_t> newest;
    for (const auto& metric : h.state->packetMetricCoalescer().drain()) {
      EXPECT_FALSE(newest.contains(metric.streamID)) << "two entries of one stream";
      newest[metric.streamID] = metric.sequenceNumber;
    }
    return newest;
  }

  IdleHarness h;
  std::unique_ptr<transport::NativeDirectTransport> peer;
  ArdvexConnection row;
  transport::NativeDirectTransport::EndpointKeys keys;
};

TEST(ReceivePathTest, AStreamIsDroppedUntilTheFilterAcceptsIt) {
  LoopbackPeer p;
  // Stream 8 marks how far the receive thread got; 7 is not bound yet.
  p.bind(8);
  p.h.state->refreshAudioFilter();
  for (uint32_t s = 1; s <= 5; ++s) p.sendAudio(7, s);
  p.sendLevels(7, 1, {0.9f});
  p.sendAudio(8, 1);
  p.sendLevels(8, 1, {0.1f});
  p.peer->drainQueue();
  auto levels = p.levelsUntil(8, 1);
  EXPECT_FALSE(levels.contains(7));
  EXPECT_EQ(p.drainedPackets(), (std::map<uint32_t, uint32_t>{{8, 1}}));

  p.bind(7);
  p.h.state->refreshAudioFilter();
  for (uint32_t s = 1; s <= 5; ++s) p.sendAudio(7, s);
  p.sendAudio(7, 3);  // a repeat never replaces the newest
  p.sendLevels(7, 2, {0.2f, 0.5f});
  p.sendLevels(8, 2, {0.1f});
  p.peer->drainQueue();
  levels = p.levelsUntil(8, 2);
  ASSERT_TRUE(levels.contains(7));
  EXPECT_EQ(levels[7].back().sequenceNumber, 2u);
  EXPECT_EQ(levels[7].back().levels[1], 0.5f);
  // Nothing hopped: the GUI thread drained only what the receive thread
  // recorded on its own.
  EXPECT_TRUE(p.h.calls.empty());
  EXPECT_EQ(p.drainedPackets(), (std::map<uint32_t, uint32_t>{{7, 5}}));
}

// 100 000 refreshes on the GUI thread while the real receive thread filters
// a sender's packets and another thread reads the filter without end: the
// readers allocate nothing, no snapshot is freed under them (ASan, TSan),
// and a sweep leaves at most one retired snapshot per reader slot.
TEST(ReceivePathTest, RefreshesRaceTheReceiveThreadAndAReader) {
  LoopbackPeer p;
  auto& state = *p.h.state;
  p.bind(7);
  state.refreshAudioFilter();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (uint32_t s = 1; !stop.load(std::memory_order_relaxed); ++s) {
      p.sendAudio(7, s);
      p.sendLevels(7, s, {0.5f});
      if (s % 64 == 0) p.peer->drainQueue();
    }
  });
  std::atomic<uint64_t> readerAllocations{UINT64_MAX};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    ardvex::test::AllocationCounter counter(ardvex::test::AllocationCounter::kMarkedThreadsOnly);
    counter.markCurrentThread();
    uint64_t accepted = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      accepted += state.audioFilterPublisher().current()->accepts(7) ? 1 : 0;
      reads.fetch_add(1, std::memory_order_relaxed);
    }
    readerAllocations = counter.count();
    ardvex::test::AllocationCounter::unmarkCurrentThread();
    EXPECT_GT(accepted, 0u);
  });
  uint64_t packetsSeen = 0;
  for (int r = 0; r < 100000; ++r) {
    if (r % 2) {
      state.runtimeTables().connectionStreamIDs.erase(8);
    } else {
      p.bind(8);
    }
    state.refreshAudioFilter();
    ASSERT_LE(state.audioFilterPublisher().retiredCount(), AudioFilterPublisher::kReaderSlots);
    if (r % 256 == 0) packetsSeen += p.drainedPackets().size();
  }
  // Until the receive thread has let one packet through (bounded).
  waitUntil([&] {
    packetsSeen += p.drainedPackets().size();
    return packetsSeen > 0;
  });
  stop = true;
  sender.join();
  reader.join();
  EXPECT_GT(packetsSeen, 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(readerAllocations.load(), 0u);
}

}  // namespace
}  // namespace ardvex::app::test

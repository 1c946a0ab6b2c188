// The received-audio and level paths through the filter on the transport's
// real receive thread: a second transport on loopback sends, the GUI thread
// only refreshes the filter and drains.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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
  // The filter is published at once; the transport takes the accepted
  // destinations on its queue, so a datagram sent before the queue ran
  // would be dropped there.
  void refreshFilter() {
    h.state->refreshAudioFilter();
    h.state->transport().drainQueue();
  }
  void sendAudio(uint32_t streamID, uint32_t sequence) { peer->sendAudioPacket(pcmPacket(streamID, sequence), keys); }
  void sendLevels(uint32_t streamID, uint32_t sequence, std::vector<float> levels) {
    peer->sendLevelMessage(wire::NativeLevelMessage(streamID, sequence, 48000, levels), keys);
  }
  using Levels = std::map<uint32_t, std::vector<wire::NativeLevelMessage>>;
  // Levels travel a lossy path: a record that finds the GUI thread draining
  // is skipped and counted. Each round runs `send` (given the round), then a
  // level of marker stream 8, and drains until the marker came back (what
  // the receive thread handled before it has been handled too) or a skip was
  // counted; rounds repeat while `enough` is false and a skip explains it.
  // The levels seen, by stream, newest last.
  Levels levelsAfter(const std::function<void(uint32_t round)>& send, const std::function<bool(Levels&)>& enough) {
    auto& coalescer = h.state->levelMessageCoalescer();
    Levels seen;
    for (uint32_t round = 1; round <= 100; ++round) {
      const uint64_t skipped = coalescer.skippedWhileLocked();
      send(round);
      sendLevels(8, ++marker_, {0.1f});
      peer->drainQueue();
      const uint32_t marker = marker_;
      const bool settled = waitUntil([&] {
        for (const auto& m : coalescer.drain()) seen[m.streamID].push_back(m);
        return (seen.contains(8) && seen[8].back().sequenceNumber == marker) || coalescer.skippedWhileLocked() != skipped;
      });
      if (!settled) {
        ADD_FAILURE() << "marker level " << marker << " never came";
        return seen;
      }
      const bool markerCame = seen.contains(8) && seen[8].back().sequenceNumber == marker;
      if (markerCame && enough(seen)) return seen;
      if (coalescer.skippedWhileLocked() == skipped) {
        ADD_FAILURE() << "round " << round << " lost a level that no skip explains";
        return seen;
      }
    }
    ADD_FAILURE() << "every round lost a level";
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

 private:
  uint32_t marker_ = 0;
};

TEST(ReceivePathTest, AStreamIsDroppedUntilTheFilterAcceptsIt) {
  LoopbackPeer p;
  // Stream 8 marks how far the receive thread got; 7 is not bound yet.
  p.bind(8);
  p.refreshFilter();
  auto levels = p.levelsAfter(
      [&](uint32_t round) {
        if (round > 1) return;
        for (uint32_t s = 1; s <= 5; ++s) p.sendAudio(7, s);
        p.sendLevels(7, 1, {0.9f});
        p.sendAudio(8, 1);
      },
      [](LoopbackPeer::Levels&) { return true; });
  EXPECT_FALSE(levels.contains(7));
  EXPECT_EQ(p.drainedPackets(), (std::map<uint32_t, uint32_t>{{8, 1}}));

  p.bind(7);
  p.refreshFilter();
  uint32_t sent = 0;
  levels = p.levelsAfter(
      [&](uint32_t round) {
        if (round == 1) {
          for (uint32_t s = 1; s <= 5; ++s) p.sendAudio(7, s);
          p.sendAudio(7, 3);  // a repeat never replaces the newest
        }
        sent = 1 + round;
        p.sendLevels(7, sent, {0.2f, 0.5f});
      },
      [&](LoopbackPeer::Levels& seen) { return seen.contains(7) && seen[7].back().sequenceNumber == sent; });
  ASSERT_TRUE(levels.contains(7));
  EXPECT_EQ(levels[7].back().sequenceNumber, sent);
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

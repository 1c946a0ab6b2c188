// Status texts of the transport and the engine as they come through their
// closures and the hop, and the loss-report send closure's addressing.

#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::app::test {
namespace {

TEST(EngineAndTransportStatusTest, StatusTextsReachTheirFields) {
  struct Case {
    const char* name;
    bool fromEngine;
    std::string text;
    std::string statusText;  // "before": unchanged
    std::string halStatusText;
    bool rateConverted;
    std::vector<std::string> audit;
    bool exclusiveReleased = false;
  };
  const std::string stopped = "HAL AudioUnit stopped: Core Audio device disappeared";
  const Case cases[] = {
      {"the listener's readiness", false, "Native UDP listener ready on 32102", "before", "Idle", true, {}},
      {"any other transport text", false, "Socket bind failed", "Socket bind failed", "Idle", true, {}},
      {"the unit started", true, "HAL AudioUnit started: In 48000 Hz", "before", "Started", true, {}},
      {"the runtime attached", true, "PCM runtime attached to HAL AudioUnit", "before", "Starting", true, {}},
      {"an engine selected", true, "HAL AudioUnit engine selected: Fake", "before", "Starting", true, {}},
      {"the device went away", true, stopped, stopped, "Stopped", false,
       {"event=audio-runtime-stopped message=" + stopped + " transport=preserved connection=preserved"}, true},
      {"a stop of another kind", true, "HAL AudioUnit stopped: by request", "before", "Idle", true, {}},
      {"any other engine text", true, "Output device changed", "before", "Idle", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleHarness h;
    auto& state = *h.state;
    auto row = h.direct("Studio B", "127.0.0.3", "40000");
    row.status = ArdvexConnectionStatus::subscribed;
    state.setConnections({row});
    state.setStatusText("before");
    state.setHalStatusText("Idle");
    state.setLocalDeviceSampleRateConverted(true);
    state.setExclusiveAccessDeviceForTesting(7, "Desk");
    h.m.newLines("Bridge");
    h.m.newLines("RuntimeAudit");
    std::thread other([&] {
      if (c.fromEngine) {
        state.audioEngine().onStatus()(c.text);
      } else {
        state.transport().onStatus(c.text);
      }
    });
    other.join();
    EXPECT_TRUE(h.m.newLines("Bridge").empty());  // nothing before the hop
    state.deliverThreadEvents();
    EXPECT_EQ(state.statusText(), c.statusText);
    EXPECT_EQ(state.halStatusText(), c.halStatusText);
    EXPECT_EQ(state.localDeviceSampleRateConverted(), c.rateConverted);
    // The stop gives the device back before it reports.
    std::vector<std::string> lines;
    if (c.exclusiveReleased) lines.push_back("Exclusive access released on Desk");
    lines.push_back(c.text);
    EXPECT_EQ(h.m.newLines("Bridge"), lines);
    EXPECT_EQ(h.m.newLines("RuntimeAudit"), c.audit);
    EXPECT_EQ(state.exclusiveAccessDeviceID().has_value(), !c.exclusiveReleased);
    // The links are the transport's business: no row changes.
    EXPECT_EQ(state.connections().at(0).status, ArdvexConnectionStatus::subscribed);
  }
}

// The engine's progress lines are logged on its own thread and never reach
// the status line, even while the GUI thread does nothing.
TEST(EngineAndTransportStatusTest, EngineProgressLinesAreLoggedWhereTheyArise) {
  IdleHarness h;
  h.state->setStatusText("before");
  std::thread engine([&] { h.state->audioEngine().onStatus()("PCM audio: runtime attached (48000 Hz)"); });
  engine.join();
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"PCM audio: runtime attached (48000 Hz)"});
  h.state->deliverThreadEvents();
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  EXPECT_EQ(h.state->statusText(), "before");
  EXPECT_TRUE(h.calls.empty());
}

// A loss report names the sender it asks: without an endpoint key nothing
// goes out, with one it goes to that endpoint alone.
TEST(EngineAndTransportStatusTest, LossReportsGoOnlyWhereAKeySays) {
  IdleHarness h;
  transport::ListenConfiguration listen;
  listen.bindHost = "127.0.0.1";
  listen.interfaceName = "lo";
  h.state->transport().start(listen);
  Ipv4Socket peer("127.0.0.1", 0);
  h.state->transport().addRemoteCandidate("127.0.0.1", peer.port());
  h.state->transport().drainQueue();
  const std::string key = "127.0.0.1:" + std::to_string(peer.port());

  auto send = h.state->audioEngine().sendNACK();
  send(wire::NativeNACKMessage{11, {1, 2}}, std::nullopt);
  send(wire::NativeNACKMessage{22, {3}}, key);
  h.state->transport().drainQueue();

  // Loopback keeps the order: the first loss report to arrive is the keyed one.
  std::optional<wire::PacketType> firstType;
  std::vector<uint8_t> first;
  for (int i = 0; i < 100 && first.empty(); ++i) {
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    while (auto bytes = peer.receiveNow()) {
      auto view = wire::ArdvexPacketView::parse(*bytes);
      if (view && view->packetType == wire::PacketType::nack) {
        first = std::vector<uint8_t>(bytes->begin() + long(view->payloadRange.lower), bytes->end());
        break;
      }
    }
  }
  ASSERT_FALSE(first.empty());
  auto message = wire::NativeNACKMessage::decode(first);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->streamID, 22u);
}

}  // namespace
}  // namespace ardvex::app::test

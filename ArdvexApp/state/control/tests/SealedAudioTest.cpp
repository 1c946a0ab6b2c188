#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Kind = devices::InternalAudioEndpoint::Kind;

// What one datagram on the wire is.
enum class WireKind { control, token, sealed, plainAudio, plainOther };

WireKind wireKind(const std::vector<uint8_t>& d) {
  if (!d.empty() && (d[0] == 0xE6 || d[0] == 0xE5)) return WireKind::sealed;
  if (transport::NativeDirectTransport::isPlainControlDatagram(d)) return WireKind::control;
  if (std::string(d.begin(), d.end()).starts_with("ARDVEX-")) return WireKind::token;
  const auto view = wire::ArdvexPacketView::parse(d);
  return view && view->packetType == wire::PacketType::audio ? WireKind::plainAudio : WireKind::plainOther;
}

// "Studio A" playing a tone into input 1 of a stepped two-channel desk,
// patched to its one row "Studio B" (PCM 24, 5 ms packets), and that row's
// peer played by a socket the test owns on 127.0.0.3: it keeps every
// datagram A sends there and answers A's control messages as a peer with
// the test's password and encryption switch would (or stays silent). The
// test steps the desk and pumps A's outbound work itself, so every period
// of capture goes out before the next is read.
// How the row's peer answers: at all, with which password, encrypted.
struct SealingPeer {
  bool answers = true;
  std::string password = "pw";
  bool encryption = true;
};

struct SealingLink {
  using Peer = SealingPeer;

  SealingLink(bool rowEncrypted, Peer p) : peer(std::move(p)) {
    audio::FakeAudioDeviceConfig config;
    config.uid = "desk";
    config.name = "Desk";
    config.periodFrames = kPeriodFrames;
    config.inputLayout = audio::AudioBufferLayout::interleaved(2);
    config.outputLayout = audio::AudioBufferLayout::interleaved(2);
    desk = std::make_shared<audio::FakeAudioDevice>(config);
    desk->setInputScript([](uint64_t firstFrame, uint32_t frames, uint32_t, float* samples) {
      for (uint32_t f = 0; f < frames; ++f) samples[f] = 0.4f * float(std::sin(0.05 * double(firstFrame + f)));
    });
    registration = audio::AudioDeviceRegistration(desk);

    auto platform = a.m.platform();
    platform.engine.bridge.clock = [clock = audioClock] { return clock->load(); };
    platform.engine.bridge.runTicks = false;
    a.m.scheduler->setWallClock(kWallClock);
    a.state = std::make_unique<BridgeAppState>(std::move(platform));
    auto& state = *a.state;
    state.setLocalName("Studio A");
    listenPort = freeUDPPort();
    state.setUdpListenPort(std::to_string(listenPort));
    state.setSelectedNetworkInterfaceID(std::string("lo"));
    ArdvexConnection row;
    row.name = "Studio B";
    row.host = "127.0.0.3";
    row.port = std::to_string(socket.port());
    row.password = "pw";
    row.encryption = rowEncrypted;
    row.transmitMode = TransmitStreamMode::pcm24;
    row.transmitLatencyMs = 5;
    state.setConnections({row});
    state.bridgeRouting().toggleRoute({Kind::coreAudioInput, "desk", "Desk", 1},
                                      {Kind::connectionOutput, BridgeAppState::connectionRouteID(row.id), "", 1});
    state.setAudioDevices(devices::CoreAudioDeviceScanner::listDevices());
    state.setSelectedInputDeviceID(registration.id());
    state.setSelectedOutputDeviceID(registration.id());
  }
  ~SealingLink() { a.state.reset(); }

  BridgeAppState& state() { return *a.state; }
  ArdvexConnection row() const { return a.state->connections().at(0); }
  engine::CoreAudioPCMBridgeTestPeer& bridge() { return *bridgePeer; }

  void start() {
    state().startConnection(false, false);
    ASSERT_TRUE(state().audioEngine().isRunning());
    bridgePeer = std::make_unique<engine::CoreAudioPCMBridgeTestPeer>(state().audioEngine().compatibility());
    bridgePeer->haltOutboundWorker();
  }
  // `seconds` of audio in 5 ms periods: each captured and pumped out, A's
  // events delivered, and what reached the peer's socket kept and answered.
  void run(double seconds) {
    const int periods = int(std::lround(seconds * 48000.0 / kPeriodFrames));
    for (int i = 0; i < periods; ++i) {
      audioSeconds += double(kPeriodFrames) / 48000.0;
      audioClock->store(audioSeconds);
      desk->runCycleAt(uint64_t(std::llround(audioSeconds * 1e9)));
      // A route update may have started the worker again.
      bridge().haltOutboundWorker();
      bridge().pump();
      a.m.scheduler->advance(5ms);
      state().deliverThreadEvents();
      hear();
    }
  }
  // Everything waiting at the peer's socket, kept; control messages
  // answered as the peer would.
  void hear() {
    while (auto d = socket.receiveNow()) {
      const WireKind kind = wireKind(*d);
      ++counts[size_t(kind)];
      if (kind != WireKind::control || !peer.answers) continue;
      const auto view = wire::ArdvexPacketView::parse(*d);
      const auto message = wire::NativeControlMessage::decode(
          std::span<const uint8_t>(*d).subspan(view->payloadRange.lower, view->payloadRange.size()));
      if (!message || message->isDisconnect) continue;
      side.password = peer.password;
      side.encryption = peer.encryption;
      auto f = side.fields(a.m.scheduler->wallClockMilliseconds());
      f.echoControlTimestamp = message->controlTimestamp;
      f.transmitChannelCount = 2;
      const auto reply = wire::NativeControlMessage::make(f)->encode();
      socket.sendTo(a.host, listenPort, transport::testing::framedDatagram(wire::PacketType::control, side.streamID, 0, reply));
    }
  }
  // Waits, without running any more audio, until `kind` reached the peer
  // or `bound` passed: what a period sent may still be on its way (the
  // transport's own threads lag on a busy machine).
  bool hearWithin(WireKind kind, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (hear(); count(kind) == 0 && std::chrono::steady_clock::now() < deadline; hear()) {
      pollfd ready{socket.fd(), POLLIN, 0};
      ::poll(&ready, 1, 10);
    }
    return count(kind) > 0;
  }
  // Runs on until `kind` reached the peer, for at most `seconds` of audio
  // (the receive thread may lag on a busy machine).
  bool runUntilArrives(WireKind kind, double seconds) {
    for (double ran = 0; ran < seconds && count(kind) == 0; ran += 0.05) run(0.05);
    return count(kind) > 0;
  }
  int count(WireKind kind) const { return counts[size_t(kind)]; }
  void resetCounts() { counts = {}; }
  // The peer's plain audio, addressed to A's stream for the row.
  void sendPlainAudio(uint32_t sequence) {
    socket.sendTo(a.host, listenPort,
                  transport::testing::plainAudioDatagram(side.streamID, sequence, state().localStreamID(row().id)));
  }

  static constexpr uint32_t kPeriodFrames = 240;
  audio::AudioComponentPublication publication{std::make_shared<audio::DeviceIOProcAudioUnitComponent>()};
  std::shared_ptr<audio::FakeAudioDevice> desk;
  audio::AudioDeviceRegistration registration;
  std::shared_ptr<std::atomic<double>> audioClock = std::make_shared<std::atomic<double>>(1.0);
  double audioSeconds = 1.0;
  Ipv4Socket socket{"127.0.0.3", 0};
  StudioSide a{"Studio A", "127.0.0.2"};
  uint16_t listenPort = 0;
  Peer peer;
  PeerSide side;
  std::array<int, 5> counts{};
  std::unique_ptr<engine::CoreAudioPCMBridgeTestPeer> bridgePeer;
};

// An encrypted row sends no audio datagram that is not sealed: none before
// its secure session exists, none when the handshake fails. The control
// rows show the link alive: sealed audio once the peer's handshake passes,
// and plain audio where neither side encrypts.
TEST(SealedAudioTest, AnEncryptedRowSendsNoPlainAudio) {
  const struct Case {
    const char* what;
    bool rowEncrypted;
    SealingLink::Peer peer;
    bool sealedArrives;
    bool plainArrives;
  } cases[] = {
      {"the peer never answers", true, {false, "pw", true}, false, false},
      {"the peer's password differs", true, {true, "other", true}, false, false},
      {"encryption is off at the peer", true, {true, "pw", false}, false, false},
      {"control: the handshake passes", true, {true, "pw", true}, true, false},
      {"control: neither side encrypts", false, {true, "pw", false}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SealingLink link(c.rowEncrypted, c.peer);
    link.start();
    link.run(1.0);
    if (c.sealedArrives) link.runUntilArrives(WireKind::sealed, 5.0);
    if (c.plainArrives) link.runUntilArrives(WireKind::plainAudio, 5.0);
    EXPECT_GT(link.count(WireKind::control), 0) << "the row greeted its peer";
    EXPECT_EQ(link.count(WireKind::sealed) > 0, c.sealedArrives);
    EXPECT_EQ(link.count(WireKind::plainAudio) > 0, c.plainArrives);
    if (c.rowEncrypted) {
      EXPECT_EQ(link.count(WireKind::plainOther), 0) << "levels and probes are sealed too";
    }
  }
}

// An edit of the encryption switch on a live row takes effect with the
// route update the edit makes: switched off (the peer too), plain audio
// flows both ways at once; switched on, nothing leaves in the clear from
// then on, and sealed audio follows the peer's encrypted handshake.
TEST(SealedAudioTest, SwitchingEncryptionOnALiveRowTakesEffectAtOnce) {
  for (const bool toEncrypted : {false, true}) {
    SCOPED_TRACE(toEncrypted ? "switched on" : "switched off");
    SealingLink link(!toEncrypted, {true, "pw", !toEncrypted});
    link.start();
    ASSERT_TRUE(link.runUntilArrives(toEncrypted ? WireKind::plainAudio : WireKind::sealed, 5.0)) << "the link runs";

    auto edited = link.row();
    edited.encryption = toEncrypted;
    link.hear();
    link.state().applyConnectionChange(edited);
    link.peer.encryption = toEncrypted;
    link.state().packetMetricCoalescer().drain();
    link.resetCounts();
    // The edit's own route update: the very next period sends the new way.
    link.run(0.005);
    EXPECT_EQ(link.hearWithin(WireKind::plainAudio, std::chrono::seconds(2)), !toEncrypted);
    // Sealed audio follows the peer's encrypted handshake.
    EXPECT_EQ(link.runUntilArrives(WireKind::sealed, toEncrypted ? 5.0 : 0.5), toEncrypted);
    if (toEncrypted) {
      EXPECT_EQ(link.count(WireKind::plainAudio), 0);
    }
    if (!toEncrypted) {
      // The peer's plain audio is taken again.
      const uint32_t stream = link.side.streamID;
      bool heard = false;
      for (uint32_t sequence = 1; sequence < 400 && !heard; ++sequence) {
        link.sendPlainAudio(sequence);
        link.run(0.005);
        for (const auto& metric : link.state().packetMetricCoalescer().drain()) heard = heard || metric.streamID == stream;
      }
      EXPECT_TRUE(heard);
    }
  }
}

}  // namespace
}  // namespace ardvex::app::test

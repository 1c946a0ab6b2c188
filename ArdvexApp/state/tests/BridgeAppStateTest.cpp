// The state object built headless on fakes: what construction does and does
// not do, how events from other threads reach it and stop reaching it, the
// receive-thread paths through its filter, its teardown under load, and two
// states in one process.

#include "ArdvexApp/state/BridgeAppState.h"

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::app {
namespace {

using test::pcmPacket;
using test::TestMachine;
namespace fs = std::filesystem;

std::string expectedPubkeyText(TestMachine& m) {
  // A second identity over the same folder and machine reads the stored key.
  auto p = m.platform();
  return wire::ArdvexIdentity::shortPublicKeyText(p.identity->publicKeyData());
}

TEST(BridgeAppStateTest, ConstructionOnAFirstLaunch) {
  TestMachine m;
  audio::FakeAudioDeviceConfig config;
  config.inputLayout = audio::AudioBufferLayout::interleaved(2);
  config.outputLayout = audio::AudioBufferLayout::interleaved(2);
  auto device = std::make_shared<audio::FakeAudioDevice>(config);
  auto deviceID = audio::AudioDeviceRegistry::shared().add(device);
  {
    BridgeAppState state(m.platform());

    // The identity exists (and is stored) before the first row does.
    EXPECT_TRUE(fs::exists(m.dataFolder / "identity.bin"));
    auto bridge = m.lines("Bridge");
    EXPECT_EQ(bridge, (std::vector<std::string>{
                          "Ardvex launching, identity pubkey=" + expectedPubkeyText(m),
                          "localName='' udpPort='32102 (default)' direct-udp-only",
                          "Sleep and wake notifications unavailable: Not connected to D-Bus server",
                          "Network interfaces: Loopback \u00b7 loopback \u00b7 127.0.0.1",
                          "First run \u2014 installed default configuration",
                      }));
    EXPECT_EQ(bridge[0].size(), std::string("Ardvex launching, identity pubkey=").size() + 8 + 3);  // 8 + "…"

    // The first run's default row: disabled, unnamed, selected and saved.
    ASSERT_EQ(state.connections().size(), 1u);
    const auto& row = state.connections()[0];
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(row.name, "");
    EXPECT_EQ(row.port, "");
    EXPECT_EQ(state.selectedConnectionID(), row.id);
    EXPECT_EQ(test::fakeSettings(m).boolValue(kFirstRunSettingsKey), true);
    EXPECT_TRUE(test::fakeSettings(m).textValue(kConfigurationSettingsKey));
    // The construction's device refresh: the registered fake has no name,
    // so only System Default Output is listed.
    EXPECT_EQ(state.statusText(), "No audio devices found");
    EXPECT_EQ(state.loadOutcome(), ConfigurationLoadOutcome::notFound);

    // No socket, no audio unit.
    EXPECT_FALSE(state.transport().isSocketOpen());
    EXPECT_FALSE(state.audioEngine().isRunning());
    EXPECT_FALSE(state.audioEngine().hasInputUnit());
    EXPECT_FALSE(state.audioEngine().hasOutputUnit());
    EXPECT_EQ(device->callCount(audio::FakeAudioCall::createIOProcID), 0u);

    // Two timers: the 0.1 s metrics tick and the 1.0 s watchdog.
    EXPECT_EQ(m.scheduler->activeTimers(), 2u);
    std::vector<std::string> calls;
    state.setPendingOperationProbeForTesting([&](const std::string& op) { calls.push_back(op); });
    int changes = 0;
    QObject::connect(&state, &BridgeAppStateFields::changed, [&] { ++changes; });
    QCoreApplication::processEvents();
    changes = 0;
    m.scheduler->advance(std::chrono::milliseconds(1000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls.empty()) << "the watchdog over no rows asks nothing";
    EXPECT_EQ(changes, 0) << "a metrics tick with nothing pending changes nothing";

    std::vector<float> levels{0.5f, 0.25f};
    state.audioEngine().onLocalLevels()(levels);
    m.scheduler->advance(std::chrono::milliseconds(100));
    QCoreApplication::processEvents();
    EXPECT_EQ(state.localMeters(), (LevelArray{0.5f, 0.25f}));
    EXPECT_EQ(changes, 1);
  }
  audio::AudioDeviceRegistry::shared().remove(deviceID);
}

TEST(BridgeAppStateTest, EventsFromOtherThreadsHopAndStopWithTheState) {
  TestMachine m;
  auto state = std::make_unique<BridgeAppState>(m.platform());
  std::vector<std::string> calls;
  state->setPendingOperationProbeForTesting([&](const std::string& op) { calls.push_back(op); });
  m.newLines("Bridge");

  std::thread other([&] {
    auto& t = state->transport();
    t.onLocalCandidate(transport::DirectCandidate{"udp", "10.0.0.5", 32102});
    t.onStatus(std::string("Native UDP listener ready"));
    t.onRouteChanged(BridgeRoute::checking);
    t.onRouteChanged(BridgeRoute::disconnected);
    t.onConnectionEndpoint(std::string("::ffff:10.0.0.9"), uint16_t{4000});
    t.onHandshakeRetryNeeded(std::string("10.0.0.9:4000"));
    t.onDecryptFailure(std::string("10.0.0.9:4000"));
    t.onLatencyProbeResponse(uint32_t{7}, 1.5, 1.5);
    std::vector<uint8_t> stun{1, 1, 0, 0};
    t.onSTUNResponse(std::span<const uint8_t>(stun));
    t.onMetrics(transport::NativeTransportMetrics{});
    state->audioEngine().onStatus()("PCM audio: runtime attached");
    state->audioEngine().onStatus()("HAL AudioUnit started: In");
    m.pathMonitor->report(platform::NetworkPath{platform::NetworkPathStatus::satisfied, {}, {}});
    m.pathMonitor->report(platform::NetworkPath{platform::NetworkPathStatus::unsatisfied, {}, {}});
  });
  other.join();
  // The engine's own progress lines are logged at once, on its thread.
  EXPECT_EQ(m.newLines("Bridge"), std::vector<std::string>{"PCM audio: runtime attached"});
  EXPECT_TRUE(calls.empty());

  state->deliverThreadEvents();
  // One route change, read from the transport after the FIFO (the newest
  // metrics follow it).
  EXPECT_EQ(m.newLines("Bridge"),
            (std::vector<std::string>{"Local UDP candidate 10.0.0.5:32102", "Native UDP listener ready",
                                      "Audio packets from unconfigured source 10.0.0.9:4000 — add a Connection row to receive",
                                      "HAL AudioUnit started: In", "Transport disconnected"}));
  EXPECT_EQ(state->halStatusText(), "Started");
  // No row owns 10.0.0.9:4000 or stream 7, and the STUN datagram is too
  // short: those events change nothing.
  EXPECT_TRUE(state->unknownSourceWarning());
  EXPECT_EQ(state->connections()[0].status, ArdvexConnectionStatus::unknown);
  EXPECT_TRUE(calls.empty());
  // The monitor's report started the debounced network-change handling.
  EXPECT_TRUE(state->networkChangePending());

  // Background save failures hop too, and each cause is shown once.
  test::fakeSettings(m).failSaves("No space left on device");
  test::fakeSettings(m).writeInBackground();
  test::fakeSettings(m).writeInBackground();
  state->deliverThreadEvents();
  EXPECT_EQ(state->statusText(), "Settings could not be saved: No space left on device");
  EXPECT_EQ(m.newLines("Bridge"), std::vector<std::string>{"Settings could not be saved: No space left on device"});
  test::fakeSettings(m).failSaves(std::nullopt);

  // Once the state is gone, whatever still holds the hop posts into nothing.
  auto hop = state->threadHopForTesting();
  state.reset();
  BridgeAppStateEvent late;
  late.k = BridgeAppStateEvent::transportStatus;
  EXPECT_FALSE(hop->post(late));
  hop->markRouteChanged();
  hop->drain();
}

// A thread standing in for the transport's receive thread and the engine's
// meter callback goes through the state's own closures while the GUI thread
// republishes the filter and drains, as fast as it can. Run under TSan and
// ASan.
TEST(BridgeAppStateTest, ReceivePathsRaceRepublishAndDrain) {
  TestMachine m;
  BridgeAppState state(m.platform());
  std::atomic<int> round{0};
  state.setAudioFilterSetsForTesting([&] {
    BridgeAppState::AudioFilterSets sets;
    for (uint32_t id = 1; id <= 64; ++id) {
      if (round % 2 == 0 || id % 2 == 1) sets.acceptedIncomingStreamIDs.push_back(id);
    }
    return sets;
  });
  // Every stream is the one receiving row's, so each drained packet runs the
  // whole packet-metric path.
  ArdvexConnection row;
  row.name = "Studio";
  state.setConnections({row});
  for (uint32_t id = 1; id <= 64; ++id) state.runtimeTables().connectionStreamIDs[id] = row.id;
  state.refreshAudioFilter();

  std::vector<wire::NativeAudioPacket> packets;
  for (uint32_t id = 1; id <= 64; ++id) packets.push_back(pcmPacket(id, 1));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  std::thread receiver([&] {
    auto& t = state.transport();
    auto localLevels = state.audioEngine().onLocalLevels();
    std::array<float, 128> meters{};
    wire::NativeLevelMessage level;
    for (uint32_t s = 0; !stop.load(std::memory_order_relaxed); ++s) {
      const auto& packet = packets[s % 64];
      t.onPacketWithEndpoint(packet, std::optional<std::string_view>("127.0.0.1:9"));
      level.streamID = s % 64 + 1;
      level.sequenceNumber = s;
      t.onLevelMessageWithEndpoint(level, std::optional<std::string_view>("127.0.0.1:9"));
      meters[s % 128] = float(s % 5) / 5;
      localLevels(meters);
      passes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int r = 0; r < 300; ++r) {
    round = r;
    state.refreshAudioFilter();
    state.applyCoalescedMetrics();
    while (passes.load(std::memory_order_relaxed) < uint64_t(r)) std::this_thread::yield();
  }
  stop = true;
  receiver.join();
  state.applyCoalescedMetrics();
  EXPECT_EQ(state.receiveChannelCounts().at(row.id), 2) << "the stereo packets reached the row";
  EXPECT_EQ(state.packetMetricCoalescer().slotCount(), 32u);
}

// The state goes away while a peer floods its started transport with audio,
// levels and loss reports: the engine stops, the transport joins its
// threads, nothing touches what was freed. Run under ASan and TSan.
TEST(BridgeAppStateTest, DestroyedWhileAPeerFloodsItsTransport) {
  TestMachine m;
  auto state = std::make_unique<BridgeAppState>(m.platform());
  state->setAudioFilterSetsForTesting([] {
    BridgeAppState::AudioFilterSets sets;
    sets.acceptedIncomingStreamIDs = {7};
    sets.localDestinationStreamIDs = {7};
    return sets;
  });
  ArdvexConnection row;
  row.name = "Studio";
  state->setConnections({row});
  state->runtimeTables().connectionStreamIDs[7] = row.id;
  auto drained = [&] { return state->receiveChannelCounts().contains(row.id); };
  transport::ListenConfiguration listen;
  listen.bindHost = "127.0.0.1";
  listen.interfaceName = "lo";
  state->transport().start(listen);
  const uint16_t statePort = *state->transport().boundPort();
  state->refreshAudioFilter();

  transport::NativeDirectTransportOptions options;
  options.metricsInterval = std::chrono::nanoseconds::zero();
  options.handshakeRetryInterval = std::chrono::nanoseconds::zero();
  transport::NativeDirectTransport peer(options);
  peer.start(listen);
  const uint16_t peerPort = *peer.boundPort();
  state->transport().addRemoteCandidate("127.0.0.1", peerPort);
  peer.addRemoteCandidate("127.0.0.1", statePort);
  peer.drainQueue();
  state->transport().drainQueue();

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const transport::NativeDirectTransport::EndpointKeys keys{"127.0.0.1:" + std::to_string(statePort)};
    std::vector<float> levels(128, 0.5f);
    for (uint32_t s = 1; !stop.load(std::memory_order_relaxed); ++s) {
      peer.sendAudioPacket(pcmPacket(7, s), keys);
      peer.sendLevelMessage(wire::NativeLevelMessage(7, s, 48000, levels), keys);
      peer.sendNACKMessage(wire::NativeNACKMessage{7, {s, s + 1}}, keys);
      if (s % 64 == 0) peer.drainQueue();
    }
  });
  // Until the state has drained what the flood brought (the guard only
  // keeps a broken build from hanging).
  for (int guard = 0; !drained() && guard < 200000; ++guard) {
    m.scheduler->advance(std::chrono::milliseconds(100));
    std::this_thread::yield();
  }
  EXPECT_TRUE(drained());
  state.reset();
  stop = true;
  flood.join();
  peer.stop();
}

TEST(BridgeAppStateTest, TwoStatesInOneProcessKeepApart) {
  TestMachine a;
  TestMachine b;
  BridgeAppState first(a.platform());
  BridgeAppState second(b.platform());
  EXPECT_NE(expectedPubkeyText(a), expectedPubkeyText(b));
  EXPECT_EQ(a.lines("Bridge")[0], "Ardvex launching, identity pubkey=" + expectedPubkeyText(a));
  EXPECT_EQ(b.lines("Bridge")[0], "Ardvex launching, identity pubkey=" + expectedPubkeyText(b));

  auto row = first.connections()[0];
  row.name = "Studio";
  row.password = "secret-a";
  first.applyConnectionChange(row);
  EXPECT_EQ(a.secrets->secrets().size(), 1u);
  EXPECT_TRUE(b.secrets->secrets().empty());
  EXPECT_EQ(second.connections()[0].name, "");
  EXPECT_NE(first.connections()[0].id, second.connections()[0].id);
  for (const auto& line : b.lines("RuntimeAudit")) EXPECT_EQ(line.find("Studio"), std::string::npos);
  EXPECT_NE(test::fakeSettings(a).textValue(kConfigurationSettingsKey)->find("Studio"), std::string::npos);
  EXPECT_EQ(test::fakeSettings(b).textValue(kConfigurationSettingsKey)->find("Studio"), std::string::npos);
}

}  // namespace
}  // namespace ardvex::app

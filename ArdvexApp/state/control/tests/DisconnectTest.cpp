/*
 * Drives disconnectEngine from several starting points (connected, idle, counting down, given up,
 * matched, under traffic) and checks what it resets and what it keeps. Each test seeds a state
 * through a harness, empties the log so that only the stop's own lines remain to compare,
 * disconnects, then looks at rows, runtime tables, timers and socket. The preserveAudio flag
 * decides whether learned stream IDs, learned endpoint keys and the exclusive device survive;
 * replay windows and handshake sequences survive either way. The later tests bring in what can
 * arrive around a stop: replayed messages, events already queued by the receive thread, and a
 * flood from a second transport.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;

// Learnt state a disconnect must drop (or keep, with the audio).
void learn(StartedHarness& h) {
  auto& t = h.state->runtimeTables();
  const Uuid id = h.id;
  // This entry and the endpoint key below survive a stop that preserves audio. The stats, probe
  // timestamps and meters that follow are dropped either way.
  t.connectionStreamIDs[kPeerStream] = id;
  t.dynamicConnectionEndpointKeys[id] = "127.0.0.3:40001";
  t.connectionStats[id].lastActivityAt = 1;
  t.outstandingLinkProbeTimestampsByConnectionID[id] = {1.0};
  t.receiveMetersByConnectionID[id] = std::vector<float>(128, 0.5f);
  // A default-constructed window is enough, because the test only asks whether the row still has
  // an entry after the stop.
  t.peerControlReplayByConnectionID[id] = PeerControlReplayState{};
  h.state->setReceiveChannelCounts({{id, 2}});
  h.state->setLatencyMs(3);
  h.state->setConnectionSampleRate(48000);
  h.state->setPeerName("Studio B");
  h.state->setUnknownSourceWarning(true);
  auto rows = h.state->connections();
  rows[0].status = ArdvexConnectionStatus::subscribed;
  rows[0].statusReason = "Connected";
  rows[0].rxMbps = 2;
  h.state->setConnections(rows);
  // Seeding may log lines and record calls of its own. Both are emptied here so that a later exact
  // comparison sees only what the test itself caused.
  h.m.newLines("Bridge");
  h.calls.clear();
}

TEST(DisconnectTest, AConnectedEngineStops) {
  for (bool preserveAudio : {false, true}) {
    SCOPED_TRACE(preserveAudio);
    StartedHarness h;
    learn(h);
    // A copy, not a reference, so that it can be compared with the live table after the stop.
    const auto sequences = h.state->runtimeTables().controlHandshakeSequenceByConnectionID;
    h.state->setConnectionState(ConnectionState::connected);
    h.state->setRoute(BridgeRoute::direct);
    // Gives the stop applied routes to clear. The assertion below makes sure they were really in
    // place, or the later check that transmitSessions is false would prove nothing.
    h.state->updateAudioRoutes();
    ASSERT_TRUE(h.state->lastAppliedRoutes().transmitSessions);
    // Gives the stop a held device. Without preserveAudio its release must be logged before the
    // reset line; with preserveAudio nothing is logged about it and the device ID stays set.
    h.state->setExclusiveAccessDeviceForTesting(7, "Desk");
    h.m.newLines("Bridge");
    h.state->disconnectEngine(preserveAudio);
    // The audit line describes the state as it was before the reset, so it still says Connected
    // and Direct although the checks below find idle and disconnected.
    EXPECT_EQ(h.m.lines("RuntimeAudit").back(),
              std::string("event=engine-disconnect state=Connected route=Direct enabledWork=true preserveAudio=") +
                  (preserveAudio ? "true" : "false"));
    std::vector<std::string> lines;
    if (!preserveAudio) lines.push_back("Exclusive access released on Desk");
    lines.push_back("Reset connection runtime state \u2014 Disconnected");
    lines.push_back("Disconnected");
    EXPECT_EQ(h.m.newLines("Bridge"), lines);
    EXPECT_FALSE(h.state->engineEnabled());
    EXPECT_EQ(h.state->connectionState(), ConnectionState::idle);
    EXPECT_EQ(h.state->route(), BridgeRoute::disconnected);
    EXPECT_EQ(h.state->statusText(), "Disconnected");
    EXPECT_EQ(h.state->halStatusText(), "Idle");
    EXPECT_EQ(h.state->peerName(), "Waiting");
    EXPECT_FALSE(h.state->unknownSourceWarning());
    EXPECT_FALSE(h.state->transport().isSocketOpen());
    EXPECT_EQ(h.state->activeMediaListenPort(), std::nullopt);
    EXPECT_FALSE(h.state->watchdogTimerRunning());
    EXPECT_FALSE(h.state->latencyProbeTimerRunning());
    EXPECT_FALSE(h.state->handshakeTaskRunning());
    EXPECT_EQ(h.state->exclusiveAccessDeviceID().has_value(), preserveAudio);
    EXPECT_FALSE(h.state->lastAppliedRoutes().transmitSessions) << "the next cycle hands the engine its routes again";

    const auto& row = h.state->connections()[0];
    EXPECT_EQ(row.status, ArdvexConnectionStatus::unknown);
    EXPECT_EQ(row.statusReason, "Not connected");
    EXPECT_EQ(row.rxMbps, 0);
    const auto& t = h.state->runtimeTables();
    // Reads as "empty exactly when audio is not preserved": with preserveAudio true, the entry
    // seeded by learn must still be there.
    EXPECT_EQ(t.connectionStreamIDs.empty(), !preserveAudio);
    EXPECT_EQ(t.dynamicConnectionEndpointKeys.empty(), !preserveAudio);
    EXPECT_TRUE(t.connectionStats.empty());
    EXPECT_TRUE(t.outstandingLinkProbeTimestampsByConnectionID.empty());
    EXPECT_TRUE(t.receiveMetersByConnectionID.empty());
    EXPECT_TRUE(t.secureSessionByConnectionID.empty());
    // Kept: a recorded handshake must not act again, and this side's
    // sequence goes on under the same nonce.
    EXPECT_TRUE(t.peerControlReplayByConnectionID.contains(h.id));
    EXPECT_EQ(t.controlHandshakeSequenceByConnectionID, sequences);
    EXPECT_TRUE(h.state->receiveChannelCounts().empty());
    // The meters go back to a full array of zeros, not to an empty one.
    EXPECT_EQ(h.state->receiveMeters(), LevelArray(kMeterChannels, 0.0f));
    EXPECT_EQ(h.state->localMeters(), LevelArray(kMeterChannels, 0.0f));
    EXPECT_EQ(h.state->latencyMs(), 0);
    EXPECT_EQ(h.state->connectionSampleRate(), std::nullopt);

    // The stop's route report comes after: no reconnect.
    h.state->deliverThreadEvents();
    // Advanced only after the stop's events are delivered, so that a reconnect they had scheduled
    // would have a minute of fake time to run and show itself in the checks below.
    h.m.scheduler->advance(60s);
    EXPECT_FALSE(h.state->reconnectTaskPending());
    EXPECT_EQ(h.state->reconnectAttempt(), 0);
    // A transport text queued before the stop may still be shown; a
    // reconnect's never.
    EXPECT_EQ(h.state->statusText().find("Reconnecting"), std::string::npos) << h.state->statusText();
    EXPECT_FALSE(h.state->transport().isSocketOpen());
  }
}

TEST(DisconnectTest, IdleAndCountingDown) {
  // In the first case the engine is enabled but never started. In the second a startup delay is
  // pending, so the stop has to cancel a connect that has not happened yet.
  for (bool countdown : {false, true}) {
    SCOPED_TRACE(countdown);
    IdleHarness h;
    h.state->setUdpListenPort(std::to_string(freeUDPPort()));
    h.state->setConnections({h.direct("Studio B", "127.0.0.3", "40000")});
    // Set by hand because the idle case starts nothing, and the test needs an enabled flag that
    // the stop can turn off and save.
    h.state->setEngineEnabled(true);
    if (countdown) {
      h.state->setStartupDelaySeconds(5);
      h.state->startConnection(true, false);
      ASSERT_TRUE(h.state->startupDelayActive());
    }
    h.m.newLines("Bridge");
    // Counted after the setup, so that settings written by the setup cannot satisfy the later
    // check for a new write.
    const int writes = fakeSettings(h.m).writeCount(kConfigurationSettingsKey);
    h.state->disconnectEngine(false);
    EXPECT_EQ(h.m.lines("RuntimeAudit").back(),
              std::string("event=engine-disconnect state=") + (countdown ? "Connecting route=Checking" : "Idle route=Disconnected") +
                  " enabledWork=true preserveAudio=false");
    EXPECT_EQ(h.m.newLines("Bridge"), (std::vector<std::string>{"Reset connection runtime state \u2014 Disconnected",
                                                                 "Disconnected"}));
    EXPECT_FALSE(h.state->engineEnabled());
    EXPECT_GT(fakeSettings(h.m).writeCount(kConfigurationSettingsKey), writes) << "engineEnabled false is saved";
    EXPECT_FALSE(h.state->startupDelayActive());
    // Ten seconds is past the five-second delay, so a countdown that survived the stop would have
    // opened the socket by now.
    h.m.scheduler->advance(10s);
    EXPECT_FALSE(h.state->transport().isSocketOpen()) << "the countdown ended without connecting";
    EXPECT_EQ(h.state->connectionState(), ConnectionState::idle);
  }
}

TEST(DisconnectTest, ReconnectScheduleAndGiveUpAreReset) {
  StartedHarness h;
  // Eleven reports in a row, with no clock advance between them, are enough to make the state give
  // up. The assertion below confirms that before the stop is tested.
  for (int i = 0; i < 11; ++i) h.state->handleRouteChange(BridgeRoute::disconnected);
  ASSERT_TRUE(h.state->reconnectGivenUp());
  h.state->disconnectEngine(false);
  EXPECT_FALSE(h.state->reconnectGivenUp());
  EXPECT_EQ(h.state->reconnectAttempt(), 0);
  EXPECT_FALSE(h.state->reconnectTaskPending());
}

TEST(DisconnectTest, RunningMatchesLeaveOnce) {
  IdleHarness h;
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  auto matched = h.direct("Matched", "", "");
  matched.udpMatchEnabled = true;
  auto off = h.direct("Off", "", "");
  off.udpMatchEnabled = true;
  // Being disabled, this row gets no session from startConnection, so the stop has nothing of its
  // own to end for it.
  off.enabled = false;
  h.state->setConnections({matched, off});
  h.state->startConnection(false, false);
  // Only rows with a session are stopped: a registration kept by a stop
  // without notice stays until that row's next start.
  h.state->udpMatchState().clientIDs[off.id] = "kept";
  h.state->disconnectEngine(false);
  EXPECT_TRUE(h.state->udpMatchState().tasks.empty());
  // The lookup throws if the entry was erased, so losing the registration fails the test just as a
  // changed value does.
  EXPECT_EQ(h.state->udpMatchState().clientIDs.at(off.id), "kept");
}

// A BYE (or a handshake) the peer sent before this side disconnected is
// still a replay after it: the replay windows outlive the reset.
TEST(DisconnectTest, ARecordedMessageReplayedAfterADisconnectChangesNothing) {
  // The first case replays a BYE that ended the session, the second the hello that opened it. The
  // peer numbers its messages in turn: the hello carries sequence 0 and control timestamp 100, the
  // message built after it sequence 1 and timestamp 101.
  for (bool bye : {true, false}) {
    SCOPED_TRACE(bye);
    ControlHarness h;
    const auto hello = h.next();
    h.deliver(hello);
    auto f = h.peer.fields(h.wallMillis());
    f.isDisconnect = true;
    const auto recorded = bye ? PeerSide::received(f) : hello;
    if (bye) h.deliver(recorded);
    h.state->disconnectEngine(true);
    ASSERT_EQ(h.row().statusReason, "Not connected");
    h.m.newLines("Bridge");
    // Copied between the stop and the replay, so that a BYE timestamp written by the replay would
    // show as a difference.
    const auto tables = h.state->runtimeTables().peerByeControlTimestampByConnectionID;
    h.deliver(recorded);
    EXPECT_EQ(h.row().status, ArdvexConnectionStatus::unknown);
    EXPECT_EQ(h.row().statusReason, "Not connected");
    EXPECT_TRUE(h.m.newLines("Bridge").empty());
    EXPECT_FALSE(h.hasSession());
    EXPECT_EQ(h.state->runtimeTables().peerByeControlTimestampByConnectionID, tables);
    // Shows that the replay check dropped the message, and not merely that the row ended up
    // unchanged for some other reason.
    EXPECT_TRUE(h.systemLogged("handleControlMessage: dropped replayed control packet for Studio B"));
  }
}

// What the receive thread handed over just before the stop is not answered
// after it: a reply would reopen the stopped socket, whose receive thread
// then answers the peer's probes, so the peer would go on hearing from a
// side that shows "Disconnected". Events that answer no peer still arrive.
TEST(DisconnectTest, APeerHeardBeforeTheStopIsNotAnsweredAfterIt) {
  ControlHarness h;
  ASSERT_TRUE(h.state->transport().isSocketOpen());
  h.state->transport().drainQueue();
  h.state->deliverThreadEvents();  // the connect cycle's own texts
  auto hop = h.state->threadHopForTesting();
  // Only builds the event and queues nothing. The loop below hands each one to the hop, as the
  // receive thread would.
  auto post = [&](BridgeAppStateEvent::Kind kind, const std::string& text) {
    BridgeAppStateEvent e;
    e.k = kind;
    e.text = std::make_shared<const std::string>(text);
    return e;
  };
  auto hello = post(BridgeAppStateEvent::controlMessage, "127.0.0.3:40000");
  hello.control = std::make_shared<const wire::NativeControlMessage>(h.next());
  hello.hasEndpointKey = true;
  auto source = post(BridgeAppStateEvent::connectionEndpoint, "127.0.0.3");
  source.port = 40000;
  // The status text sits in the middle on purpose: it must get through although events before it
  // are refused, and the retry and second hello after it must still be refused.
  for (const auto& e : {hello, source, post(BridgeAppStateEvent::transportStatus, "UDP listener ready on test"),
                        post(BridgeAppStateEvent::handshakeRetryNeeded, "127.0.0.3:40000"), hello}) {
    ASSERT_TRUE(hop->post(e));
  }
  // All five events are still queued at this point, so the deliverThreadEvents call below handles
  // them on a state that is already stopped.
  h.state->disconnectEngine(false);
  h.m.newLines("Bridge");
  h.state->deliverThreadEvents();
  EXPECT_FALSE(h.state->transport().isSocketOpen());
  EXPECT_EQ(h.row().status, ArdvexConnectionStatus::unknown);
  EXPECT_EQ(h.row().statusReason, "Not connected");
  EXPECT_TRUE(h.state->runtimeTables().connectionStreamIDs.empty());
  EXPECT_FALSE(h.hasSession());
  // The listener text reaches the log, as checked below, but must not replace the status shown to
  // the user.
  EXPECT_EQ(h.state->statusText(), "Disconnected");
  const auto lines = h.m.newLines("Bridge");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "UDP listener ready on test"), lines.end());

  // The next connect hears the peer again.
  h.state->beginConnect(false);
  // A new message with the peer's next sequence, 1 after the queued hello's 0, so it cannot be
  // taken for a replay.
  h.deliver(h.next());
  EXPECT_TRUE(h.hasSession());
}

// Stops and restarts while a peer floods the transport with accepted audio
// and levels: the receive thread is joined under the stop, nothing it
// touches goes away under it. Run under ASan and TSan.
TEST(DisconnectTest, DisconnectingWhileAPeerSends) {
  StartedHarness h;
  // Lets stream 7, the one the flood uses, through the filter, so that the packets go on into the
  // state's receive path instead of being dropped early.
  h.state->setAudioFilterSetsForTesting([] {
    BridgeAppState::AudioFilterSets sets;
    sets.acceptedIncomingStreamIDs = {7};
    sets.localDestinationStreamIDs = {7};
    return sets;
  });
  h.state->refreshAudioFilter();
  // Read once: the flood keeps sending to this port across all stops and restarts.
  const uint16_t statePort = *h.state->transport().boundPort();
  transport::NativeDirectTransportOptions options;
  options.metricsInterval = std::chrono::nanoseconds::zero();
  options.handshakeRetryInterval = std::chrono::nanoseconds::zero();
  transport::NativeDirectTransport peer(options);
  transport::ListenConfiguration listen;
  listen.bindHost = "127.0.0.1";
  listen.interfaceName = "lo";
  peer.start(listen);
  // Possible only after the peer has started, because its port is known once it is bound.
  h.state->transport().addRemoteCandidate("127.0.0.1", *peer.boundPort());

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  // Packet number s doubles as the progress count that the main thread waits on. Draining at
  // multiples of 64 keeps the loop from running far ahead of its own sends.
  std::thread flood([&] {
    const transport::NativeDirectTransport::EndpointKeys keys{"127.0.0.1:" + std::to_string(statePort)};
    const std::vector<float> levels(128, 0.5f);
    for (uint32_t s = 1; !stop.load(std::memory_order_relaxed); ++s) {
      peer.sendAudioPacket(pcmPacket(7, s), keys);
      peer.sendLevelMessage(wire::NativeLevelMessage(7, s, 48000, levels), keys);
      if (s % 64 == 0) peer.drainQueue();
      sent.store(s, std::memory_order_relaxed);
    }
  });
  for (int round = 0; round < 6; ++round) {
    // Each round waits for 64 further steps so that the stop meets live traffic. From 100 it waits
    // for 164, and step 128 has drained the peer's queue on the way.
    const uint32_t before = sent.load();
    while (sent.load() < before + 64) std::this_thread::yield();
    // Rounds 0, 2 and 4 stop the audio too; rounds 1, 3 and 5 preserve it.
    const bool preserveAudio = round % 2 == 1;
    h.state->disconnectEngine(preserveAudio);
    EXPECT_EQ(h.state->statusText(), "Disconnected");
    h.state->restartConnections(preserveAudio);
    h.state->refreshAudioFilter();
    h.m.scheduler->advance(100ms);
  }
  stop = true;
  // Joined before the peer is stopped, because the thread sends through the peer until it sees the
  // flag.
  flood.join();
  peer.stop();
  h.state->deliverThreadEvents();
  // The flood carries audio and levels but no handshake, so the last restart is expected to be
  // still connecting.
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connecting);
  EXPECT_FALSE(h.state->reconnectTaskPending());
}

}  // namespace
}  // namespace ardvex::app::test

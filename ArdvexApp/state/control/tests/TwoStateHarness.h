#pragma once

// Two headless state objects talking over real transports on this machine:
// "Studio A" on 127.0.0.2 and "Studio B" on 127.0.0.3, each pinned to a fake
// interface "lo" (up, not flagged loopback, so the scan lists it) that
// carries its own address, so its socket binds there and its datagrams come
// from there. Own folders, settings and secrets; one fake clock. Each has
// one row for the other, on the other's port (or on a relay's, when a test
// puts one in the path, or by name alone through a matching service).

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "platform/session/FakeSleepWatcher.h"

namespace ardvex::app::test {

struct StudioSide {
  StudioSide(const std::string& localName, const std::string& address) : name(localName), host(address) {
    m.interfaces->records = std::vector{ipv4Record("lo", address, "255.0.0.0")};
  }
  const ArdvexConnection& row() const { return state->connections().at(0); }
  const Uuid& rowID() const { return row().id; }

  std::string name;
  std::string host;
  TestMachine m;
  platform::FakeSleepWatcher sleepWatcher;  // a stepped harness's sleep and wake
  std::unique_ptr<BridgeAppState> state;
};

struct TwoStateOptions {
  std::string passwordA = "pw";
  std::string passwordB = "pw";
  bool encryptionA = true;
  bool encryptionB = true;
  std::string nameB = "Studio B";  // B's own local name
  // Where each row points; empty: the other state itself.
  std::optional<std::pair<std::string, uint16_t>> rowTargetA;
  std::optional<std::pair<std::string, uint16_t>> rowTargetB;
  // Both states' listen port; none: a free one.
  std::optional<uint16_t> port;
  // The transports' clock is the shared fake one and their ticks run only
  // in stepSecond(); sleep and wake come from each side's fake watcher.
  bool stepped = false;
  // Rows that find the other side by name alone: no host or port, UDP
  // Match on.
  bool matchByName = false;
  // Called with each side's platform before its state is made: where a
  // test puts its own HTTP client, matching service, STUN servers or
  // resolver.
  std::function<void(StudioSide&, BridgeAppStatePlatform&)> configurePlatform;
};

struct TwoStateHarness {
  using Options = TwoStateOptions;


  explicit TwoStateHarness(Options o = {}) : options(std::move(o)) {
    port = options.port.value_or(freeUDPPort());
    b.m.scheduler = a.m.scheduler;  // one clock for both
    a.m.scheduler->setWallClock(kWallClock);
    transportClock->store(std::chrono::duration<double>(a.m.scheduler->now().time_since_epoch()).count());
    build(a, "Studio A", "Studio B", "127.0.0.3", options.passwordA, options.encryptionA, options.rowTargetA);
    build(b, options.nameB, "Studio A", "127.0.0.2", options.passwordB, options.encryptionB, options.rowTargetB);
  }
  ~TwoStateHarness() {
    a.state.reset();
    b.state.reset();
  }

  // A's first messages go out before B listens; its broadcast afterwards
  // stands in for the handshake resend loop.
  void startBoth() {
    a.state->startConnection(false, false);
    b.state->startConnection(false, false);
    a.state->broadcastControlMessage();
  }
  // A side a test has already destroyed is skipped.
  void deliver() {
    if (a.state) a.state->deliverThreadEvents();
    if (b.state) b.state->deliverThreadEvents();
  }
  // Delivers both sides' events until `settled` holds (a bounded number of
  // rounds; no time is asserted).
  bool runUntil(const std::function<bool()>& settled, int rounds = 2000) {
    for (int i = 0; i < rounds; ++i) {
      deliver();
      if (settled()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void runFor(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      deliver();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // One second of the shared clock, in the transports' 0.5 s retry steps,
  // each followed by a few rounds of delivery.
  void stepSecond(int rounds = 10) {
    for (int half = 0; half < 2; ++half) {
      a.m.scheduler->advance(std::chrono::milliseconds(500));
      transportClock->store(std::chrono::duration<double>(a.m.scheduler->now().time_since_epoch()).count());
      for (auto* side : {&a, &b}) {
        side->state->transport().runHandshakeRetryTick();
        if (half == 1) side->state->transport().runMetricsTick();
      }
      runFor(rounds);
    }
  }
  // Delivers both sides' hopped events until `side` logged `line`.
  bool logs(StudioSide& side, const std::string& line) {
    return runUntil([&] { return side.m.logged("Bridge", line); }, 10000);
  }
  // The shared clock past the route updates' 50 ms debounce, and their
  // events delivered.
  void settle() {
    a.m.scheduler->advance(std::chrono::milliseconds(50));
    runFor(5);
  }
  bool bothConnected() const {
    return a.row().status == ArdvexConnectionStatus::subscribed && b.row().status == ArdvexConnectionStatus::subscribed;
  }
  std::string endpointOf(const StudioSide& side) const { return side.host + ":" + std::to_string(port); }
  // The side's program quits and starts again on its own files: a new state
  // object loads what the old one saved, and starts its connections. The
  // shared clock moves on a second in between, as it does while a program
  // restarts.
  void restart(StudioSide& side) {
    side.state.reset();
    a.m.scheduler->advance(std::chrono::seconds(1));
    transportClock->store(std::chrono::duration<double>(a.m.scheduler->now().time_since_epoch()).count());
    side.state = std::make_unique<BridgeAppState>(platformFor(side));
    side.state->startConnection(false, false);
  }

  Options options;
  std::shared_ptr<std::atomic<double>> transportClock = std::make_shared<std::atomic<double>>(0.0);
  uint16_t port = 0;
  StudioSide a{"Studio A", "127.0.0.2"};
  StudioSide b{"Studio B", "127.0.0.3"};

 private:
  BridgeAppStatePlatform platformFor(StudioSide& side) {
    auto p = side.m.platform();
    if (options.stepped) {
      // The transports read it on their own threads: an atomic copy of the
      // fake clock, moved on by stepSecond().
      p.transport.clock = [clock = transportClock] { return clock->load(); };
      p.transport.metricsInterval = std::chrono::nanoseconds(0);
      p.transport.handshakeRetryInterval = std::chrono::nanoseconds(0);
      p.watchSleep = [&side](std::function<void(bool)> onChange) { side.sleepWatcher.watch(std::move(onChange)); };
    }
    if (options.configurePlatform) options.configurePlatform(side, p);
    return p;
  }
  void build(StudioSide& side, const std::string& localName, const std::string& rowName, const std::string& peerHost,
             const std::string& password, bool encryption,
             const std::optional<std::pair<std::string, uint16_t>>& target) {
    side.state = std::make_unique<BridgeAppState>(platformFor(side));
    side.state->setLocalName(localName);
    side.state->setUdpListenPort(std::to_string(port));
    side.state->setSelectedNetworkInterfaceID(std::string("lo"));
    ArdvexConnection row;
    row.name = rowName;
    if (options.matchByName) {
      row.udpMatchEnabled = true;
    } else {
      row.host = target ? target->first : peerHost;
      row.port = std::to_string(target ? target->second : port);
    }
    row.password = password;
    row.encryption = encryption;
    side.state->setConnections({row});
  }
};

}  // namespace ardvex::app::test
